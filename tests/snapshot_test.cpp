/*
 * Exercises takeSnapshot and commitRepo end to end: the configured game folder is mirrored into
 * the snapshot repository, and a run commits only when tracked content changed, reporting a short
 * ID and counts of total, changed and removed paths. Results are checked through the git command
 * line, so every repository must pass fsck and show a clean status. The cases cover ignore rules,
 * nested repositories, a file and a folder swapping places, git-directory look-alikes, commit time
 * zones, concurrent runs, and recovery after a failed mirror or a full disk while writing objects
 * or the index.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "snapshot.h"
#include "snapshot_support.h"
#include "test_support.h"

namespace oakhoard {
namespace {

using ::oakhoard::testing::readWholeFile;
using ::oakhoard::testing::runCommand;
using ::oakhoard::testing::writeFile;

// Registers GitEnvironment for the whole program, so libgit2 is started before the first test and
// released after the last.
[[maybe_unused]] ::testing::Environment* const gitEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::GitEnvironment);

class SnapshotTest : public testing::HomeTest {
 protected:
  // Each test gets a fresh home from HomeTest, with its game folder saved as the configured
  // folder. repo holds the repository path that snapshots use.
  void SetUp() override {
    HomeTest::SetUp();
    ASSERT_TRUE(saveFolder(game()));
    auto path = repoPath();
    ASSERT_TRUE(path);
    repo = *path;
  }

  // With no argument this gives the game folder itself; otherwise it gives a path inside it.
  std::string game(const std::string& rel = "") const { return rel.empty() ? dir / "game" : dir / ("game/" + rel); }

  // A failed snapshot is recorded as a test failure and a zeroed result is returned, so the
  // remaining checks still run.
  snapshotResult snap() {
    auto result = takeSnapshot();
    EXPECT_TRUE(result) << result.error().text;
    return result ? *result : snapshotResult{};
  }

  // Runs git in the repository; fails the test when git does.
  std::string git(const std::string& args) {
    // Redirecting stderr folds git's own error text into the output shown when the status is
    // nonzero.
    auto r = runCommand("git -C '" + repo + "' " + args + " 2>&1");
    EXPECT_EQ(r.status, 0) << "git " << args << ": " << r.out;
    return r.out;
  }

  std::string repo;
};

// The home holds a git configuration that sets another default branch and a global ignore for
// *.lua, plus an ignore file for *.toc under the config folder. The snapshot must disregard all of
// them, so HEAD is on master and the .lua and .toc files are committed.
TEST_F(SnapshotTest, FirstSnapshotThenNoChangeThroughTheGitCli) {
  // A user configuration that must not reach our repository.
  writeFile(dir / ".gitconfig",
            "[init]\n\tdefaultBranch = main\n[core]\n\texcludesFile = " + dir / "global-ignore" + "\n");
  writeFile(dir / "global-ignore", "*.lua\n");
  writeFile(dir / "config/git/ignore", "*.toc\n");

  writeFile(game("WTF/Config.wtf"), "SET a \"1\"\n");
  writeFile(game("WTF/Account/A/SavedVariables/Addon.lua"), "Addon_DB = {}\n");
  writeFile(game("Interface/AddOns/Addon/Addon.toc"), "## Interface: 100000\n");
  writeFile(game("Interface/AddOns/Addon/Addon.lua"), "print('hi')\n");

  snapshotResult first = snap();
  // The short ID is seven lowercase hex digits and matches git's own seven-digit abbreviation of
  // HEAD.
  EXPECT_TRUE(std::regex_match(first.ShortID, std::regex("[0-9a-f]{7}"))) << first.ShortID;
  EXPECT_EQ(first.Total, 4u);
  EXPECT_EQ(first.Changed, 4u);
  EXPECT_EQ(first.Removed, 0u);

  git("fsck --strict");
  EXPECT_EQ(git("symbolic-ref HEAD"), "refs/heads/master\n");
  EXPECT_EQ(git("rev-parse --short=7 HEAD"), first.ShortID + "\n");
  EXPECT_EQ(git("ls-tree -r --name-only HEAD"),
            "Interface/AddOns/Addon/Addon.lua\nInterface/AddOns/Addon/Addon.toc\n"
            "WTF/Account/A/SavedVariables/Addon.lua\nWTF/Config.wtf\n");
  EXPECT_EQ(git("log --format=%P"), "\n");  // no parent
  // Author and committer are fixed, not taken from any user configuration.
  EXPECT_EQ(git("log --format='%an|%ae|%cn|%ce'"), "Oakhoard|oakhoard@localhost|Oakhoard|oakhoard@localhost\n");
  EXPECT_EQ(git("status --porcelain --untracked-files=all"), "");

  // With nothing changed no commit is made: ShortID is empty, Total still counts four files, and
  // HEAD keeps a single commit.
  snapshotResult second = snap();
  EXPECT_EQ(second.ShortID, "");
  EXPECT_EQ(second.Total, 4u);
  EXPECT_EQ(second.Changed, 0u);
  EXPECT_EQ(second.Removed, 0u);
  EXPECT_EQ(git("rev-list --count HEAD"), "1\n");
}

// After the first run, one edited and one new file give Changed 2 and Total 4 (a, b, new, x).
// Deleting b.lua and the whole Interface folder then gives Changed 2, both of them removals, and
// leaves Total at 2.
TEST_F(SnapshotTest, CountsAddedChangedAndDeletedPaths) {
  writeFile(game("WTF/a.lua"), "a");
  writeFile(game("WTF/b.lua"), "b");
  writeFile(game("Interface/AddOns/X/x.lua"), "x");
  snapshotResult first = snap();
  ASSERT_FALSE(first.ShortID.empty());

  writeFile(game("WTF/a.lua"), "a changed");
  writeFile(game("WTF/new.lua"), "new");
  snapshotResult changed = snap();
  EXPECT_FALSE(changed.ShortID.empty());
  EXPECT_EQ(changed.Changed, 2u);
  EXPECT_EQ(changed.Removed, 0u);
  EXPECT_EQ(changed.Total, 4u);
  // The new commit's parent is the previous HEAD, so history stays linear.
  EXPECT_EQ(git("log -1 --format=%P"), git("rev-parse HEAD~1"));

  std::filesystem::remove(game("WTF/b.lua"));
  std::filesystem::remove_all(game("Interface"));
  snapshotResult removed = snap();
  EXPECT_FALSE(removed.ShortID.empty());
  EXPECT_EQ(removed.Changed, 2u);
  EXPECT_EQ(removed.Removed, 2u);
  EXPECT_EQ(removed.Total, 2u);

  // Only an ignored file changed: nothing to commit.
  writeFile(game("WTF/a.lua.bak"), "backup");
  // The .bak file is ignored, so nothing is committed and Changed stays 0.
  snapshotResult ignoredOnly = snap();
  EXPECT_EQ(ignoredOnly.ShortID, "");
  EXPECT_EQ(ignoredOnly.Changed, 0u);

  git("fsck --strict");
  EXPECT_EQ(git("ls-tree -r --name-only HEAD"), "WTF/a.lua\nWTF/new.lua\n");
  EXPECT_EQ(git("status --porcelain --untracked-files=all"), "");
}

// A file named Libs is replaced by a folder of that name. One commit must drop the file and add
// Libs/Lib.lua, counted as 2 changed with 1 removed.
TEST_F(SnapshotTest, AFileAndAFolderTradePlaces) {
  writeFile(game("Interface/AddOns/A/Libs"), "a file");
  writeFile(game("Interface/AddOns/A/A.lua"), "a");
  ASSERT_FALSE(snap().ShortID.empty());
  std::filesystem::remove(game("Interface/AddOns/A/Libs"));
  writeFile(game("Interface/AddOns/A/Libs/Lib.lua"), "now a folder");
  snapshotResult r = snap();
  EXPECT_FALSE(r.ShortID.empty());
  EXPECT_EQ(r.Changed, 2u);
  EXPECT_EQ(r.Removed, 1u);
  git("fsck --strict");
  EXPECT_EQ(git("ls-tree -r --name-only HEAD"), "Interface/AddOns/A/A.lua\nInterface/AddOns/A/Libs/Lib.lua\n");
  EXPECT_EQ(git("status --porcelain --untracked-files=all"), "");
}

// All ten files are mirrored (Total 10), including nested .git contents, look-alikes and ignored
// files, and secret.txt is copied into the work tree. Only four are committed: the add-on's own
// .gitignore applies inside its folder, and no path with a git-directory component enters the
// tree, whether it is a folder, a file or differently cased.
TEST_F(SnapshotTest, NestedRepositoriesAndIgnoreFilesInsideAddOns) {
  writeFile(game("Interface/AddOns/Cloned/Cloned.lua"), "code");
  writeFile(game("Interface/AddOns/Cloned/.git/HEAD"), "ref: refs/heads/main\n");
  writeFile(game("Interface/AddOns/Cloned/.git/config"), "[core]\n");
  writeFile(game("Interface/AddOns/Cloned/.gitignore"), "secret.txt\nbuild/\n");
  writeFile(game("Interface/AddOns/Cloned/secret.txt"), "mirrored, never committed");
  writeFile(game("Interface/AddOns/Cloned/build/out.lua"), "ignored folder");
  writeFile(game("Interface/AddOns/Other/.GIT/config"), "a look-alike");
  writeFile(game("Interface/AddOns/Other/Other.lua"), "other");
  writeFile(game("Interface/AddOns/Third/.git"), "gitdir: elsewhere\n");
  writeFile(game("Interface/AddOns/Third/Third.lua"), "third");

  snapshotResult first = snap();
  EXPECT_EQ(first.Total, 10u);
  EXPECT_EQ(first.Changed, 4u);
  EXPECT_EQ(readWholeFile(repo + "/Interface/AddOns/Cloned/secret.txt"), "mirrored, never committed");
  git("fsck --strict");
  EXPECT_EQ(git("ls-tree -r --name-only HEAD"),
            "Interface/AddOns/Cloned/.gitignore\nInterface/AddOns/Cloned/Cloned.lua\n"
            "Interface/AddOns/Other/Other.lua\nInterface/AddOns/Third/Third.lua\n");
  // Mode 160000 marks a gitlink in ls-tree output. Its absence shows that nested repositories are
  // not recorded as submodules.
  EXPECT_EQ(git("ls-tree -r HEAD").find("160000"), std::string::npos);  // no submodule links

  // A changed ignore file can bring an untracked file in.
  writeFile(game("Interface/AddOns/Cloned/.gitignore"), "build/\n");
  // Dropping secret.txt from the add-on's ignore file brings it in: the edited .gitignore and the
  // newly tracked secret.txt make Changed 2.
  snapshotResult second = snap();
  EXPECT_EQ(second.Changed, 2u);
  EXPECT_NE(git("ls-tree -r --name-only HEAD").find("Cloned/secret.txt"), std::string::npos);
}

// Names that may stand for a git directory are flagged: any letter case, trailing dots and spaces,
// a DOS short name, or an invisible joiner inside the name. Names that only start with .git, or
// lack the dot, pass.
TEST(StagingNames, GitDirLookAlikes) {
  struct Case {
    const char* rel;
    bool want;
  };
  const Case cases[] = {
      {"Interface/AddOns/A/.git/config", true},
      {"Interface/AddOns/A/.GIT/config", true},
      {"Interface/AddOns/A/.Git", true},
      {"Interface/AddOns/A/.git. /x", true},
      {"Interface/AddOns/A/GIT~1/x", true},
      {"Interface/AddOns/A/.g\xe2\x80\x8cit/x", true},  // zero-width non-joiner
      {"Interface/AddOns/A/.gitignore", false},
      {"Interface/AddOns/A/.gitx/y", false},
      {"Interface/AddOns/A/git/y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(hasGitDirComponent(c.rel), c.want);
  }
}

TEST_F(SnapshotTest, CommitMessageTimeAndZone) {
  // EnvGuard restores TZ afterwards, and tzset makes the C library reread it. In POSIX form
  // "XST-5:30" lies five and a half hours east of UTC, so mktime reads the fields as that local
  // time and the commit must show +0530.
  testing::EnvGuard tz;
  tz.set("TZ", "XST-5:30");
  ::tzset();
  struct tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 7;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 3;
  when.tm_isdst = -1;
  commitOptions options;
  // Fixing Now gives author and committer the same given instant.
  options.Now = std::mktime(&when);
  writeFile(repo + "/WTF/a.lua", "a");
  auto result = commitRepo(repo, options);
  ASSERT_TRUE(result) << result.error().text;

  EXPECT_EQ(git("log -1 --format='%ai|%ci'"), "2026-01-07 09:05:03 +0530|2026-01-07 09:05:03 +0530\n");
  std::string object = git("cat-file commit HEAD");
  // The message is "snapshot " followed by the local time with no trailing newline, and the commit
  // carries no signature.
  EXPECT_TRUE(object.ends_with("\n\nsnapshot 2026-01-07 09:05:03")) << object;  // no line break after it
  EXPECT_EQ(object.find("gpgsig"), std::string::npos);
  // Calling tzset again after restoring UTC keeps the odd zone out of later tests in this process.
  tz.set("TZ", "UTC");
  ::tzset();
}

// Two runs at the same moment must serialise: exactly one of them commits, both count the one
// file, and HEAD holds a single commit.
TEST_F(SnapshotTest, TwoSnapshotsAtOnceCommitOnce) {
  writeFile(game("WTF/a.lua"), "a");
  snapshotResult results[2];
  std::thread t1([&] { results[0] = snap(); });
  std::thread t2([&] { results[1] = snap(); });
  t1.join();
  t2.join();
  EXPECT_NE(results[0].ShortID.empty(), results[1].ShortID.empty());
  EXPECT_EQ(results[0].Total, 1u);
  EXPECT_EQ(results[1].Total, 1u);
  EXPECT_EQ(git("rev-list --count HEAD"), "1\n");
}

// With an empty folder setting the snapshot fails before the repository is created.
TEST_F(SnapshotTest, NoFolderConfigured) {
  ASSERT_TRUE(saveFolder(""));
  auto result = takeSnapshot();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "no WoW folder configured: no WoW folder configured");
  EXPECT_FALSE(std::filesystem::exists(repo));
}

TEST_F(SnapshotTest, AFailedRunIsCaughtUpByTheNext) {
  // Mode 0 does not stop root from reading, so the mirror could not be made to fail.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
  writeFile(game("WTF/a.lua"), "a");
  writeFile(game("WTF/z.lua"), "z");
  ASSERT_FALSE(snap().ShortID.empty());

  // The mirror copies a.lua, then fails on z.lua: nothing is committed.
  writeFile(game("WTF/a.lua"), "a changed");
  writeFile(game("WTF/z.lua"), "z changed");
  // An unreadable z.lua makes the mirror fail after a.lua has already been copied.
  ASSERT_EQ(::chmod(game("WTF/z.lua").c_str(), 0), 0);
  auto failed = takeSnapshot();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "mirror: open " + game("WTF/z.lua") + ": Permission denied");

  // The next run finds a.lua up to date in the work tree, yet commits it.
  ASSERT_EQ(::chmod(game("WTF/z.lua").c_str(), 0644), 0);
  // a.lua's work-tree copy already matches the game folder but was never committed. The next run
  // must still commit it, so Changed counts both a.lua and z.lua.
  snapshotResult next = snap();
  EXPECT_FALSE(next.ShortID.empty());
  EXPECT_EQ(next.Changed, 2u);
  EXPECT_EQ(git("show HEAD:WTF/a.lua"), "a changed");
  EXPECT_EQ(git("status --porcelain --untracked-files=all"), "");
}

TEST_F(SnapshotTest, FullDiskWhileCommittingFailsAndNextRunRecovers) {
  // Content that does not shrink, so its object is a little larger than the file: the
  // copy fits under the limit, the object does not.
  std::string noise(200 * 1024, '\0');
  // A linear congruential step fills the buffer with pseudo-random bytes taken from its top eight
  // bits, so compression cannot make the object smaller than the file.
  std::uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  writeFile(game("Interface/AddOns/A/texture.blp"), noise);
  writeFile(game("WTF/a.lua"), "a");
  // The limit of the file size plus one lets the copy of the file through, but stops the larger
  // compressed object. The child returns either "ok" or the error text.
  std::string out = testing::runWithFileLimit(noise.size() + 1, [&] {
    auto result = takeSnapshot();
    return result ? std::string("ok") : result.error().text;
  });
  // The error names the stage, the file being added and libgit2's temporary object path under
  // .git/objects.
  EXPECT_TRUE(out.starts_with("commit: add Interface/AddOns/A/texture.blp: write " + repo + "/.git/objects/tmp_obj_"))
      << out;
  EXPECT_TRUE(out.ends_with(": File too large")) << out;

  // A run without the limit then commits both files, and fsck still passes.
  snapshotResult next = snap();
  EXPECT_FALSE(next.ShortID.empty());
  EXPECT_EQ(next.Changed, 2u);
  git("fsck --strict");
  EXPECT_EQ(git("show HEAD:Interface/AddOns/A/texture.blp").size(), noise.size());
}

TEST_F(SnapshotTest, FullDiskWhileWritingTheIndexFailsAndNextRunRecovers) {
  // Many small files: every copy and object fits under the limit, the index does not.
  for (int i = 0; i < 400; ++i)
    writeFile(game(fmt::format("Interface/AddOns/Addon/a-rather-long-folder-name/file-{:04}.lua", i)),
              fmt::format("-- {}", i));
  // With 400 entries this long, the index outgrows 16 KiB while each copy and each object stays
  // far below it.
  std::string out = testing::runWithFileLimit(16 * 1024, [&] {
    auto result = takeSnapshot();
    return result ? std::string("ok") : result.error().text;
  });
  EXPECT_EQ(out, "commit: write index: File too large");

  // The next run tracks all 400 files and leaves the status clean.
  snapshotResult next = snap();
  EXPECT_EQ(next.Total, 400u);
  git("fsck --strict");
  EXPECT_EQ(git("ls-files | wc -l"), "400\n");
  EXPECT_EQ(git("status --porcelain --untracked-files=all"), "");
}

}  // namespace
}  // namespace oakhoard
