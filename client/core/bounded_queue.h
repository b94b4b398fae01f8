// A bounded first-in-first-out queue between threads whose producers never block: an
// item that finds the queue full is dropped. Consumers wait for an item, a deadline or
// a stop signal, whichever comes first.
//
// Any function may run on any thread; each takes the queue's own lock briefly and
// never calls out while holding it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "stop_signal.h"

namespace oakhoard {

template <class T>
class boundedQueue {
 public:
  explicit boundedQueue(std::size_t capacity) : capacity_(capacity) {}
  boundedQueue(const boundedQueue&) = delete;
  boundedQueue& operator=(const boundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Appends `item` unless the queue is full; false when it was dropped.
  bool tryPush(T item) {
    {
      std::lock_guard lock(mutex_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  // The oldest item, or nothing when the queue is empty.
  std::optional<T> tryPop() {
    std::lock_guard lock(mutex_);
    return takeLocked();
  }

  // The oldest item, waiting for one until `stop` fires; nothing once it has fired,
  // even when items are left.
  std::optional<T> pop(const stopSignal& stop) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop.token(), [&] { return !items_.empty(); });
    if (stop.fired()) return std::nullopt;
    return takeLocked();
  }

  // As pop(), but also gives up at `deadline`.
  std::optional<T> popUntil(const stopSignal& stop, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, stop.token(), deadline, [&] { return !items_.empty(); });
    if (stop.fired()) return std::nullopt;
    return takeLocked();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<T> items_;  // guarded by mutex_
};

}  // namespace oakhoard
