#include "stop_signal.h"

#include <condition_variable>
#include <mutex>

namespace oakhoard {

bool stopSignal::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  // Each waiter has its own condition variable; the token wakes it when the signal fires.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  std::stop_token token = source_.get_token();
  cv.wait_until(lock, token, deadline, [] { return false; });
  return token.stop_requested();
}

}  // namespace oakhoard
