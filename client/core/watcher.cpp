#include "watcher.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "config.h"
#include "fswatch.h"
#include "ignore.h"
#include "log.h"

namespace oakhoard {
namespace {

using steadyClock = std::chrono::steady_clock;

// `path` relative to `folder` ("WTF/Account/x"); nothing for a path outside it.
std::optional<std::string_view> relativeTo(std::string_view folder, std::string_view path) {
  if (!path.starts_with(folder)) return std::nullopt;
  path.remove_prefix(folder.size());
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  return path;
}

// Passes a notice for every event that concerns a file or folder the snapshot keeps.
// Ends when `stop` fires.
void forwardChanges(eventQueue& events, trigger& changes, const stopSignal& stop, const std::string& folder) {
  while (std::optional<fsEvent> ev = events.pop(stop)) {
    std::optional<std::string_view> rel = relativeTo(folder, ev->path);
    if (!rel || ignored(*rel)) continue;
    (void)changes.tryPush(changeNotice{});  // a notice already waits: this one adds nothing
  }
}

// Removes the watches of a queue on every way out of the scope that made them.
struct watchRemover {
  eventQueue& events;
  ~watchRemover() { removeWatches(events); }
};

}  // namespace

void noteChange(debounceState& state, steadyClock::time_point now, std::chrono::milliseconds quiet,
                std::chrono::milliseconds longest) {
  if (!state.pending) state.longestDeadline = now + longest;
  state.quietDeadline = now + quiet;
  state.pending = true;
}

std::optional<steadyClock::time_point> dueAt(const debounceState& state) {
  if (!state.pending) return std::nullopt;
  return std::min(state.quietDeadline, state.longestDeadline);
}

void debounceLoop(trigger& changes, const stopSignal& stop, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds longest, const std::function<void()>& action) {
  debounceState state;
  while (!stop.fired()) {
    std::optional<steadyClock::time_point> due = dueAt(state);
    // The deadline is checked before the trigger so that a steady stream of notices
    // cannot hold the action back past it.
    if (due && steadyClock::now() >= *due) {
      state = debounceState{};
      action();
      continue;
    }
    std::optional<changeNotice> notice = due ? changes.popUntil(stop, *due) : changes.pop(stop);
    if (notice) noteChange(state, steadyClock::now(), quiet, longest);
  }
}

Status watchAndSnapshot(const stopSignal& stop, const std::function<void()>& action, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds longest) {
  OAK_TRY_ASSIGN(const std::string folder, "no WoW folder configured", loadFolder());
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();

  eventQueue events(kEventQueueCapacity);
  std::vector<std::string> watched;
  for (std::string_view name : snapDirs) {
    std::string dir = base + "/" + std::string(name);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) continue;  // absent or unreadable: not watched
    Status added = addWatch(dir, allChangeKinds, events);
    if (!added) {
      removeWatches(events);
      return fail(wrap(fmt::format("watch {}", name), std::move(added).error()));
    }
    watched.emplace_back(name);
  }
  if (watched.empty()) return fail(fmt::format("nothing to watch under {}", folder));
  watchRemover remover{events};

  logf("auto-snapshot: watching {} {}", folder, formatList(watched));

  trigger changes(1);
  std::thread forwarder;
  try {
    forwarder = std::thread(forwardChanges, std::ref(events), std::ref(changes), std::cref(stop), std::cref(base));
  } catch (const std::system_error& e) {
    return fail(makeError(fmt::format("start forwarder: {}", e.what()), e.code()));
  }
  debounceLoop(changes, stop, quiet, longest, action);
  forwarder.join();  // it has seen the same signal
  return {};
}

}  // namespace oakhoard
