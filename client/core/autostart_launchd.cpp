#include "autostart_launchd.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <fmt/format.h>

#include "fsutil.h"

extern char** environ;

#ifndef OAKHOARD_BUILD_TREE
#error "OAKHOARD_BUILD_TREE must name the build tree (CMAKE_BINARY_DIR)"
#endif

namespace oakhoard {
namespace {

// The working folder at process start, taken before anything can change it, so that
// a relative executable path from the platform is joined to the folder it was
// relative to.
struct StartFolder {
  std::string path;
  int err = 0;
};

StartFolder captureStartFolder() {
  StartFolder start;
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      start.path = buf.data();
      return start;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      start.err = errno;
      return start;
    }
    buf.resize(buf.size() * 2);
  }
}

const StartFolder startFolder = captureStartFolder();

// The path the platform gives for the running executable; empty when it has none.
std::string platformExecutable() {
#ifdef __APPLE__
  uint32_t size = 0;
  (void)::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (::_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  return std::string(buf.data());
#else
  std::vector<char> buf(PATH_MAX);
  std::string path;
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      path.assign(buf.data(), static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // After an update has renamed a new file over the running one, the kernel names the
  // old, unlinked file "<path> (deleted)"; login should start the new file at <path>.
  constexpr std::string_view deleted = " (deleted)";
  struct stat st{};
  if (path.ends_with(deleted) && ::lstat(path.c_str(), &st) != 0) path.resize(path.size() - deleted.size());
  return path;
#endif
}

// The path with its symbolic links resolved, or nothing when that fails.
std::optional<std::string> resolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Whether `path` is `folder` or lies below it, judged by text alone.
bool isInside(std::string_view path, const std::string& folder) {
  namespace fs = std::filesystem;
  fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
  if (rel.empty()) return false;
  return *rel.begin() != "..";
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { ::posix_spawnattr_init(&attr); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Runs `launchctl` (found through PATH, no shell) with `args`, its standard streams on
// the null device, and waits for it. Its outcome is deliberately not looked at: a
// second bootstrap, a bootout of an agent that is not loaded and a missing tool all
// leave the property list as the true record.
void runLaunchctl(const std::vector<std::string>& args) {
  SpawnActions files;
  if (::posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0) != 0)
    return;
  // The tool gets a clean signal state, whatever the app blocked or ignored.
  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (::posix_spawnattr_setsigmask(&attr.attr, &none) != 0 ||
      ::posix_spawnattr_setsigdefault(&attr.attr, &all) != 0 ||
      ::posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0)
    return;

  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.emplace_back("launchctl");
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (::posix_spawnp(&pid, "launchctl", &files.actions, &attr.attr, argv.data(), environ) != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::string> autostartTarget(const std::optional<std::string>& executable) {
  std::string path = executable ? *executable : platformExecutable();
  if (path.empty()) return fail("cannot find executable path");
  if (path.front() != '/') {
    if (startFolder.err != 0) return fail(sysError("getcwd", startFolder.err));
    if (path.starts_with("./")) path.erase(0, 2);
    path = startFolder.path + "/" + path;
  }
  if (auto real = resolveLinks(path)) path = std::move(*real);
  if (isTempBinary(path)) return fail(std::string(tempBinaryMessage));
  return path;
}

// A login item must name a binary that stays where it is. One in a temporary folder
// is deleted by the system's clean-ups or at reboot, and one in the build tree is
// replaced or removed by the next build or clean; the agent would then start nothing,
// or start whatever that folder holds later. Both are refused.
bool isTempBinary(std::string_view path) {
  std::string buildTree = OAKHOARD_BUILD_TREE;
  if (auto real = resolveLinks(buildTree)) buildTree = std::move(*real);
  if (!buildTree.empty() && isInside(path, buildTree)) return true;

  const char* env = std::getenv("TMPDIR");
  std::string tmp = env && *env ? env : "/tmp";
  auto realTmp = resolveLinks(tmp);
  if (!realTmp) return false;
  return isInside(path, *realTmp);
}

Result<std::string> launchAgentPath() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("$HOME is not defined");
  return fmt::format("{}/Library/LaunchAgents/{}.plist", home, autostartLabel);
}

std::string guiDomain() { return fmt::format("gui/{}", ::getuid()); }

std::string escapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string launchAgentPlist(std::string_view executable) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>{}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>{}</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "</dict>\n"
      "</plist>\n",
      autostartLabel, escapeXml(executable));
}

namespace launchd {

Result<bool> autostartEnabled() {
  OAK_TRY_ASSIGN(std::string path, "", launchAgentPath());
  return pathExists(path);
}

Status enableAutostart(const std::optional<std::string>& executable) {
  OAK_TRY_ASSIGN(std::string target, "", autostartTarget(executable));
  OAK_TRY_ASSIGN(std::string path, "", launchAgentPath());
  OAK_TRY("", makeDirs(parentPath(path), 0755));
  OAK_TRY("", writeFileAtomic(path, launchAgentPlist(target), 0644));
  runLaunchctl({"bootstrap", guiDomain(), path});
  return {};
}

Status disableAutostart() {
  OAK_TRY_ASSIGN(std::string path, "", launchAgentPath());
  runLaunchctl({"bootout", fmt::format("{}/{}", guiDomain(), autostartLabel)});
  // This also takes away an empty folder standing in the file's place, which
  // autostartEnabled counts as installed.
  return removeIfExists(path);
}

}  // namespace launchd
}  // namespace oakhoard
