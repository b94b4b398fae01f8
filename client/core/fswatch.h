// The platform's recursive file-system watcher: watches a folder and everything below
// it and delivers one event per change, with the full path of the file or folder
// concerned, into a bounded queue.
//
// Delivery never blocks: an event that finds the queue full is dropped, which is
// harmless to callers that treat any event as "something changed". Each queue gets its
// own watcher instance with one delivery thread (Linux: inotify; macOS: FSEvents on a
// dispatch queue), created by the first addWatch for that queue and ended, with every
// descriptor it held, by removeWatches. addWatch and removeWatches may run on any
// thread; they take a process-wide registry lock and the instance's own lock.
#pragma once

#include <cstdint>
#include <string>

#include "bounded_queue.h"
#include "error.h"

namespace oakhoard {

enum class fsEventKind : std::uint8_t {
  create = 1,
  remove = 2,
  write = 4,
  rename = 8,
  // Events were lost (the kernel's queue ran over); the path is the watched folder.
  overflow = 16,
};

// A set of event kinds to watch for.
using fsEventKinds = std::uint8_t;
constexpr fsEventKinds operator|(fsEventKind a, fsEventKind b) {
  return static_cast<fsEventKinds>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr fsEventKinds operator|(fsEventKinds a, fsEventKind b) {
  return static_cast<fsEventKinds>(a | static_cast<unsigned>(b));
}
constexpr bool hasKind(fsEventKinds set, fsEventKind kind) { return (set & static_cast<unsigned>(kind)) != 0; }

inline constexpr fsEventKinds allChangeKinds =
    fsEventKind::create | fsEventKind::remove | fsEventKind::write | fsEventKind::rename;

struct fsEvent {
  fsEventKind kind;
  std::string path;  // the watched folder's path as given, then the names below it
};

using eventQueue = boundedQueue<fsEvent>;

// Watches `folder` (a symbolic link to a folder is followed; links below it are not)
// and every folder below it, including folders created later, for the given kinds,
// delivering into `queue`. Files that appear in a new folder before its watch is in
// place are reported as created. Overflow events are always delivered. On an error
// nothing of this call stays watched; watches of earlier calls remain.
//
// `queue` must outlive its watches: call removeWatches(queue) before destroying it.
Status addWatch(const std::string& folder, fsEventKinds kinds, eventQueue& queue);

// Removes every watch that delivers into `queue` and ends its delivery thread; no
// event is delivered into `queue` after it returns. Does nothing for a queue without
// watches.
void removeWatches(eventQueue& queue);

}  // namespace oakhoard
