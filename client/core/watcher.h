// Auto-snapshot: watches the game folder's covered subtrees and runs an action (the
// snapshot and push) once changes have settled, a quiet period after the last relevant
// change but never later than the longest wait after the first change of a burst.
//
// Threads: watchAndSnapshot runs on the watcher task and blocks there; it runs the
// debounce loop and every action call on that task, so actions never overlap one
// another, and starts one forwarder thread of its own plus the watcher facility's
// delivery thread, both ended before it returns. No lock is held while the action runs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "bounded_queue.h"
#include "error.h"
#include "stop_signal.h"

namespace oakhoard {

inline constexpr std::size_t kEventQueueCapacity = 256;
inline constexpr std::chrono::milliseconds kQuietPeriod = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kLongestWait = std::chrono::seconds(60);

// A bare "something changed" notice.
struct changeNotice {};
// The one-slot queue between the forwarder and the debounce loop: a notice that finds
// the slot taken is dropped, so any number of changes wait as one.
using trigger = boundedQueue<changeNotice>;

// Watches WTF and Interface of the configured game folder (those of them that exist
// when it starts) and runs `action` after changes that the ignore rules let through,
// until `stop` fires; then it returns within a moment, or as soon as a running action
// has returned, with every watch removed. No action runs at start or on stop.
//
// Errors, at once: "no WoW folder configured: <cause>", "watch <name>: <cause>" (all
// watches of this run removed), "nothing to watch under <folder>".
Status watchAndSnapshot(const stopSignal& stop, const std::function<void()>& action,
                        std::chrono::milliseconds quiet = kQuietPeriod,
                        std::chrono::milliseconds longest = kLongestWait);

// Turns notices from `changes` into single calls of `action` on the calling thread: the
// action runs `quiet` after the last notice of a burst, or `longest` after its first,
// whichever is earlier. Returns as soon as `stop` fires (after a running action has
// returned), dropping a pending burst.
void debounceLoop(trigger& changes, const stopSignal& stop, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds longest, const std::function<void()>& action);

// The debounce loop's state, kept apart from its waiting so the timing rules can be
// checked against a made-up clock.
struct debounceState {
  bool pending = false;  // a change was seen and the action has not run since
  std::chrono::steady_clock::time_point quietDeadline{};
  std::chrono::steady_clock::time_point longestDeadline{};
};

// Records a change at `now`: the quiet deadline moves with every change, the
// longest-wait deadline is set only by the first change of a burst.
void noteChange(debounceState& state, std::chrono::steady_clock::time_point now,
                std::chrono::milliseconds quiet, std::chrono::milliseconds longest);

// When the action is due: the earlier deadline while pending, nothing while idle.
std::optional<std::chrono::steady_clock::time_point> dueAt(const debounceState& state);

}  // namespace oakhoard
