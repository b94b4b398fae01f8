// Helpers for the mirror and snapshot tests: libgit2 set up for the whole test program,
// a work tree listing, file times, and running code in a child whose file size limit
// simulates a full disk.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gitutil.h"

namespace oakhoard::testing {

// libgit2 initialised, with no user or system git configuration, for every test.
class GitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto lib = GitLibrary::start();
    ASSERT_TRUE(lib) << lib.error().text;
    lib_.emplace(std::move(*lib));
  }
  void TearDown() override { lib_.reset(); }

 private:
  std::optional<GitLibrary> lib_;
};

enum class treeEntries { files, folders };

// The files (and links) or the folders below `root`, relative and sorted, the top-level
// ".git" and its contents left out.
inline std::vector<std::string> listTree(const std::string& root, treeEntries kind) {
  std::vector<std::string> out;
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(root, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), root).string();
    if (rel == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    const bool folder = it->is_directory() && !it->is_symlink();
    if (folder == (kind == treeEntries::folders)) out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> listFiles(const std::string& root) { return listTree(root, treeEntries::files); }
inline std::vector<std::string> listDirs(const std::string& root) { return listTree(root, treeEntries::folders); }

inline void setMtime(const std::string& path, time_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline struct stat statOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Runs `body` in a child process whose files may not grow beyond `limit` bytes (writes
// past it fail with EFBIG, as on a full disk) and gives back the text it returned.
inline std::string runWithFileLimit(rlim_t limit, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(120);  // a stuck child ends, so the parent's read ends too
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child died";
  return out;
}

}  // namespace oakhoard::testing
