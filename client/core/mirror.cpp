#include "mirror.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil.h"
#include "ignore.h"
#include "walk.h"

namespace oakhoard {
namespace {

// What a copy may clear out of its way inside the work tree: a file where a folder must
// go, or a folder where a file must go. Left alone, such a leftover of an older layout
// would fail every later run, because the prune that deletes it comes after the copies.
struct copyContext {
  std::string repo;                        // the work tree; nothing outside it is cleared
  std::vector<std::string>* removed = nullptr;
  std::string lastParent;                  // the folder last known to exist
  // The folder of the copies last looked at, held open: a status query relative to it
  // costs less than one that resolves the whole path again. Invalid when it was missing.
  std::string statDir;
  UniqueFd statDirFd;
};

void noteRemoved(copyContext* ctx, const std::string& path) {
  if (ctx && ctx->removed && path.size() > ctx->repo.size())
    ctx->removed->push_back(path.substr(ctx->repo.size() + 1));
}

bool insideRepo(const copyContext* ctx, const std::string& path) {
  return ctx && path.size() > ctx->repo.size() + 1 && path.compare(0, ctx->repo.size(), ctx->repo) == 0 &&
         path[ctx->repo.size()] == '/';
}

// Creates `dir` and its missing ancestors (0755 before the umask).
Status makeParents(const std::string& dir, copyContext* ctx) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (!insideRepo(ctx, dir)) return fail(sysError("mkdir", dir, ENOTDIR));
    if (::unlink(dir.c_str()) != 0) return fail(sysError("remove", dir, errno));
    noteRemoved(ctx, dir);
  } else if (errno == ENOTDIR) {
    OAK_TRY("", makeParents(parentPath(dir), ctx));
    return makeParents(dir, ctx);
  } else if (errno != ENOENT) {
    return fail(sysError("stat", dir, errno));
  } else {
    std::string parent = parentPath(dir);
    if (parent != dir && parent != "/" && parent != ".") OAK_TRY("", makeParents(parent, ctx));
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", dir, err));
  }
  return {};
}

// Deletes the folder `path` and everything in it.
Status removeTree(const std::string& path, copyContext* ctx) {
  std::vector<std::string> dirs;
  walkVisitor visit{
      [&](const std::string& p, const std::string&) -> Result<bool> {
        dirs.push_back(p);
        return true;
      },
      [&](const std::string& p, const std::string&, const struct stat&) -> Status {
        if (::unlink(p.c_str()) != 0) return fail(sysError("remove", p, errno));
        noteRemoved(ctx, p);
        return {};
      },
      true,
      {}};
  OAK_TRY("", walkTree(path, "", visit));
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    if (::rmdir(it->c_str()) != 0) return fail(sysError("remove", *it, errno));
  return {};
}

Status copyBytes(int in, int out, const std::string& src, const std::string& dst) {
  // In-kernel copy first; anything unusual goes to the plain loop, which attributes an
  // error to the side that failed.
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
  }
  std::unique_ptr<char[]> buf(new char[1 << 18]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), 1 << 18);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", src, errno));
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write", dst, errno));
      }
      done += w;
    }
  }
}

// copyIfChanged with the source's status already known (`known`, from the walk, when
// the source is a regular file) and the work tree's context. Returns whether it copied.
Result<bool> copyChanged(const std::string& src, const std::string& dst, const struct stat* known, copyContext* ctx) {
  struct stat in{};
  if (known) {
    in = *known;
  } else if (::stat(src.c_str(), &in) != 0) {
    return fail(sysError("stat", src, errno));
  }
  std::string parent = parentPath(dst);
  struct stat out{};
  int rc = -1;
  if (ctx) {
    if (ctx->statDir != parent) {
      ctx->statDirFd.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ctx->statDir = parent;
    }
    if (ctx->statDirFd.valid()) rc = ::fstatat(ctx->statDirFd.get(), dst.c_str() + parent.size() + 1, &out, 0);
  } else {
    rc = ::stat(dst.c_str(), &out);
  }
  if (rc == 0 && out.st_size == in.st_size && out.st_mtim.tv_sec == in.st_mtim.tv_sec &&
      out.st_mtim.tv_nsec == in.st_mtim.tv_nsec)
    return false;

  if (!ctx || ctx->lastParent != parent) {
    OAK_TRY("", makeParents(parent, ctx));
    if (ctx) {
      ctx->lastParent = parent;
      if (!ctx->statDirFd.valid()) ctx->statDir.clear();
    }
  }
  UniqueFd inFd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!inFd.valid()) return fail(sysError("open", src, errno));
  UniqueFd outFd(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!outFd.valid() && errno == EISDIR && !S_ISDIR(in.st_mode) && insideRepo(ctx, dst)) {
    OAK_TRY("", removeTree(dst, ctx));
    outFd.reset(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  }
  if (!outFd.valid()) return fail(sysError("open", dst, errno));
  OAK_TRY("", copyBytes(inFd.get(), outFd.get(), src, dst));
  if (::close(outFd.release()) != 0) return fail(sysError("close", dst, errno));
  const struct timespec times[2] = {in.st_mtim, in.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) return fail(sysError("chtimes", dst, errno));
  return true;
}

}  // namespace

Status copyIfChanged(const std::string& src, const std::string& dst) {
  OAK_TRY("", copyChanged(src, dst, nullptr, nullptr));
  return {};
}

Status prune(const std::string& repo, const std::unordered_set<std::string>& seen, std::vector<std::string>* removed) {
  // The folders in pre-order, each with how many entries it had and how many are gone.
  struct folder {
    std::string path;
    std::size_t parent;
    std::size_t entries = 0;
    std::size_t gone = 0;
  };
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<folder> dirs;
  std::vector<std::size_t> open;
  walkVisitor visit;
  visit.dir = [&](const std::string& path, const std::string& rel) -> Result<bool> {
    if (rel == ".git") return false;
    dirs.push_back({path, open.empty() ? kNone : open.back()});
    open.push_back(dirs.size() - 1);
    return true;
  };
  visit.file = [&](const std::string& path, const std::string& rel, const struct stat&) -> Status {
    if (seen.contains(rel)) return {};
    if (::unlink(path.c_str()) != 0) return fail(sysError("remove", path, errno));
    if (removed) removed->push_back(rel);
    ++dirs[open.back()].gone;
    return {};
  };
  visit.statFiles = false;  // only the type matters here
  visit.leave = [&](const std::string&, const std::string&, std::size_t entries) {
    dirs[open.back()].entries = entries;
    open.pop_back();
  };
  OAK_TRY("", walkTree(repo, "", visit));
  // Backwards through the pre-order list, children go before their parents, so chains
  // of empty folders go in one run. Only folders left empty are tried; a failure just
  // leaves the folder. The root stays.
  for (std::size_t i = dirs.size(); i-- > 1;) {
    folder& d = dirs[i];
    if (d.gone == d.entries && ::rmdir(d.path.c_str()) == 0) ++dirs[d.parent].gone;
  }
  return {};
}

Result<std::size_t> mirror(const std::string& game, const std::string& repo, mirrorChanges* changes) {
  std::unordered_set<std::string> seen;
  seen.reserve(1 << 16);
  copyContext ctx;
  ctx.repo = repo;
  ctx.removed = changes ? &changes->Removed : nullptr;
  walkVisitor visit{
      [](const std::string&, const std::string&) -> Result<bool> { return true; },
      [&](const std::string& path, const std::string& rel, const struct stat& st) -> Status {
        if (ignored(rel)) return {};
        seen.insert(rel);
        OAK_TRY_ASSIGN(bool copied, "", copyChanged(path, repo + "/" + rel, S_ISREG(st.st_mode) ? &st : nullptr, &ctx));
        if (copied && changes) changes->Copied.push_back(rel);
        return {};
      },
      true,
      {}};
  for (std::string_view name : snapDirs) {
    std::string root = game + "/" + std::string(name);
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0 && errno == ENOENT) continue;
    OAK_TRY("", walkTree(root, std::string(name), visit));
  }
  OAK_TRY("", prune(repo, seen, changes ? &changes->Removed : nullptr));
  return seen.size();
}

}  // namespace oakhoard
