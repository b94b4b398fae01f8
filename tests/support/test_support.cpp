/*
 * Implements the shared fixtures. TempDir makes a unique folder and removes it, restoring
 * permissions first; EnvGuard records each variable's old value before changing it and puts the
 * values back on destruction; LogCapture points the process log at a temp file and restores the
 * previous target. The free helpers fail the running test through ADD_FAILURE instead of throwing.
 */
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"

namespace oakhoard::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X's with a unique suffix and creates the folder.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/oakhoard-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // On failure path_ stays empty, and the destructor then removes nothing.
  if (!::mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
    return;
  }
  // Resolve links (macOS /tmp) so paths compare equal to what the code under test sees.
  std::error_code ec;
  path_ = std::filesystem::canonical(buf.data(), ec).string();
  // If resolving fails, the unresolved path is kept.
  if (ec) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Give back write and search permission that a test took away, so removal works.
  std::error_code ec;
  // The root is opened up first so the iterator can read it; each directory is fixed before the
  // iterator steps into it, so a tree of read-only folders is reopened top down.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are not followed, so folders outside the temp folder keep their permissions.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::~EnvGuard() {
  // Undoing newest first leaves each name at its earliest saved value: set("A","1") then
  // set("A","2") on an unset A saves (A, none) and (A, "1"); undoing sets A to 1, then unsets it.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

void EnvGuard::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // nullopt records that the variable was absent, which differs from one set to an empty string.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/oakhoard-log-XXXXXX";
  fd_ = ::mkstemp(tmpl);
  file_ = tmpl;
  // setLogFd returns the previous target, kept so the destructor can restore it.
  previous_ = setLogFd(fd_);
}

LogCapture::~LogCapture() {
  // The log is pointed back before fd_ is closed, so nothing is written to a closed descriptor.
  setLogFd(previous_);
  ::close(fd_);
  ::unlink(file_.c_str());
}

std::string LogCapture::text() const { return readWholeFile(file_); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  std::string line;
  // The sample stamp is 20 characters (sizeof counts the terminator), so each line of at least
  // that length loses its first 20; shorter lines stay whole.
  constexpr std::size_t kStamp = sizeof("2026/12/16 21:05:03 ") - 1;
  while (std::getline(in, line)) out.push_back(line.size() >= kStamp ? line.substr(kStamp) : line);
  return out;
}

void HomeTest::SetUp() {
  env.set("HOME", dir.path());
  env.set("XDG_CONFIG_HOME", dir / "config");
}

void writeFile(const std::string& path, const std::string& data) {
  std::error_code ec;
  // Errors creating parent folders are ignored here; they show up when the stream fails to open or
  // write.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
  int status = ::pclose(p);
  // -1 stands both for a failed popen and for a command ended by a signal; only standard output is
  // captured.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Checks the effective user id, the one permission checks use.
bool runningAsRoot() { return ::geteuid() == 0; }

}  // namespace oakhoard::testing
