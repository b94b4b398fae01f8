#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "fsutil.h"
#include "fswatch.h"
#include "test_support.h"
#include "watcher.h"

namespace oakhoard {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;
using testing::writeFile;

// Every wait in these tests ends here at the latest; a lost event fails, never hangs.
constexpr auto kBound = 10s;

// Counts action runs and keeps their times; optionally holds the first run until
// released, to make changes arrive while an action runs.
class actionRecorder {
 public:
  explicit actionRecorder(bool holdFirst = false) : hold_(holdFirst) {}

  std::function<void()> action() {
    return [this] {
      std::unique_lock lock(m_);
      runs_.push_back(steadyClock::now());
      cv_.notify_all();
      if (hold_ && runs_.size() == 1) cv_.wait_for(lock, kBound, [&] { return released_; });
      if (runs_.size() == 1) firstReturned_ = steadyClock::now();
    };
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until at least `n` runs have started.
  bool waitRuns(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kBound, [&] { return runs_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return runs_.size();
  }
  std::vector<steadyClock::time_point> runs() {
    std::lock_guard lock(m_);
    return runs_;
  }
  steadyClock::time_point firstReturned() {
    std::lock_guard lock(m_);
    return firstReturned_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<steadyClock::time_point> runs_;
  steadyClock::time_point firstReturned_{};
  bool hold_;
  bool released_ = false;
};

// Runs a function on a thread and joins it with a bound; a thread that does not end in
// time fails the test program loudly instead of hanging it.
class boundedThread {
 public:
  explicit boundedThread(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          body();
          std::lock_guard lock(m_);
          done_ = true;
          cv_.notify_all();
        }) {}
  ~boundedThread() {
    if (thread_.joinable()) join(kBound);
  }
  // True when the thread ended within `timeout`.
  bool finishedWithin(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  void join(std::chrono::milliseconds timeout) {
    if (!finishedWithin(timeout)) {
      std::fprintf(stderr, "watcher_test: a thread did not end within its bound\n");
      std::abort();
    }
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(StopSignal, FiresOnceForEveryCopyAndWaiter) {
  stopSignal signal;
  stopSignal copy = signal;
  EXPECT_FALSE(copy.waitFor(20ms));
  std::vector<std::optional<boundedThread>> waiters(3);
  std::atomic<int> woken{0};
  for (auto& w : waiters) w.emplace([&] { woken += copy.waitFor(kBound) ? 1 : 0; });
  signal.fire();
  signal.fire();  // a second fire changes nothing
  for (auto& w : waiters) w->join(kBound);
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(copy.fired());
  EXPECT_TRUE(copy.waitFor(0ms)) << "a fired signal stays fired";
}

// --- The debounce timing rules, against a made-up clock ---

TEST(DebounceState, DueTimes) {
  struct Case {
    const char* name;
    std::vector<int> changesAtSeconds;
    std::optional<int> wantDueSecond;
  };
  const Case cases[] = {
      {"idle: nothing due", {}, std::nullopt},
      {"one change: due a quiet period later", {0}, 5},
      {"a burst: due a quiet period after its last change", {0, 1, 3}, 8},
      {"changes every 2 s: due at the longest wait after the first", {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20,
                                                                        22, 24, 26, 28, 30, 32, 34, 36, 38, 40,
                                                                        42, 44, 46, 48, 50, 52, 54, 56, 58},
       60},
      {"the first change sets the longest wait, a late one does not move it", {10, 66}, 70},
  };
  const auto t0 = steadyClock::time_point{} + 1000s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    debounceState state;
    for (int s : c.changesAtSeconds) noteChange(state, t0 + std::chrono::seconds(s), kQuietPeriod, kLongestWait);
    std::optional<steadyClock::time_point> due = dueAt(state);
    ASSERT_EQ(due.has_value(), c.wantDueSecond.has_value());
    if (due) {
      EXPECT_EQ(*due - t0, std::chrono::seconds(*c.wantDueSecond));
    }
  }
}

// --- The debounce loop with short real durations ---

constexpr auto kQuiet = 150ms;
constexpr auto kLongest = 600ms;

// A debounce loop on its own thread, stopped and joined on destruction.
struct loopUnderTest {
  explicit loopUnderTest(actionRecorder& rec)
      : recorder(rec), thread([this] { debounceLoop(changes, stop, kQuiet, kLongest, recorder.action()); }) {}
  ~loopUnderTest() {
    stop.fire();
    recorder.release();
  }
  actionRecorder& recorder;
  trigger changes{1};
  stopSignal stop;
  boundedThread thread;
};

TEST(DebounceLoop, OneBurstRunsOnceAfterTheQuietPeriod) {
  actionRecorder rec;
  loopUnderTest loop(rec);
  steadyClock::time_point last;
  for (int i = 0; i < 5; ++i) {
    last = steadyClock::now();
    (void)loop.changes.tryPush({});
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(rec.waitRuns(1));
  std::this_thread::sleep_for(3 * kQuiet);
  EXPECT_EQ(rec.count(), 1u);
  EXPECT_GE(rec.runs()[0] - last, kQuiet);
}

TEST(DebounceLoop, SteadyChangesRunAtTheLongestWait) {
  actionRecorder rec;
  loopUnderTest loop(rec);
  const auto start = steadyClock::now();
  while (steadyClock::now() - start < 1800ms) {
    (void)loop.changes.tryPush({});
    std::this_thread::sleep_for(kQuiet / 4);
  }
  const auto end = steadyClock::now();
  // Changes never paused for a quiet period, yet the action ran while they went on,
  // and did so more than once.
  std::vector<steadyClock::time_point> runs = rec.runs();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_LT(runs[1], end);
}

TEST(DebounceLoop, StopWhilePendingRunsNothing) {
  actionRecorder rec;
  std::optional<loopUnderTest> loop(std::in_place, rec);
  (void)loop->changes.tryPush({});
  std::this_thread::sleep_for(kQuiet / 5);
  loop->stop.fire();
  EXPECT_TRUE(loop->thread.finishedWithin(1000ms));
  std::this_thread::sleep_for(2 * kQuiet);
  EXPECT_EQ(rec.count(), 0u);
}

TEST(DebounceLoop, ChangesDuringTheActionGiveExactlyOneMoreRun) {
  actionRecorder rec(/*holdFirst=*/true);
  loopUnderTest loop(rec);
  (void)loop.changes.tryPush({});
  ASSERT_TRUE(rec.waitRuns(1));
  for (int i = 0; i < 20; ++i) (void)loop.changes.tryPush({});
  rec.release();
  ASSERT_TRUE(rec.waitRuns(2));
  std::this_thread::sleep_for(3 * kQuiet);
  EXPECT_EQ(rec.count(), 2u);
  EXPECT_GE(rec.runs()[1] - rec.firstReturned(), kQuiet);
}

TEST(DebounceLoop, StopDuringTheActionTakesEffectWhenItReturns) {
  actionRecorder rec(/*holdFirst=*/true);
  loopUnderTest loop(rec);
  (void)loop.changes.tryPush({});
  ASSERT_TRUE(rec.waitRuns(1));
  (void)loop.changes.tryPush({});
  loop.stop.fire();
  EXPECT_FALSE(loop.thread.finishedWithin(200ms)) << "the loop left a running action";
  rec.release();
  EXPECT_TRUE(loop.thread.finishedWithin(1000ms));
  EXPECT_EQ(rec.count(), 1u);
}

// --- The whole watcher over real inotify ---

std::size_t entriesIn(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}
std::size_t openFds() { return entriesIn("/proc/self/fd"); }
std::size_t threads() { return entriesIn("/proc/self/task"); }

class WatcherTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    game = dir / "game";
    for (const char* d : {"WTF/Account/NAME/SavedVariables", "Interface/AddOns/A"})
      ASSERT_TRUE(makeDirs(game + "/" + d));
    ASSERT_TRUE(saveFolder(game));
  }

  // Starts watchAndSnapshot and waits until it has set up its watches.
  void start() {
    running.emplace([this] { result = watchAndSnapshot(stop, recorder.action(), kQuiet, kLongest); });
    const auto until = steadyClock::now() + kBound;
    while (watchingLine().empty() && !running->finishedWithin(10ms) && steadyClock::now() < until) {
    }
    ASSERT_FALSE(watchingLine().empty()) << "no watching line";
  }
  void TearDown() override {
    stop.fire();
    recorder.release();
  }
  void stopWatching() {
    stop.fire();
    running->join(kBound);
    running.reset();
    ASSERT_TRUE(result) << result.error().message();
  }
  std::string watchingLine() {
    for (const std::string& line : log.lines())
      if (line.starts_with("auto-snapshot: watching")) return line;
    return {};
  }
  // Whether the action runs again (count reaches n) within the bound.
  bool triggersRun(std::size_t n) { return recorder.waitRuns(n); }
  // Long enough for an ignored change to have been seen and dropped.
  void settle() { std::this_thread::sleep_for(4 * kQuiet); }

  testing::LogCapture log;
  std::string game;
  stopSignal stop;
  actionRecorder recorder;
  Status result;
  std::optional<boundedThread> running;
};

TEST_F(WatcherTest, RelevantChangesTriggerAndIgnoredOnesDoNot) {
  start();
  EXPECT_EQ(watchingLine(), "auto-snapshot: watching " + game + " [WTF Interface]");
  settle();
  EXPECT_EQ(recorder.count(), 0u) << "a run without a change";

  writeFile(game + "/WTF/Account/NAME/SavedVariables/A.lua", "x = 1");
  ASSERT_TRUE(triggersRun(1));
  settle();

  for (const char* rel : {"WTF/Account/NAME/.DS_Store", "Interface/AddOns/A/.DS_Store", "Interface/AddOns/A/x.BAK",
                          "Interface/AddOns/A/y.Bak", "WTF/Account/NAME/z.md5", "WTF/Account/NAME/config-cache.wtf",
                          "WTF/Account/NAME/SavedVariables/A.lua.old"})
    writeFile(game + "/" + rel, "junk");
  settle();
  EXPECT_EQ(recorder.count(), 1u) << "an ignored file started a snapshot";

  writeFile(game + "/Interface/AddOns/A/config-cache.wtf", "kept");
  ASSERT_TRUE(triggersRun(2));
  settle();

  // A renamed file counts too.
  std::filesystem::rename(game + "/WTF/Account/NAME/SavedVariables/A.lua",
                          game + "/WTF/Account/NAME/SavedVariables/B.lua");
  ASSERT_TRUE(triggersRun(3));
  stopWatching();
}

TEST_F(WatcherTest, FilesInNewFoldersTrigger) {
  start();
  // The folders' own names are ignored, so only the file inside can start a run, and it
  // is written before the new folders' watches have had a chance to land.
  writeFile(game + "/Interface/AddOns/New.tmp/a.tmp/b.tmp/Addon.lua", "x");
  ASSERT_TRUE(triggersRun(1));
  settle();
  // Once watched, the new folder reports later writes as well.
  writeFile(game + "/Interface/AddOns/New.tmp/a.tmp/b.tmp/Addon.lua", "y");
  ASSERT_TRUE(triggersRun(2));
  stopWatching();
}

TEST_F(WatcherTest, OnlyInterfaceIsWatchedWhenWTFIsMissing) {
  std::filesystem::remove_all(game + "/WTF");
  start();
  EXPECT_EQ(watchingLine(), "auto-snapshot: watching " + game + " [Interface]");
  // A WTF made later stays unwatched until watching starts anew.
  writeFile(game + "/WTF/Account/NAME/SavedVariables/A.lua", "x");
  settle();
  EXPECT_EQ(recorder.count(), 0u);
  writeFile(game + "/Interface/AddOns/A/A.lua", "x");
  EXPECT_TRUE(triggersRun(1));
  stopWatching();
}

TEST_F(WatcherTest, StopReleasesEveryThreadAndDescriptor) {
  const std::size_t fdsBefore = openFds(), threadsBefore = threads();
  start();
  EXPECT_GT(threads(), threadsBefore + 1) << "watcher, forwarder and reader threads";
  writeFile(game + "/WTF/Account/NAME/SavedVariables/A.lua", "x");
  std::this_thread::sleep_for(kQuiet / 3);  // stop with a burst pending: no run follows
  stopWatching();
  std::this_thread::sleep_for(2 * kQuiet);
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_EQ(openFds(), fdsBefore);
  EXPECT_EQ(threads(), threadsBefore);
}

TEST(WatcherStart, Errors) {
  struct Case {
    const char* name;
    std::function<void(const std::string& game)> prepare;
    std::function<std::string(const std::string& game)> want;
    bool needsPermissions;
  };
  const Case cases[] = {
      {"neither WTF nor Interface",
       [](const std::string& g) {
         std::filesystem::remove_all(g + "/WTF");
         std::filesystem::remove_all(g + "/Interface");
       },
       [](const std::string& g) { return "nothing to watch under " + g; }, false},
      {"no game folder configured", [](const std::string&) { ASSERT_TRUE(saveFolder("")); },
       [](const std::string&) { return std::string("no WoW folder configured: no WoW folder configured"); }, false},
      {"WTF is a file",
       [](const std::string& g) {
         std::filesystem::remove_all(g + "/WTF");
         writeFile(g + "/WTF", "");
       },
       [](const std::string& g) { return "watch WTF: inotify_add_watch " + g + "/WTF: Not a directory"; }, false},
      {"an unreadable folder under Interface, after WTF was watched",
       [](const std::string& g) { ASSERT_TRUE(makeDirs(g + "/Interface/AddOns/Locked", 0)); },
       [](const std::string& g) {
         return "watch Interface: inotify_add_watch " + g + "/Interface/AddOns/Locked: Permission denied";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsPermissions && ::geteuid() == 0) continue;  // root reads everything
    testing::TempDir home;
    testing::EnvGuard env;
    env.set("HOME", home.path());
    env.set("XDG_CONFIG_HOME", home / "config");
    const std::string g = home / "game";
    for (const char* d : {"WTF/Account", "Interface/AddOns"}) ASSERT_TRUE(makeDirs(g + "/" + d));
    ASSERT_TRUE(saveFolder(g));
    c.prepare(g);

    const std::size_t fdsBefore = openFds(), threadsBefore = threads();
    stopSignal never;
    actionRecorder rec;
    Status st = watchAndSnapshot(never, rec.action(), kQuiet, kLongest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want(g));
    EXPECT_EQ(openFds(), fdsBefore);
    EXPECT_EQ(threads(), threadsBefore);
    ::chmod((g + "/Interface/AddOns/Locked").c_str(), 0755);  // lets TempDir clean up
  }
}

// --- The inotify facility on its own: paths stay true as folders move ---

// Everything delivered within a short while.
std::vector<fsEvent> drain(eventQueue& q) {
  std::vector<fsEvent> out;
  stopSignal never;
  while (auto ev = q.popUntil(never, steadyClock::now() + 300ms)) out.push_back(std::move(*ev));
  return out;
}
bool anyPath(const std::vector<fsEvent>& evs, const std::string& path) {
  for (const fsEvent& e : evs)
    if (e.path == path) return true;
  return false;
}

TEST(FsWatch, MovedFoldersReportUnderTheirNewPath) {
  testing::TempDir tmp;
  const std::string root = tmp / "tree", outside = tmp / "outside";
  ASSERT_TRUE(makeDirs(root + "/A/sub"));
  ASSERT_TRUE(makeDirs(outside));
  eventQueue q(256);
  ASSERT_TRUE(addWatch(root + "/", allChangeKinds, q));

  std::filesystem::rename(root + "/A", root + "/B");
  (void)drain(q);
  writeFile(root + "/B/sub/f.lua", "x");
  std::vector<fsEvent> evs = drain(q);
  EXPECT_TRUE(anyPath(evs, root + "/B/sub/f.lua"));
  EXPECT_FALSE(anyPath(evs, root + "/A/sub/f.lua"));

  // Moved out of the tree: no longer watched, and never reported under its old path.
  std::filesystem::rename(root + "/B", outside + "/B");
  (void)drain(q);
  writeFile(outside + "/B/sub/g.lua", "x");
  EXPECT_TRUE(drain(q).empty());

  removeWatches(q);
  writeFile(root + "/late.lua", "x");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(q.size(), 0u);
}

TEST(FsWatch, AFullQueueDropsEventsWithoutBlocking) {
  testing::TempDir tmp;
  eventQueue q(4);
  ASSERT_TRUE(addWatch(tmp.path(), allChangeKinds, q));
  for (int i = 0; i < 50; ++i) writeFile(tmp / ("f" + std::to_string(i)), "x");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(q.size(), 4u);
  removeWatches(q);  // would hang if the reader were stuck on the full queue
  EXPECT_EQ(q.tryPop()->path, tmp / "f0");
}

}  // namespace
}  // namespace oakhoard
