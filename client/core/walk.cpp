#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "fsutil.h"

namespace oakhoard {
namespace {

struct dirEntry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

bool isDots(std::string_view name) { return name == "." || name == ".."; }

void sortEntries(std::vector<dirEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
}

#ifdef __linux__
// The entries of the open folder `fd`, "." and ".." left out, in ascending byte order of
// their names. Reads the raw listing: a DIR stream would cost three more system calls
// per folder, which shows in a walk over tens of thousands of files.
Result<std::vector<dirEntry>> listDir(int fd, const std::string& path) {
  thread_local std::vector<char> buf(64 * 1024);
  std::vector<dirEntry> entries;
  for (;;) {
    ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("readdirent", path, errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      off += e->d_reclen;
      std::string_view name = e->d_name;
      if (!isDots(name)) entries.push_back({std::string(name), e->d_type});
    }
  }
  sortEntries(entries);
  return entries;
}
#else
struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

Result<std::vector<dirEntry>> listDir(int fd, const std::string& path) {
  DIR* dir = ::fdopendir(::dup(fd));
  if (!dir) return fail(sysError("open", path, errno));
  std::unique_ptr<DIR, dirCloser> owner(dir);
  std::vector<dirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return fail(sysError("readdirent", path, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (!isDots(name)) entries.push_back({std::string(name), e->d_type});
  }
  sortEntries(entries);
  return entries;
}
#endif

// Visits the contents of the folder `path` (open as `fd`) in pre-order, names in byte
// order, links not followed; stops at the first error of the walk or of a visitor.
Status walkContents(UniqueFd fd, std::string& path, std::string& rel, const walkVisitor& visit) {
  OAK_TRY_ASSIGN(std::vector<dirEntry> entries, "", listDir(fd.get(), path));
  const std::size_t pathLen = path.size(), relLen = rel.size();
  for (const dirEntry& e : entries) {
    path.resize(pathLen);
    rel.resize(relLen);
    path += '/';
    path += e.name;
    if (!rel.empty()) rel += '/';
    rel += e.name;
    struct stat st{};
    bool isDir = e.type == DT_DIR;
    if (!isDir && !visit.statFiles && e.type != DT_UNKNOWN) {
      st.st_mode = DTTOIF(e.type);
    } else if (!isDir) {
      if (::fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(sysError("lstat", path, errno));
      isDir = S_ISDIR(st.st_mode);
    }
    if (!isDir) {
      OAK_TRY("", visit.file(path, rel, st));
      continue;
    }
    OAK_TRY_ASSIGN(bool descend, "", visit.dir(path, rel));
    if (!descend) continue;
    UniqueFd sub(::openat(fd.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return fail(sysError("open", path, errno));
    OAK_TRY("", walkContents(std::move(sub), path, rel, visit));
  }
  path.resize(pathLen);
  rel.resize(relLen);
  if (visit.leave) visit.leave(path, rel, entries.size());
  return {};
}

}  // namespace

Status walkTree(const std::string& root, const std::string& rootRel, const walkVisitor& visit) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return fail(sysError("lstat", root, errno));
  if (!S_ISDIR(st.st_mode)) return visit.file(root, rootRel, st);
  OAK_TRY_ASSIGN(bool descend, "", visit.dir(root, rootRel));
  if (!descend) return {};
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(sysError("open", root, errno));
  std::string path = root, rel = rootRel;
  return walkContents(std::move(fd), path, rel, visit);
}

}  // namespace oakhoard
