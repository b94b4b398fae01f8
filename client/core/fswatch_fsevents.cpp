// The recursive watcher over macOS FSEvents: one stream per watched tree, with
// file-level events, delivered on one serial dispatch queue per event queue. FSEvents
// watches a whole tree by itself, so folders created later need nothing extra.
#include <CoreServices/CoreServices.h>
#include <dispatch/dispatch.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fswatch.h"

namespace oakhoard {
namespace {

// What a stream's callback needs; lives until its stream is invalidated and the
// dispatch queue drained.
struct streamContext {
  // This pointer does not own the queue.
  eventQueue* queue;
  fsEventKinds kinds;
  std::string root;      // the folder as the caller named it
  std::string resolved;  // the same folder with links resolved, as FSEvents reports it
};

// One entry per successful addWatch call; the stream is released only by stopTree.
struct watchedTree {
  FSEventStreamRef stream = nullptr;
  std::unique_ptr<streamContext> context;
};

// All streams for one event queue share this serial dispatch queue, so their callbacks never run
// at the same time.
struct fseventsWatcher {
  dispatch_queue_t dispatch = nullptr;
  std::vector<watchedTree> trees;
};

// Converts a reported path back into the caller's spelling. For example, with root "/games/wow"
// resolved to "/vol/wow", "/vol/wow/WTF/x" becomes "/games/wow/WTF/x". The check adds "/" to the
// prefix so that "/vol/wowx" is not matched. Paths outside the tree are returned as reported.
std::string callerPath(const streamContext& ctx, const char* reported) {
  std::string path = reported;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == ctx.resolved) return ctx.root;
  if (path.starts_with(ctx.resolved + "/")) return ctx.root + path.substr(ctx.resolved.size());
  return path;
}

void onEvents(ConstFSEventStreamRef, void* info, size_t count, void* paths, const FSEventStreamEventFlags flags[],
              const FSEventStreamEventId[]) {
  const auto* ctx = static_cast<const streamContext*>(info);
  // Paths arrive as C strings because the stream is created without the CF-types flag.
  char** names = static_cast<char**>(paths);
  for (size_t i = 0; i < count; ++i) {
    FSEventStreamEventFlags f = flags[i];
    fsEventKind kind;
    std::string path;
    // Dropped or must-rescan events are turned into an overflow event on the root, whatever kinds
    // were asked for.
    if (f & (kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped |
             kFSEventStreamEventFlagKernelDropped)) {
      kind = fsEventKind::overflow;
      path = ctx->root;
    } else {
      // One event can carry several flags, so precedence decides the kind. For example, a file
      // created and then removed within one batch is reported as remove.
      if (f & kFSEventStreamEventFlagItemRemoved)
        kind = fsEventKind::remove;
      else if (f & kFSEventStreamEventFlagItemRenamed)
        kind = fsEventKind::rename;
      else if (f & kFSEventStreamEventFlagItemCreated)
        kind = fsEventKind::create;
      else
        kind = fsEventKind::write;
      if (!hasKind(ctx->kinds, kind)) continue;
      path = callerPath(*ctx, names[i]);
    }
    (void)ctx->queue->tryPush(fsEvent{kind, std::move(path)});  // a full queue drops the event
  }
}

// Does nothing; it is queued only so that dispatch_sync_f waits until the queue is empty.
void drainNothing(void*) {}

void stopTree(watchedTree& tree, dispatch_queue_t dispatch) {
  // After the stream is stopped and invalidated, it schedules no more callbacks; the wait below
  // covers any callback already running.
  FSEventStreamStop(tree.stream);
  FSEventStreamInvalidate(tree.stream);
  FSEventStreamRelease(tree.stream);
  tree.stream = nullptr;
  // A callback already running on the queue finishes before the context goes.
  dispatch_sync_f(dispatch, nullptr, drainNothing);
  tree.context.reset();
}

// Function-local statics are created on first use.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
// Guarded by registryMutex().
std::unordered_map<const eventQueue*, fseventsWatcher>& registry() {
  static std::unordered_map<const eventQueue*, fseventsWatcher> r;
  return r;
}

}  // namespace

Status addWatch(const std::string& folder, fsEventKinds kinds, eventQueue& queue) {
  std::string root = folder;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  char resolved[PATH_MAX];
  // A folder that is missing or cannot be resolved fails here, before any allocation or registry
  // change.
  if (!::realpath(root.c_str(), resolved)) return fail(sysError("realpath", root, errno));

  auto context = std::make_unique<streamContext>(streamContext{&queue, kinds, root, resolved});
  // No retain or release callbacks are given, so the stream never owns the context; the unique_ptr
  // does.
  FSEventStreamContext streamCtx = {0, context.get(), nullptr, nullptr, nullptr};
  CFStringRef cfPath = CFStringCreateWithFileSystemRepresentation(kCFAllocatorDefault, resolved);
  if (!cfPath) return fail(makeError(fmt::format("FSEventStreamCreate {}: cannot convert the path", root)));
  // kCFTypeArrayCallBacks makes the array retain cfPath, which is why cfPath can be released right
  // after.
  CFArrayRef paths = CFArrayCreate(kCFAllocatorDefault, reinterpret_cast<const void**>(&cfPath), 1,
                                   &kCFTypeArrayCallBacks);
  CFRelease(cfPath);
  if (!paths) return fail(makeError(fmt::format("FSEventStreamCreate {}: out of memory", root)));
  FSEventStreamRef stream =
      FSEventStreamCreate(kCFAllocatorDefault, onEvents, &streamCtx, paths, kFSEventStreamEventIdSinceNow, 0.1,
                          kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagNoDefer);
  CFRelease(paths);
  if (!stream) return fail(makeError(fmt::format("FSEventStreamCreate {}: failed", root)));

  std::lock_guard lock(registryMutex());
  // operator[] creates an empty watcher the first time a queue is seen.
  fseventsWatcher& w = registry()[&queue];
  if (!w.dispatch) w.dispatch = dispatch_queue_create("oakhoard.fswatch", DISPATCH_QUEUE_SERIAL);
  FSEventStreamSetDispatchQueue(stream, w.dispatch);
  // If start fails, a watcher created by this call is removed together with its dispatch queue,
  // while watches from earlier calls stay. The context is freed when this function returns.
  if (!FSEventStreamStart(stream)) {
    FSEventStreamInvalidate(stream);
    FSEventStreamRelease(stream);
    if (w.trees.empty()) {
      dispatch_release(w.dispatch);
      registry().erase(&queue);
    }
    return fail(makeError(fmt::format("FSEventStreamStart {}: failed", root)));
  }
  // The context lives on the heap, so its address stays valid while the vector grows.
  w.trees.push_back(watchedTree{stream, std::move(context)});
  return {};
}

void removeWatches(eventQueue& queue) {
  fseventsWatcher w;
  {
    std::lock_guard lock(registryMutex());
    auto it = registry().find(&queue);
    if (it == registry().end()) return;
    // The watcher is taken out under the lock but stopped after the lock is released, because
    // dispatch_sync_f in stopTree waits for callbacks to finish.
    w = std::move(it->second);
    registry().erase(it);
  }
  for (watchedTree& tree : w.trees) stopTree(tree, w.dispatch);
  // The dispatch queue is released only after every stream on it has been stopped.
  dispatch_release(w.dispatch);
}

}  // namespace oakhoard
