/*
 * Checks the logging helpers. Each line gets a local-time stamp and a line feed, lists print in
 * brackets, and lines written from many threads arrive whole. LogCapture collects the output, and
 * its lines() returns each line's text without the stamp.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "log.h"
#include "test_support.h"

namespace oakhoard {
namespace {

TEST(Log, EachLineIsStampedAndEndsWithALineFeed) {
  testing::LogCapture capture;
  logLine("push: up to date");
  logf("snapshot: committed {} ({} changed, {} removed, {} total)", "abc1234", 2, 1, 40);
  std::string text = capture.text();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n){2})"))) << text;
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "push: up to date",
                                 "snapshot: committed abc1234 (2 changed, 1 removed, 40 total)"}));
}

TEST(Log, TimestampIsLocalTime) {
  testing::EnvGuard env;
  // tzset() is needed so that later local-time conversions see the new TZ.
  env.set("TZ", "<+05>-5");  // five hours east of UTC, no daylight saving
  tzset();
  // The expected prefix is UTC shifted by five hours and then formatted as UTC. Only the date and
  // hour are compared, so the minutes can move on.
  std::time_t now = std::time(nullptr) + 5 * 3600;
  std::tm utc{};
  gmtime_r(&now, &utc);
  char want[32];
  std::strftime(want, sizeof want, "%Y/%m/%d %H:", &utc);
  EXPECT_TRUE(logTimestamp().starts_with(want)) << logTimestamp();
}

TEST(Log, ListsAreBracketedAndBlankSeparated) {
  EXPECT_EQ(formatList({"WTF", "Interface"}), "[WTF Interface]");
  EXPECT_EQ(formatList({"Interface"}), "[Interface]");
  EXPECT_EQ(formatList({}), "[]");
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  testing::LogCapture capture;
  std::vector<std::thread> threads;
  const std::string payload(3000, 'x');  // longer than one pipe buffer's atomic write
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) logLine(std::to_string(t) + payload);
    });
  for (auto& th : threads) th.join();
  auto lines = capture.lines();
  // 8 threads times 50 lines gives 400. Each line must be the thread digit plus all 3000 payload
  // bytes, with none split or merged.
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_EQ(l.size(), 1 + payload.size());
}

}  // namespace
}  // namespace oakhoard
