/*
 * Appends time-stamped lines to one descriptor shared by the whole process. logLine builds the
 * full line first, then writes it under the same mutex that setLogFd takes, so a redirect never
 * lands in the middle of a line.
 */
#include "log.h"

#include <cerrno>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace oakhoard {
namespace {

// A function-local static is built on first use, so logging from other static initializers finds
// it ready.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
int logFd = STDERR_FILENO;  // guarded by logMutex()

}  // namespace

std::string logTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void logLine(std::string_view text) {
  std::string line = logTimestamp();
  line.append(text).push_back('\n');
  std::lock_guard lock(logMutex());
  const char* p = line.data();
  std::size_t left = line.size();
  // write may take only part of the line; the loop resumes after the bytes already written and
  // retries on EINTR.
  while (left > 0) {
    ssize_t n = ::write(logFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

int setLogFd(int fd) {
  std::lock_guard lock(logMutex());
  int old = logFd;
  logFd = fd;
  return old;
}

}  // namespace oakhoard
