/*
 * Tests mirror(), which copies the files under WTF and Interface of a game folder into a
 * repository work tree. It skips paths that ignored() matches, prunes everything else from the
 * tree except the tree's own .git, and returns how many covered files the tree holds.
 * copyIfChanged() is also tested on its own for its up-to-date rule, times and permissions. Each
 * test builds both trees inside a fresh TempDir through the fixture and can read the optional
 * mirrorChanges record of copied and removed relative paths. Failures come back as an error whose
 * text names the system call and the path.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include <sys/stat.h>
#include <unistd.h>

#include "mirror.h"
#include "snapshot_support.h"
#include "test_support.h"

namespace oakhoard {
namespace {

using ::oakhoard::testing::listDirs;
using ::oakhoard::testing::listFiles;
using ::oakhoard::testing::readWholeFile;
using ::oakhoard::testing::setMtime;
using ::oakhoard::testing::statOf;
using ::oakhoard::testing::TempDir;
using ::oakhoard::testing::writeFile;

class MirrorTest : public ::testing::Test {
 protected:
  // Both helpers map a relative path into the temp tree, and an empty path gives the root itself.
  std::string game(const std::string& rel = "") const { return rel.empty() ? tmp / "game" : tmp / ("game/" + rel); }
  std::string repo(const std::string& rel = "") const { return rel.empty() ? tmp / "repo" : tmp / ("repo/" + rel); }
  // Passing no mirrorChanges is allowed, and tests that check only totals or errors leave it null.
  Result<std::size_t> run(mirrorChanges* changes = nullptr) { return mirror(game(), repo(), changes); }
  static bool root() { return ::geteuid() == 0; }

  TempDir tmp;
};

TEST_F(MirrorTest, MirrorsCoveredFilesAndPrunesEverythingElse) {
  writeFile(game("WTF/Config.wtf"), "config");
  writeFile(game("WTF/Account/A/SavedVariables/Addon.lua"), "saved");
  writeFile(game("WTF/Account/A/config-cache.wtf"), "cache");
  writeFile(game("WTF/Account/A/macros-cache.txt"), "macros");
  writeFile(game("Interface/AddOns/Addon/Addon.toc"), "toc");
  writeFile(game("Interface/AddOns/Addon/Addon.lua.bak"), "backup");
  writeFile(game("Interface/AddOns/Addon/.DS_Store"), "finder");
  // A nested .git under Interface is ordinary content and is mirrored, unlike the repository's own
  // .git.
  writeFile(game("Interface/AddOns/Cloned/.git/HEAD"), "ref: refs/heads/main\n");
  writeFile(game("Logs/x.log"), "not covered");
  writeFile(game("Cache/y"), "not covered");

  // Left behind by hand or by an older state of the rules.
  writeFile(repo(".git/HEAD"), "kept");
  writeFile(repo("by-hand.txt"), "x");
  // A stale copy of a file the rules now ignore must be removed from the tree.
  writeFile(repo("WTF/Account/A/config-cache.wtf"), "old");
  writeFile(repo("Interface/Old/Deep/file.lua"), "old");
  ASSERT_TRUE(std::filesystem::create_directories(repo("Interface/Empty/Nested")));

  mirrorChanges changes;
  auto total = run(&changes);
  ASSERT_TRUE(total) << total.error().text;
  std::vector<std::string> want = {
      "Interface/AddOns/Addon/Addon.toc",  "Interface/AddOns/Cloned/.git/HEAD",
      "WTF/Account/A/SavedVariables/Addon.lua", "WTF/Account/A/macros-cache.txt", "WTF/Config.wtf"};
  // The total counts the files present in the tree after the run, here the five covered files that
  // are not ignored.
  EXPECT_EQ(*total, want.size());
  EXPECT_EQ(listFiles(repo()), want);
  EXPECT_EQ(listDirs(repo()),
            (std::vector<std::string>{"Interface", "Interface/AddOns", "Interface/AddOns/Addon",
                                      "Interface/AddOns/Cloned", "Interface/AddOns/Cloned/.git", "WTF", "WTF/Account",
                                      "WTF/Account/A", "WTF/Account/A/SavedVariables"}));
  // The repository's own .git survives pruning.
  EXPECT_EQ(readWholeFile(repo(".git/HEAD")), "kept");
  // Walk order: WTF before Interface, names in byte order.
  EXPECT_EQ(changes.Copied,
            (std::vector<std::string>{"WTF/Account/A/SavedVariables/Addon.lua", "WTF/Account/A/macros-cache.txt",
                                      "WTF/Config.wtf", "Interface/AddOns/Addon/Addon.toc",
                                      "Interface/AddOns/Cloned/.git/HEAD"}));
  // Copied follows walk order, and in byte order capitals sort first: SavedVariables comes before
  // macros-cache.txt, and Account before Config.wtf. Removal order is not fixed, so Removed is
  // sorted before comparing.
  std::sort(changes.Removed.begin(), changes.Removed.end());
  EXPECT_EQ(changes.Removed, (std::vector<std::string>{"Interface/Old/Deep/file.lua", "WTF/Account/A/config-cache.wtf",
                                                       "by-hand.txt"}));

  // Nothing changed: nothing copied, nothing removed, same total.
  mirrorChanges again;
  auto second = run(&again);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, want.size());
  EXPECT_TRUE(again.Copied.empty());
  EXPECT_TRUE(again.Removed.empty());

  // A deleted WTF empties the work tree's WTF; the total counts Interface only.
  std::filesystem::remove_all(game("WTF"));
  auto third = run();
  ASSERT_TRUE(third) << third.error().text;
  // Only the two Interface files remain, so the total drops from 5 to 2, and the emptied WTF
  // folder is pruned as well.
  EXPECT_EQ(*third, 2u);
  EXPECT_FALSE(std::filesystem::exists(repo("WTF")));
}

TEST_F(MirrorTest, UpToDateMeansSameSizeAndTimeToTheNanosecond) {
  std::string src = game("WTF/a.lua"), dst = repo("WTF/a.lua");
  writeFile(src, "version 1");
  // setMtime takes seconds and nanoseconds, so the test can move the time by a single nanosecond
  // below.
  setMtime(src, 1700000000, 123456789);
  ASSERT_TRUE(run());
  EXPECT_EQ(readWholeFile(dst), "version 1");

  // Same size and time, other content: taken as up to date.
  writeFile(src, "version 2");
  // Both versions are 9 bytes long. With the same time restored, the file matches by size and time
  // and is skipped, so the old content stays.
  setMtime(src, 1700000000, 123456789);
  ASSERT_TRUE(run());
  EXPECT_EQ(readWholeFile(dst), "version 1");

  // One nanosecond later: copied.
  setMtime(src, 1700000000, 123456790);
  mirrorChanges changes;
  ASSERT_TRUE(run(&changes));
  EXPECT_EQ(readWholeFile(dst), "version 2");
  EXPECT_EQ(changes.Copied, std::vector<std::string>{"WTF/a.lua"});
}

TEST_F(MirrorTest, CopyCarriesSourceTimesButDefaultPermissions) {
  std::string src = game("Interface/AddOns/A/tool.sh"), dst = repo("Interface/AddOns/A/tool.sh");
  writeFile(src, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(src.c_str(), 0700), 0);
  setMtime(src, 1600000000, 987654321);
  // Source mode 0700 is not carried over. A new copy gets 0666 less the umask, which the test
  // takes to be 022, giving 0644, and created folders get 0755.
  ASSERT_TRUE(copyIfChanged(src, dst));
  struct stat st = statOf(dst);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~0022u);
  // The copy's access and modification times both equal the time given to setMtime, to the
  // nanosecond.
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 987654321);
  EXPECT_EQ(statOf(repo("Interface/AddOns/A")).st_mode & 07777, 0755u);

  // An existing copy keeps its own permission bits.
  ASSERT_EQ(::chmod(dst.c_str(), 0600), 0);
  // The new content differs in size, so the copy is rewritten, yet it keeps its 0600 mode.
  writeFile(src, "#!/bin/sh\necho changed\n");
  ASSERT_TRUE(copyIfChanged(src, dst));
  EXPECT_EQ(statOf(dst).st_mode & 07777, 0600u);
  EXPECT_EQ(readWholeFile(dst), "#!/bin/sh\necho changed\n");
}

TEST_F(MirrorTest, Links) {
  struct Case {
    const char* name;
    std::function<void(const std::string& at)> make;
    std::string wantError;  // empty: the link's target is stored as a file
  };
  const Case cases[] = {
      {"a link to a file is stored as a file",
       [&](const std::string& at) {
         writeFile(tmp / "outside.txt", "target content");
         ASSERT_EQ(::symlink((tmp / "outside.txt").c_str(), at.c_str()), 0);
       },
       ""},
      {"a link to a folder fails the read",
       [&](const std::string& at) {
         // The link is followed and its target handled as a file, so the failure shows up at the
         // read, with the text for a folder.
         ASSERT_TRUE(std::filesystem::create_directories(tmp / "outside-dir"));
         ASSERT_EQ(::symlink((tmp / "outside-dir").c_str(), at.c_str()), 0);
       },
       "read " + game("WTF/link") + ": Is a directory"},
      {"a dangling link fails the status query",
       [&](const std::string& at) { ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), at.c_str()), 0); },
       "stat " + game("WTF/link") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(game());
    std::filesystem::remove_all(repo());
    writeFile(game("WTF/a.txt"), "a");
    c.make(game("WTF/link"));
    auto total = run();
    if (c.wantError.empty()) {
      ASSERT_TRUE(total) << total.error().text;
      EXPECT_EQ(readWholeFile(repo("WTF/link")), "target content");
      EXPECT_TRUE(S_ISREG(statOf(repo("WTF/link")).st_mode));
    } else {
      ASSERT_FALSE(total);
      EXPECT_EQ(total.error().text, c.wantError);
    }
  }

  // WTF itself a link to a folder: never descended into, every run fails.
  std::filesystem::remove_all(game());
  // Running twice shows the failure persists across runs.
  writeFile(tmp / "real-wtf/Config.wtf", "x");
  ASSERT_TRUE(std::filesystem::create_directories(game()));
  ASSERT_EQ(::symlink((tmp / "real-wtf").c_str(), game("WTF").c_str()), 0);
  EXPECT_FALSE(run());
  EXPECT_FALSE(run());
}

TEST_F(MirrorTest, UnreadableFileOrFolderFailsNamingThePathAndNextRunRecovers) {
  if (root()) GTEST_SKIP() << "permissions do not apply to root";
  writeFile(game("WTF/a.txt"), "a");
  writeFile(game("WTF/b/secret.txt"), "b");
  writeFile(game("WTF/c.txt"), "c");

  // With mode 0 the file cannot be opened, and the whole run fails with that file's path in the
  // message.
  ASSERT_EQ(::chmod(game("WTF/b/secret.txt").c_str(), 0), 0);
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "open " + game("WTF/b/secret.txt") + ": Permission denied");
  EXPECT_EQ(readWholeFile(repo("WTF/a.txt")), "a");  // copied before the failure, kept
  ASSERT_EQ(::chmod(game("WTF/b/secret.txt").c_str(), 0644), 0);

  // With the folder at mode 0, the failure moves to opening the folder itself while listing it.
  ASSERT_EQ(::chmod(game("WTF/b").c_str(), 0), 0);
  failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "open " + game("WTF/b") + ": Permission denied");
  ASSERT_EQ(::chmod(game("WTF/b").c_str(), 0755), 0);

  // Once the modes are restored, the failed runs leave nothing behind, and all three files are
  // mirrored.
  auto total = run();
  ASSERT_TRUE(total) << total.error().text;
  EXPECT_EQ(*total, 3u);
  EXPECT_EQ(readWholeFile(repo("WTF/b/secret.txt")), "b");
}

TEST_F(MirrorTest, MissingFilesAndFolders) {
  // A file gone between listing and copy.
  auto vanished = copyIfChanged(game("WTF/gone.lua"), repo("WTF/gone.lua"));
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().text, "stat " + game("WTF/gone.lua") + ": No such file or directory");

  // Nothing to copy and no repository folder yet: the prune cannot start.
  writeFile(game("WTF/only.bak"), "ignored");
  // The only file is ignored, so nothing creates repo(), and the lstat of it fails.
  auto total = run();
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().text, "lstat " + repo() + ": No such file or directory");
}

TEST_F(MirrorTest, FullDiskFailsNamingThePathAndNextRunRecovers) {
  writeFile(game("WTF/small.lua"), "small");
  writeFile(game("WTF/big.lua"), std::string(256 * 1024, 'x'));
  // runWithFileLimit runs the lambda under a 64 KiB file-size limit and returns its string. The
  // 256 KiB file cannot be written, so the write fails with the file-too-large text naming the
  // target.
  std::string out = testing::runWithFileLimit(64 * 1024, [&] {
    auto total = run();
    return total ? std::string("ok") : total.error().text;
  });
  EXPECT_EQ(out, "write " + repo("WTF/big.lua") + ": File too large");

  // Without the limit, the next run copies all 262144 bytes.
  auto total = run();
  ASSERT_TRUE(total) << total.error().text;
  EXPECT_EQ(readWholeFile(repo("WTF/big.lua")).size(), 256u * 1024);
}

TEST_F(MirrorTest, AFileReplacedByAFolderAndBack) {
  writeFile(game("Interface/AddOns/A/Libs"), "a file");
  ASSERT_TRUE(run());
  std::filesystem::remove(game("Interface/AddOns/A/Libs"));
  writeFile(game("Interface/AddOns/A/Libs/Lib.lua"), "now a folder");
  mirrorChanges changes;
  auto total = run(&changes);
  ASSERT_TRUE(total) << total.error().text;
  EXPECT_EQ(readWholeFile(repo("Interface/AddOns/A/Libs/Lib.lua")), "now a folder");
  // Replacing a file with a folder records the old file as removed.
  EXPECT_EQ(changes.Removed, std::vector<std::string>{"Interface/AddOns/A/Libs"});

  std::filesystem::remove_all(game("Interface/AddOns/A/Libs"));
  writeFile(game("Interface/AddOns/A/Libs"), "a file again");
  changes = {};
  total = run(&changes);
  ASSERT_TRUE(total) << total.error().text;
  EXPECT_EQ(readWholeFile(repo("Interface/AddOns/A/Libs")), "a file again");
  // The reverse replacement records the file that was inside the folder, not the folder.
  EXPECT_EQ(changes.Removed, std::vector<std::string>{"Interface/AddOns/A/Libs/Lib.lua"});
}

}  // namespace
}  // namespace oakhoard
