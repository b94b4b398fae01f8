// The process-wide log: one line per event on standard error, each line prefixed with
// the local date and time ("2026/12/16 21:05:03 ") and ended by a line feed.
//
// Safe from any thread: each line is assembled first and written with one write call
// under a process-wide lock, so lines never interleave.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oakhoard {

// Writes one line: the time stamp, `text`, a line feed.
void logLine(std::string_view text);

// Writes one line from a format ("snapshot: committed {} ({} changed, ...)").
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// A list written as its items separated by single blanks inside square brackets:
// {"WTF", "Interface"} gives "[WTF Interface]".
std::string formatList(const std::vector<std::string>& items);

// The time stamp for a line written at this moment, local time: "2026/12/16 21:05:03 ".
std::string logTimestamp();

// Redirects the log to another open descriptor and gives back the previous one
// (standard error, 2, at start). The caller keeps ownership of both; for tests.
int setLogFd(int fd);

}  // namespace oakhoard
