/*
 * Implements the file helpers directly over POSIX calls. Every failure is turned into a sysError,
 * with errno captured before any later call can overwrite it. EINTR is retried in the read and
 * write loops. writeFileAtomic uses writeAll and parentPath to write a temporary sibling file and
 * then renames it over the target.
 */
#include "fsutil.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oakhoard {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The self-move check stops reset from closing the descriptor it is about to keep; release
  // empties the source so that only one owner closes the descriptor.
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // Any error from close is ignored here; writeFileAtomic calls close itself so that it can check
  // the result.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(sysError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<bool> pathExists(const std::string& path) {
  struct stat st{};
  // lstat is used so that a dangling link still counts as present.
  if (::lstat(path.c_str(), &st) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  return fail(sysError("lstat", path, err));
}

Status removeIfExists(const std::string& path) {
  if (std::remove(path.c_str()) != 0) {
    int err = errno;
    if (err != ENOENT) return fail(sysError("remove", path, err));
  }
  return {};
}

std::string parentPath(const std::string& path) {
  // Examples: "/a" gives "/", and "a/b/" gives "a/b" because only the last slash is cut.
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st{};
  // stat follows links, so a link to a folder is accepted as a folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  std::string parent = parentPath(path);
  // The recursion creates the ancestors first and stops at "." or "/", which are never created:
  // "/a/b/c" makes "/a", then "/a/b", then "/a/b/c".
  if (parent != path && parent != "." && parent != "/") OAK_TRY("", makeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator: fine if it is a folder now.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, err));
  }
  return {};
}

namespace {
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = parentPath(path);
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  // For example, "/x/config.json" gives "/x/.config.json.tmp-XXXXXX". mkstemp replaces the X's in
  // the writable copy below and creates the file exclusively.
  std::string tmpl = dir + "/." + base + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkstemp(name.data()));
  if (!fd.valid()) return fail(sysError("create", tmpl, errno));
  // This is the real name chosen by mkstemp, which is used for every later message and for
  // cleanup.
  std::string tmp(name.data());

  // Because the steps run inside a lambda, every early failure reaches the single unlink below.
  auto result = [&]() -> Status {
    if (::fchmod(fd.get(), mode) != 0) return fail(sysError("chmod", tmp, errno));
    OAK_TRY("", writeAll(fd.get(), data, tmp));
    if (::fsync(fd.get()) != 0) return fail(sysError("sync", tmp, errno));
    // release comes before close so that the UniqueFd does not close the descriptor a second time.
    if (::close(fd.release()) != 0) return fail(sysError("close", tmp, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename", path, errno));
    return {};
  }();
  if (!result) {
    ::unlink(tmp.c_str());
    return result;
  }
  // The rename is durable once the folder's entry is on disk; a failure here leaves
  // the new file in place, so it is not reported.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.valid()) (void)::fsync(dirFd.get());
  return {};
}

}  // namespace oakhoard
