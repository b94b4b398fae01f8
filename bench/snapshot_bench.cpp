// The snapshot benchmark: on one generated game folder, our first snapshot, a no-change
// snapshot and a snapshot after one 5 MB SavedVariables file changed, each against the
// script a user would write instead (rsync into a work tree, then git add and commit
// with the git CLI) and against the floor (one lstat of every file of both trees).
// Every figure comes from this run; see README.md.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "game_generator.h"
#include "gitutil.h"
#include "snapshot.h"

namespace oakhoard::bench {
namespace {

// One timed run: the wall time from just before fork until the child is reaped, peak memory, and
// the body's error text, which is empty on success.
struct measurement {
  double seconds = 0;
  long peakKB = 0;  // largest resident set of the process or any program it ran
  std::string error;
  double cpu = 0;   // user and system time of the process itself

};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `body` in a child process, so that its peak memory is its own.
measurement measure(const std::function<std::string()>& body) {
  int fds[2];
  // Aggregate order is seconds, peakKB, error, so a failed pipe reports zero time and this
  // message.
  if (::pipe(fds) != 0) return {0, 0, "pipe failed"};
  double start = now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Runs in the forked child, so nothing the body changes in memory reaches the parent.
    std::string out = body();
    // RUSAGE_CHILDREN covers only programs this child ran and waited for, such as the shell behind
    // std::system. The child's own peak comes from wait4 in the parent.
    struct rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    // The reply is the peak in kB, a newline, and then the error text, which may itself contain
    // newlines.
    out = fmt::format("{}\n{}", children.ru_maxrss, out);
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closes its write end first, so read sees EOF once the child has exited.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // wait4 reaps the child and fills this with the child's own usage, so cpu leaves out programs
  // the child ran.
  struct rusage self{};
  ::wait4(pid, &status, 0, &self);
  measurement m;
  m.seconds = now() - start;
  m.cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
          static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  auto nl = out.find('\n');
  // No newline means the child ended before it could report, as in a crash. The peak then falls
  // back to the child's own figure, and the error says so.
  long childrenKB = nl == std::string::npos ? 0 : std::atol(out.substr(0, nl).c_str());
  // Both figures are ru_maxrss values, in kilobytes on Linux, and the larger one wins.
  m.peakKB = std::max(self.ru_maxrss, childrenKB);
  m.error = nl == std::string::npos ? "child died" : out.substr(nl + 1);
  return m;
}

// Keeps the shortest time and the largest peak over the runs. The cpu and error of the first run
// are kept, and a later run's error is returned at once.
measurement best(int runs, const std::function<measurement()>& one) {
  measurement b = one();
  for (int i = 1; i < runs; ++i) {
    measurement m = one();
    if (!m.error.empty()) return m;
    if (m.seconds < b.seconds) b.seconds = m.seconds;
    b.peakKB = std::max(b.peakKB, m.peakKB);
  }
  return b;
}

// Returns an empty string on exit status 0; otherwise the command and its raw std::system status.
std::string shell(const std::string& command) {
  int rc = std::system(command.c_str());
  return rc == 0 ? std::string() : fmt::format("'{}' exited with {}", command, rc);
}

// Single quotes keep paths that contain spaces as one shell word.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// One lstat of every entry below `root`, the top-level ".git" left out; the count.
std::size_t statAll(const std::string& root, bool top = true) {
  std::size_t count = 0;
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return 0;
  int fd = ::dirfd(dir);
  // Subfolders are gathered and entered only after closedir, so at most one directory stream is
  // open. A folder that cannot be opened adds 0.
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(dir)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    // Only the top call skips .git, so a .git deeper down is still counted.
    if (top && !std::strcmp(e->d_name, ".git")) continue;
    struct stat st{};
    // AT_SYMLINK_NOFOLLOW stats the link itself, so linked folders are never entered. A failed
    // stat leaves st zeroed, which does not read as a directory.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++count;
    if (S_ISDIR(st.st_mode)) subdirs.push_back(root + "/" + e->d_name);
  }
  ::closedir(dir);
  for (const std::string& d : subdirs) count += statAll(d, false);
  return count;
}

// Totals of the regular files under an objects folder: their byte length, their allocated space
// and their count.
struct objectsSize {
  std::uint64_t apparent = 0, disk = 0;
  std::size_t files = 0;
};

objectsSize sizeOf(const std::string& objects) {
  objectsSize s;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(objects, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      s.apparent += static_cast<std::uint64_t>(st.st_size);
      // st_blocks counts 512-byte units, so on a filesystem with 4 KB blocks a 100-byte object
      // adds 4096 here.
      s.disk += static_cast<std::uint64_t>(st.st_blocks) * 512;
      ++s.files;
    }
  }
  return s;
}

const char* nameOf(looseCompression c) {
  switch (c) {
    case looseCompression::stored: return "level 0 (stored)";
    case looseCompression::fastest: return "level 1";
    case looseCompression::standard: return "level 6";
    case looseCompression::adaptive: return "adaptive 1/0";
  }
  return "?";
}

// Decimal megabytes; peak memory is printed in units of 1024 kB instead.
double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Three modes: --generate writes a game folder and prints its size, --once times one snapshot
// against a stat floor, and any other first argument runs the full comparison in WORKDIR.
int run(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {0} WORKDIR [SCALE] [--all-levels] [--fsck] [--keep]\n       {0} --generate GAME SCALE\n       {0} --once GAME REPO\n", argv[0]);
    return 2;
  }
  if (std::string(argv[1]) == "--generate" && argc == 4) {
    auto generated = generateGame(argv[2], std::atof(argv[3]));
    if (!generated) {
      fmt::print(stderr, "generate: {}\n", generated.error().text);
      return 1;
    }
    fmt::print("{} files, {:.0f} MB\n", generated->Files, mb(generated->Bytes));
    return 0;
  }
  if (std::string(argv[1]) == "--once" && argc == 4) {
    // One snapshot of GAME into REPO, for profiling.
    auto lib = GitLibrary::start();
    double t = now();
    // The snapshot runs only if the git library started; otherwise the library's error becomes the
    // result.
    auto r = lib ? snapshotFolder(argv[2], argv[3]) : Result<snapshotResult>(fail(lib.error()));
    if (!r) {
      fmt::print(stderr, "{}\n", r.error().text);
      return 1;
    }
    double took = now() - t;
    t = now();
    std::string game = argv[2];
    // The floor counts every entry of both game folders and of the repository, with the
    // repository's top .git left out.
    std::size_t entries = statAll(game + "/WTF") + statAll(game + "/Interface") + statAll(argv[3]);
    double floor = now() - t;
    fmt::print("{:.3f} s: '{}' {} total, {} changed, {} removed; floor {:.3f} s ({} entries), {:.2f}x\n", took,
               r->ShortID, r->Total, r->Changed, r->Removed, floor, entries, took / floor);
    return 0;
  }
  const std::string work = std::filesystem::absolute(argv[1]).string();
  double scale = 1.0;
  bool allLevels = false, fsck = false, keep = false;
  // Flags may come in any order. Any other argument is read as the scale, and text that is not a
  // number gives 0.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--all-levels") allLevels = true;
    else if (a == "--fsck") fsck = true;
    else if (a == "--keep") keep = true;
    else scale = std::atof(a.c_str());
  }
  // The whole work folder is removed at the end, so a folder that already has content is refused.
  if (std::filesystem::exists(work) && !std::filesystem::is_empty(work)) {
    fmt::print(stderr, "{} exists and is not empty\n", work);
    return 2;
  }
  // A private HOME for the git CLI, so user configuration cannot change the reference.
  std::filesystem::create_directories(work + "/home");
  auto lib = GitLibrary::start();
  if (!lib) {
    fmt::print(stderr, "{}\n", lib.error().text);
    return 1;
  }
  const std::string game = work + "/game", repo = work + "/repo", ref = work + "/ref";

  double t = now();
  auto generated = generateGame(game, scale);
  if (!generated) {
    fmt::print(stderr, "generate: {}\n", generated.error().text);
    return 1;
  }
  fmt::print("game folder: scale {}, {} files, {:.0f} MB, generated in {:.1f} s\n", scale, generated->Files,
             mb(generated->Bytes), now() - t);

  // Each snapshot runs in its own forked child, with target and compression captured by value. An
  // empty string means success.
  auto ours = [&](const std::string& target, looseCompression c) {
    return measure([&, target, c] {
      stagingOptions options;
      options.Compression = c;
      auto r = snapshotFolder(game, target, options);
      return r ? std::string() : r.error().text;
    });
  };
  // Leaves out of the reference what the generator writes as ignorable: .DS_Store, .bak and the
  // WTF cache files.
  const std::string excludes =
      "--exclude=.DS_Store --exclude='*.bak' --exclude='*.old' --exclude='*.tmp' --exclude='*.md5' "
      "--exclude='/WTF/**config-cache.wtf' --exclude='/WTF/Config-cache.wtf' --exclude='/WTF/**-cache-account.txt' "
      "--exclude='/WTF/**chat-frontend-cache.txt'";
  // Copies WTF and Interface into ref; --delete drops files that no longer exist in the game
  // folder.
  const std::string rsync =
      fmt::format("rsync -a --delete {} {} {} {}/", excludes, quoted(game + "/WTF"), quoted(game + "/Interface"), quoted(ref));
  // Prefix for every git call: no system config, no automatic gc or maintenance, and a fixed
  // identity, so commit needs no setup.
  const std::string git = fmt::format(
      "HOME={} GIT_CONFIG_NOSYSTEM=1 git -C {} -c gc.auto=0 -c maintenance.auto=false -c user.name=Reference "
      "-c user.email=reference@localhost ",
      quoted(work + "/home"), quoted(ref));
  // Times the rsync copy and the git step as two separate children.
  auto reference = [&](const std::string& gitPart) {
    measurement copy = measure([&] { return shell(rsync); });
    measurement commit = measure([&] { return shell(gitPart); });
    return std::pair{copy, commit};
  };
  // diff --cached --quiet exits 0 when nothing is staged. Commit therefore runs only after a
  // change, and an unchanged tree does not fail the step.
  const std::string addCommit = git + "add -A && (" + git + "diff --cached --quiet || " + git + "commit -q -m snapshot)";

  bool ok = true;
  auto check = [&](const measurement& m, const char* what) {
    if (!m.error.empty()) {
      fmt::print(stderr, "{}: {}\n", what, m.error);
      ok = false;
    }
  };

  // First snapshot, for each compression choice.
  std::vector<looseCompression> choices = {looseCompression::adaptive};
  if (allLevels)
    choices = {looseCompression::adaptive, looseCompression::fastest, looseCompression::stored,
               looseCompression::standard};
  fmt::print("\nfirst snapshot by compression of loose objects:\n");
  measurement first;
  for (looseCompression c : choices) {
    // Only the first choice keeps its repository in repo for the later cases. The others go to
    // repo-other and are deleted after measuring.
    std::string target = c == choices.front() ? repo : work + "/repo-other";
    measurement m = ours(target, c);
    check(m, "first snapshot");
    objectsSize s = sizeOf(target + "/.git/objects");
    fmt::print("  {:<17} {:6.1f} s (cpu {:5.1f} s)  objects {:7.0f} MB ({:7.0f} MB on disk, {} files)  peak {:.0f} MB\n",
               nameOf(c), m.seconds, m.cpu, mb(s.apparent), mb(s.disk), s.files, static_cast<double>(m.peakKB) / 1024);
    if (c == choices.front())
      first = m;
    else
      std::filesystem::remove_all(target);
  }
  std::filesystem::create_directories(ref);
  // git init runs inside the timed git step, so the reference's first figure includes creating the
  // repository.
  auto [refFirstCopy, refFirstCommit] =
      reference("git init -q " + quoted(ref) + " && " + git + "add -A && " + git + "commit -q -m snapshot");
  check(refFirstCopy, "reference rsync");
  check(refFirstCommit, "reference git");
  objectsSize refSize = sizeOf(ref + "/.git/objects");
  fmt::print("  {:<17} {:6.1f} s  objects {:7.0f} MB ({:7.0f} MB on disk, {} files)\n", "git CLI (level 1)",
             refFirstCommit.seconds, mb(refSize.apparent), mb(refSize.disk), refSize.files);

  // The floor: the status of every file of both trees.
  std::size_t entries = 0;
  // Each run sets entries, so it holds the count from the last of the three.
  measurement floor = best(3, [&] {
    double s = now();
    entries = statAll(game + "/WTF") + statAll(game + "/Interface") + statAll(repo);
    return measurement{now() - s, 0, ""};
  });

  // Snapshots again into the repository of the first snapshot, with the game folder untouched.
  measurement noChange = best(3, [&] { return ours(repo, choices.front()); });
  check(noChange, "no-change snapshot");
  measurement refNoChangeCopy, refNoChangeCommit;
  double refNoChange = 1e9;
  // Keeps the round with the smallest copy-plus-commit sum and stores both parts from that same
  // round.
  for (int i = 0; i < 3; ++i) {
    auto [c, g] = reference(addCommit);
    check(c, "reference rsync");
    check(g, "reference git");
    if (c.seconds + g.seconds < refNoChange) {
      refNoChange = c.seconds + g.seconds;
      refNoChangeCopy = c;
      refNoChangeCommit = g;
    }
  }

  // Starts at 1e9 so that the first round's time replaces it through std::min.
  measurement change{1e9, 0, ""}, refChangeCopy, refChangeCommit;
  double refChange = 1e9;
  for (int round = 0; round < 3; ++round) {
    // Each round writes new content, so every snapshot and reference in the loop sees one changed
    // file.
    if (auto s = changeFiveMegabyteFile(game, generated->FiveMegabyteFile, round); !s) {
      fmt::print(stderr, "change: {}\n", s.error().text);
      return 1;
    }
    measurement m = ours(repo, choices.front());
    check(m, "5 MB change snapshot");
    change.seconds = std::min(change.seconds, m.seconds);
    change.peakKB = std::max(change.peakKB, m.peakKB);
    auto [c, g] = reference(addCommit);
    check(c, "reference rsync");
    check(g, "reference git");
    if (c.seconds + g.seconds < refChange) {
      refChange = c.seconds + g.seconds;
      refChangeCopy = c;
      refChangeCommit = g;
    }
  }

  const double refFirst = refFirstCopy.seconds + refFirstCommit.seconds;
  fmt::print("\nfloor: {} entries, {:.3f} s\n\n", entries, floor.seconds);
  fmt::print("{:<22} {:>9} {:>22} {:>11} {:>11} {:>10}\n", "case", "ours (s)", "reference (s)", "vs ref", "vs floor",
             "peak MB");
  auto row = [&](const char* name, const measurement& m, const measurement& c, const measurement& g) {
    double r = c.seconds + g.seconds;
    fmt::print("{:<22} {:9.3f} {:9.3f} ({:5.2f}+{:5.2f}) {:10.2f}x {:10.2f}x {:10.1f}\n", name, m.seconds, r,
               c.seconds, g.seconds, m.seconds / r, m.seconds / floor.seconds, static_cast<double>(m.peakKB) / 1024);
  };
  row("first snapshot", first, refFirstCopy, refFirstCommit);
  row("no change", noChange, refNoChangeCopy, refNoChangeCommit);
  row("one 5 MB file changed", change, refChangeCopy, refChangeCommit);
  // The reference's peak comes from the first snapshot's copy and commit only.
  fmt::print("(reference = rsync + git; peak memory of the reference: {:.0f} MB)\n",
             static_cast<double>(std::max({refFirstCommit.peakKB, refFirstCopy.peakKB})) / 1024);
  (void)refFirst;

  if (fsck) {
    // Checks the repository that the snapshots wrote; a nonzero exit becomes the error text.
    measurement f = measure([&] { return shell("git -C " + quoted(repo) + " fsck --strict --no-dangling"); });
    fmt::print("\ngit fsck --strict: {} ({:.1f} s)\n", f.error.empty() ? "clean" : f.error, f.seconds);
    if (!f.error.empty()) ok = false;
  }
  // Removes all of WORKDIR, including the game, the repositories and the private HOME, unless
  // --keep was given.
  if (!keep) std::filesystem::remove_all(work);
  // Exits 1 when any checked run failed, after all figures have been printed.
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace oakhoard::bench

int main(int argc, char** argv) { return oakhoard::bench::run(argc, argv); }
