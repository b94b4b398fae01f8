// Small file-system helpers over POSIX calls, with errors in the system's wording
// ("open /x/config.json: No such file or directory"): an owned descriptor, whole-file
// read, folder creation with parents, and the crash-safe file replacement.
//
// All functions may run on any thread and take no locks.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.h"

namespace oakhoard {

// A move-only owner of a file descriptor; -1 is empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// Creates `path` and its missing parents with `mode` (before the umask). A path that
// exists as a folder is fine; one that exists as anything else is an error.
Status makeDirs(const std::string& path, mode_t mode = 0755);

// Replaces `path` with `data` so that a crash or a failed write leaves either the old
// file whole or the new one whole: a new file in the same folder with `mode`, written,
// flushed to disk, renamed over `path`, and the folder flushed. The folder must exist.
// Not guaranteed: durability on file systems that ignore fsync.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Whether anything (file, folder, link, even a dangling one) stands at `path`. Nothing
// there is false without an error; any other lookup failure is an error.
Result<bool> pathExists(const std::string& path);

// Deletes the file, link or empty folder at `path`; nothing there is no error.
Status removeIfExists(const std::string& path);

// The folder part of a path ("/a/b/c" gives "/a/b", "c" gives ".").
std::string parentPath(const std::string& path);

}  // namespace oakhoard
