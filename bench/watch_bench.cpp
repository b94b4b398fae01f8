// Start-up cost of watching a game folder: builds a realistic tree of about 40,000
// small files under the temporary folder (250 add-ons nested 2 to 6 folders deep, WTF
// with 3 accounts of 8 characters), then compares the CPU time and resident-memory
// growth of putting watches on WTF and Interface with a plain recursive walk that
// lstat()s every entry of the same tree. Targets: under 1 s of CPU, under 50 MB.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fsutil.h"
#include "fswatch.h"

namespace {

using namespace oakhoard;

struct treeSize {
  std::size_t files = 0;
  std::size_t folders = 0;
};

// Each file gets one byte, and a failed open prints the path and ends the process.
void touch(const std::string& path, treeSize& size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  (void)::write(fd, "x", 1);
  ::close(fd);
  ++size.files;
}

// Counts one folder per call, however many levels makeDirs creates.
void mkdirOrDie(const std::string& path, treeSize& size) {
  if (Status st = makeDirs(path); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    std::exit(1);
  }
  ++size.folders;
}

// A game folder shaped like a played installation; the same every run.
treeSize buildGameFolder(const std::string& game) {
  treeSize size;
  // The C++ standard fixes std::mt19937's output, so this seed gives the same tree every run.
  std::mt19937 rng(20240601);
  // Inclusive range by modulo: pick(2, 6) yields one of 5 values.
  auto pick = [&](unsigned lo, unsigned hi) { return lo + static_cast<unsigned>(rng() % (hi - lo + 1)); };

  const std::string addons = game + "/Interface/AddOns";
  mkdirOrDie(addons, size);
  for (unsigned a = 0; a < 250; ++a) {
    const std::string root = fmt::format("{}/Addon{:03}", addons, a);
    mkdirOrDie(root, size);
    touch(root + fmt::format("/Addon{:03}.toc", a), size);
    // Folders grow as a random tree whose depth below the add-on stays within 2..6.
    const unsigned maxDepth = pick(2, 6);
    std::vector<std::pair<std::string, unsigned>> dirs{{root, 0}};
    const unsigned folders = pick(8, 36);
    for (unsigned f = 0; f < folders; ++f) {
      std::pair<std::string, unsigned> parent = dirs[rng() % dirs.size()];
      // A parent at maxDepth is swapped for the add-on root, so no folder goes deeper than
      // maxDepth. With maxDepth 2, picking a depth-2 folder makes a new depth-1 folder instead.
      if (parent.second >= maxDepth) parent = dirs[0];
      // f % 3 cycles through Libs, Modules and Media, and the f suffix keeps sibling names
      // distinct.
      std::string dir = fmt::format("{}/{}{}", parent.first, f % 3 == 0 ? "Libs" : f % 3 == 1 ? "Modules" : "Media", f);
      mkdirOrDie(dir, size);
      dirs.emplace_back(dir, parent.second + 1);
    }
    const unsigned files = pick(110, 180);
    // Files go into random folders, the add-on root included, all of which exist by now.
    for (unsigned f = 0; f < files; ++f) touch(fmt::format("{}/file{}.lua", dirs[rng() % dirs.size()].first, f), size);
  }

  // WTF gets 3 × (200 + 3 + 8 × (120 + 4)) = 3,585 files here, plus Config.wtf below.
  for (unsigned acc = 0; acc < 3; ++acc) {
    const std::string account = fmt::format("{}/WTF/Account/ACCOUNT{}", game, acc);
    mkdirOrDie(account + "/SavedVariables", size);
    for (unsigned v = 0; v < 200; ++v) touch(fmt::format("{}/SavedVariables/Addon{:03}.lua", account, v), size);
    for (const char* f : {"/config-cache.wtf", "/bindings-cache.wtf", "/macros-cache.txt"}) touch(account + f, size);
    for (unsigned c = 0; c < 8; ++c) {
      // Characters alternate between two realm folders by c % 2.
      const std::string character = fmt::format("{}/Realm{}/Char{}", account, c % 2, c);
      mkdirOrDie(character + "/SavedVariables", size);
      for (unsigned v = 0; v < 120; ++v) touch(fmt::format("{}/SavedVariables/Addon{:03}.lua", character, v), size);
      for (const char* f : {"/config-cache.wtf", "/layout-local.txt", "/AddOns.txt", "/macros-cache.txt"})
        touch(character + f, size);
    }
  }
  touch(game + "/WTF/Config.wtf", size);
  return size;
}

// User plus system CPU of this process alone.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Current resident memory in kB.
long rssKb() {
  // Reads word by word until VmRSS: and skips the rest of every other line; returns 0 if the key
  // is absent.
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// The number of watches held by this process's inotify descriptors.
std::size_t inotifyWatches() {
  std::size_t n = 0;
  // On Linux an inotify descriptor links to anon_inode:inotify, and its fdinfo has one "inotify
  // wd:" line per watch.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    std::string line;
    while (std::getline(info, line))
      if (line.starts_with("inotify wd:")) ++n;
  }
  return n;
}

// The reference: every entry of the tree visited and lstat()ed.
std::size_t walk(const std::string& dir) {
  // Unlike statAll, this keeps its stream open while it recurses, holding one stream per depth
  // level. lstat keeps symlinked folders from being entered.
  std::size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) n += walk(path);
  }
  ::closedir(d);
  return n;
}

struct measure {
  double cpu;
  long rssKb;
  double wall;
};

template <class F>
measure run(F&& f) {
  const long rss0 = rssKb();
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  // The memory figure is the difference of two VmRSS readings, so it is negative if memory was
  // released.
  return {cpuSeconds() - cpu0, rssKb() - rss0, std::chrono::duration<double>(t1 - t0).count()};
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  // Uses TMPDIR when it is set and non-empty, else /tmp; mkdtemp replaces XXXXXX in place.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/oakhoard-watch-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string game = tmpl;
  std::printf("building the game folder under %s ...\n", game.c_str());
  const treeSize size = buildGameFolder(game);
  std::printf("tree: %zu files, %zu folders\n", size.files, size.folders);

  // The timed walk below overwrites this count.
  std::size_t entries = walk(game);  // warms the caches for both runs alike
  const measure ref = run([&] { entries = walk(game + "/WTF") + walk(game + "/Interface"); });

  eventQueue events(256);
  int status = 0;
  const measure watch = run([&] {
    for (const char* name : {"/WTF", "/Interface"}) {
      // A failure is noted in status, but the other folder is still watched and the tree is still
      // removed before exit.
      if (Status st = addWatch(game + name, allChangeKinds, events); !st) {
        std::fprintf(stderr, "watch %s: %s\n", name, st.error().message().c_str());
        status = 1;
      }
    }
  });
  // Counted before removal, while all watches are still held.
  const std::size_t watches = inotifyWatches();
  const measure stop = run([&] { removeWatches(events); });
  std::filesystem::remove_all(game);
  if (status != 0) return status;

  std::printf("reference walk+lstat: %zu entries, cpu %.1f ms, wall %.1f ms, rss +%ld kB\n", entries, ref.cpu * 1e3,
              ref.wall * 1e3, ref.rssKb);
  std::printf("watch WTF+Interface:  %zu watches, cpu %.1f ms, wall %.1f ms, rss +%ld kB\n", watches, watch.cpu * 1e3,
              watch.wall * 1e3, watch.rssKb);
  std::printf("remove every watch:   cpu %.1f ms, wall %.1f ms\n", stop.cpu * 1e3, stop.wall * 1e3);
  std::printf("ratio watch/reference: cpu %.2f, wall %.2f\n", watch.cpu / ref.cpu, watch.wall / ref.wall);
  // rssKb is in kB, so 50 * 1024 is the 50 MB target; exit status 0 needs both targets met.
  const bool ok = watch.cpu < 1.0 && watch.rssKb < 50 * 1024;
  std::printf("targets (cpu < 1 s, rss < 50 MB): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
