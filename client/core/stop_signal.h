// The one-shot stop signal that ends a long-running task such as the auto-snapshot
// watcher: fired once, never reset, and seen by every waiter.
//
// A stopSignal is a cheap handle; copies share one state, so the tray can keep one copy
// and hand another to the task it ends. Every function may run on any thread. fire()
// runs the wake-ups of current waiters on the firing thread; waiters take no lock of the
// signal's while they block.
#pragma once

#include <chrono>
#include <stop_token>

namespace oakhoard {

class stopSignal {
 public:
  stopSignal() = default;

  // Fires the signal and wakes every waiter. Firing again does nothing.
  void fire() { source_.request_stop(); }

  // Whether fire() has been called on any copy.
  bool fired() const { return source_.stop_requested(); }

  // Blocks until the signal fires or `deadline` passes; true when it has fired.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;
  // Blocks until the signal fires or `timeout` has passed; true when it has fired.
  bool waitFor(std::chrono::steady_clock::duration timeout) const {
    return waitUntil(std::chrono::steady_clock::now() + timeout);
  }

  // For waits on other conditions that must also end on the signal, such as
  // std::condition_variable_any::wait(lock, token, predicate).
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

}  // namespace oakhoard
