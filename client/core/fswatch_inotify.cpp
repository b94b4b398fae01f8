// The recursive watcher over Linux inotify. inotify watches one folder at a time, so
// every folder of a tree gets its own watch; folders that appear later are watched
// when their creation (or arrival by rename) is read, and then listed, because files
// can land in them before the watch does. One inotify descriptor, one eventfd and one
// reader thread per queue.
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fsutil.h"
#include "fswatch.h"
#include "log.h"

namespace oakhoard {
namespace {

// Everything needed to follow a tree and report the four kinds. IN_EXCL_UNLINK keeps
// files that were deleted while open from reporting into a folder they left.
constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

struct closeDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dirHandle = std::unique_ptr<DIR, closeDir>;

Error addWatchError(const std::string& path, int err) {
  if (err == ENOSPC)
    return makeError(fmt::format("inotify_add_watch {}: the per-user limit of inotify watches ran out "
                                 "(raise fs.inotify.max_user_watches)",
                                 path),
                     std::error_code(err, std::generic_category()));
  return sysError("inotify_add_watch", path, err);
}

// A folder that vanished or was replaced by a file or link while we looked at it is no
// failure: its parent reports the change.
bool vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

std::string childPath(const std::string& dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir).push_back('/');
  path.append(name);
  return path;
}

class inotifyWatcher {
 public:
  explicit inotifyWatcher(eventQueue& queue) : queue_(queue) {}
  ~inotifyWatcher() { stop(); }
  inotifyWatcher(const inotifyWatcher&) = delete;
  inotifyWatcher& operator=(const inotifyWatcher&) = delete;

  Status start();
  Status addTree(std::string rootPath, fsEventKinds kinds);
  bool empty() const {
    std::lock_guard lock(mutex_);
    return roots_.empty();
  }

 private:
  struct watchRoot {
    std::string path;
    fsEventKinds kinds;
    int wd;
  };
  struct watchedDir {
    std::string path;
    std::size_t rootIndex;  // into roots_
  };

  void stop();
  void run();
  void handle(const inotify_event& ev);
  Status watchTree(const std::string& top, std::size_t rootIndex, bool isRoot, bool report,
                   std::vector<int>& added);
  void forgetTree(const std::string& top);
  void emit(fsEventKind kind, std::string path, fsEventKinds kinds);

  eventQueue& queue_;
  UniqueFd inotify_;
  UniqueFd wake_;
  std::thread reader_;

  mutable std::mutex mutex_;
  std::vector<watchRoot> roots_;                 // guarded by mutex_
  std::unordered_map<int, watchedDir> dirs_;    // guarded by mutex_; by watch descriptor
};

Status inotifyWatcher::start() {
  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_.valid()) {
    int err = errno;
    if (err == EMFILE)
      return fail(makeError("inotify_init1: the per-user limit of inotify instances ran out "
                            "(raise fs.inotify.max_user_instances)",
                            std::error_code(err, std::generic_category())));
    return fail(sysError("inotify_init1", err));
  }
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) return fail(sysError("eventfd", errno));
  try {
    reader_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return fail(makeError(fmt::format("start watcher thread: {}", e.what()), e.code()));
  }
  return {};
}

void inotifyWatcher::stop() {
  if (reader_.joinable()) {
    std::uint64_t one = 1;
    // Cannot fail short of a full counter, which one write per instance never reaches.
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  // Closing the descriptor drops every watch it holds.
  inotify_.reset();
  wake_.reset();
}

Status inotifyWatcher::addTree(std::string rootPath, fsEventKinds kinds) {
  while (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();
  std::lock_guard lock(mutex_);
  std::size_t index = roots_.size();
  roots_.push_back(watchRoot{rootPath, kinds, -1});
  std::vector<int> added;
  Status st = watchTree(rootPath, index, true, false, added);
  if (!st) {
    for (int wd : added) {
      ::inotify_rm_watch(inotify_.get(), wd);
      dirs_.erase(wd);
    }
    roots_.pop_back();
    return st;
  }
  return {};
}

// Watches `top` and every folder below it, each watch before its listing so that
// nothing created in between is missed. With `report`, everything found is reported
// as created: it arrived before its folder's watch did.
Status inotifyWatcher::watchTree(const std::string& top, std::size_t rootIndex, bool isRoot, bool report,
                                 std::vector<int>& added) {
  const fsEventKinds kinds = roots_[rootIndex].kinds;
  std::vector<std::string> pending{top};
  bool first = true;
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    const bool atRoot = first && isRoot;
    first = false;

    // The root may be reached through a link; nothing below it is followed.
    int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kDirMask | (atRoot ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
      int err = errno;
      if (!atRoot && vanished(err)) continue;
      return fail(addWatchError(dir, err));
    }
    auto [it, fresh] = dirs_.try_emplace(wd, watchedDir{dir, rootIndex});
    if (fresh) {
      added.push_back(wd);
    } else {
      it->second = watchedDir{dir, rootIndex};  // the same folder reached by a new path
    }
    if (atRoot) roots_[rootIndex].wd = wd;

    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (atRoot ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      int err = errno;
      if (!atRoot && vanished(err)) continue;
      return fail(sysError("open", dir, err));
    }
    dirHandle d(::fdopendir(fd));
    if (!d) {
      int err = errno;
      ::close(fd);
      return fail(sysError("opendir", dir, err));
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(d.get());
      if (!entry) {
        int err = errno;
        if (err != 0 && !vanished(err)) return fail(sysError("readdir", dir, err));
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st{};
        isDir = ::fstatat(::dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      std::string path = childPath(dir, name);
      if (report) emit(fsEventKind::create, path, kinds);
      if (isDir) pending.push_back(std::move(path));
    }
  }
  return {};
}

// Drops the watches of `top` and of every folder below it, after `top` left its place.
void inotifyWatcher::forgetTree(const std::string& top) {
  std::string prefix = top + "/";
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    const std::string& path = it->second.path;
    if (path == top || path.starts_with(prefix)) {
      ::inotify_rm_watch(inotify_.get(), it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void inotifyWatcher::emit(fsEventKind kind, std::string path, fsEventKinds kinds) {
  if (kind != fsEventKind::overflow && !hasKind(kinds, kind)) return;
  (void)queue_.tryPush(fsEvent{kind, std::move(path)});  // a full queue drops the event
}

void inotifyWatcher::handle(const inotify_event& ev) {
  std::lock_guard lock(mutex_);
  if (ev.mask & IN_Q_OVERFLOW) {
    for (const watchRoot& r : roots_) emit(fsEventKind::overflow, r.path, r.kinds);
    return;
  }
  auto it = dirs_.find(ev.wd);
  if (it == dirs_.end()) return;  // a watch already dropped; its last events are stale
  if (ev.mask & IN_IGNORED) {
    dirs_.erase(it);
    return;
  }
  const std::size_t rootIndex = it->second.rootIndex;
  const watchRoot& r = roots_[rootIndex];
  const bool isRoot = ev.wd == r.wd;

  if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    // A folder below the root is reported by its parent; only the root needs saying.
    if (isRoot) {
      std::string path = r.path;
      fsEventKinds kinds = r.kinds;
      // A moved root would report under a path that is no longer true: stop following it.
      if (ev.mask & IN_MOVE_SELF) forgetTree(path);
      emit(ev.mask & IN_MOVE_SELF ? fsEventKind::rename : fsEventKind::remove, std::move(path), kinds);
    }
    return;
  }

  std::string path = ev.len > 0 && ev.name[0] != '\0' ? childPath(it->second.path, ev.name) : it->second.path;
  const fsEventKinds kinds = r.kinds;

  if (ev.mask & IN_ISDIR) {
    if (ev.mask & IN_MOVED_FROM) forgetTree(path);
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      std::vector<int> added;
      Status st = watchTree(path, rootIndex, false, true, added);
      // Nobody waits on this thread for the error; the change itself is still reported.
      if (!st) logf("watch {}: {}", path, st.error().message());
    }
  }

  fsEventKind kind = fsEventKind::write;
  if (ev.mask & IN_CREATE)
    kind = fsEventKind::create;
  else if (ev.mask & IN_DELETE)
    kind = fsEventKind::remove;
  else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO))
    kind = fsEventKind::rename;
  emit(kind, std::move(path), kinds);
}

void inotifyWatcher::run() {
  // Large enough for many events per read; aligned for the records inside it.
  std::vector<inotify_event> storage(64 * 1024 / sizeof(inotify_event));
  char* buf = reinterpret_cast<char*>(storage.data());
  const std::size_t bufSize = storage.size() * sizeof(inotify_event);
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logf("watch: poll: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    ssize_t n = ::read(inotify_.get(), buf, bufSize);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      logf("watch: read: {}", std::strerror(errno));
      return;
    }
    for (ssize_t off = 0; off < n;) {
      // The kernel pads each record so that the next one is aligned.
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      handle(*ev);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
// Every live watcher, by the queue it delivers into. Guarded by registryMutex().
std::unordered_map<const eventQueue*, std::unique_ptr<inotifyWatcher>>& registry() {
  static std::unordered_map<const eventQueue*, std::unique_ptr<inotifyWatcher>> r;
  return r;
}

}  // namespace

Status addWatch(const std::string& folder, fsEventKinds kinds, eventQueue& queue) {
  std::lock_guard lock(registryMutex());
  auto& watchers = registry();
  auto it = watchers.find(&queue);
  if (it == watchers.end()) {
    auto w = std::make_unique<inotifyWatcher>(queue);
    OAK_TRY("", w->start());
    it = watchers.emplace(&queue, std::move(w)).first;
  }
  Status st = it->second->addTree(folder, kinds);
  if (!st && it->second->empty()) watchers.erase(it);  // no thread or descriptor left behind
  return st;
}

void removeWatches(eventQueue& queue) {
  std::unique_ptr<inotifyWatcher> w;
  {
    std::lock_guard lock(registryMutex());
    auto it = registry().find(&queue);
    if (it == registry().end()) return;
    w = std::move(it->second);
    registry().erase(it);
  }
  w.reset();  // wakes and joins the reader, closes its descriptors
}

}  // namespace oakhoard
