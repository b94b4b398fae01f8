/*
 * Tests the login-autostart code for both mechanisms: the launchd launch agent, whose property
 * list is registered through launchctl, and the XDG desktop entry. It also tests the shared steps
 * that resolve the executable and refuse temporary builds. Tests compare the written files byte
 * for byte and read the recorded launchctl calls through calls(). Some tests run external programs
 * (python3, gio, a copy of this test binary) to check that what was written is read back as
 * intended.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "autostart.h"
#include "autostart_launchd.h"
#include "autostart_xdg.h"
#include "test_support.h"

namespace oakhoard {
namespace {

namespace fs = std::filesystem;
using testing::readWholeFile;
using testing::runCommand;
using testing::writeFile;

// lstat reports a link itself rather than its target, and the mask keeps the permission and set-id
// bits, so a result compares directly with 0755.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Uses lstat, so a dangling link still counts as existing.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns the path unchanged when it cannot be resolved, for instance when it does not exist.
std::string realPath(const std::string& path) {
  std::error_code ec;
  auto p = fs::canonical(path, ec);
  return ec ? path : p.string();
}

void writeExecutable(const std::string& path, const std::string& text) {
  writeFile(path, text);
  // An ASSERT in a void helper returns only from the helper; the test goes on after a failure
  // here.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// The property list that launchd reads, written out in full: line 9 holds `program`.
std::string plistWith(const std::string& program) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>app.oakhoard</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" + program + "</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "</dict>\n"
         "</plist>\n";
}

TEST(LaunchAgentPlist, Bytes) {
  struct Case {
    const char* name;
    std::string path;
    std::string line9;
  };
  // Only &, < and > are replaced, each by its entity, and text that is already escaped is escaped
  // again: "&amp;" becomes "&amp;amp;".
  const Case cases[] = {
      {"a plain path", "/Applications/Oakhoard.app/Contents/MacOS/oakhoard",
       "/Applications/Oakhoard.app/Contents/MacOS/oakhoard"},
      {"ampersand", "/Apps/Salt & Pepper/oak", "/Apps/Salt &amp; Pepper/oak"},
      {"angle brackets", "/Apps/<beta>/oak", "/Apps/&lt;beta&gt;/oak"},
      {"an existing entity is escaped once more", "/Apps/a&amp;b&lt;/oak", "/Apps/a&amp;amp;b&amp;lt;/oak"},
      {"quotes, apostrophes and non-ASCII stay as they are", "/Users/jörg/\"Oak\" 'hoard'/oak",
       "/Users/jörg/\"Oak\" 'hoard'/oak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launchAgentPlist(c.path), plistWith(c.line9));
  }
}

TEST(LaunchAgent, PathsAndDomain) {
  testing::EnvGuard env;
  env.set("HOME", "/Users/anna");
  EXPECT_EQ(launchAgentPath().value_or(""), "/Users/anna/Library/LaunchAgents/app.oakhoard.plist");
  EXPECT_EQ(guiDomain(), "gui/" + std::to_string(::getuid()));
  // An empty HOME is refused just like an unset one.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "HOME empty" : "HOME unset");
    if (empty)
      env.set("HOME", "");
    else
      env.unset("HOME");
    auto path = launchAgentPath();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text, "$HOME is not defined");
  }
}

// HOME, XDG_CONFIG_HOME and TMPDIR inside a temporary folder; an executable outside
// both the build tree and TMPDIR; and a fake `launchctl` first on PATH that records
// each call's arguments, and where its standard streams pointed, before it exits with
// the status given to installLaunchctl.
class AutostartTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // TMPDIR is a subfolder of the fixture's folder, so exe(), which lies outside it, is not taken
    // for a temporary build.
    ASSERT_EQ(::mkdir(tmp().c_str(), 0755), 0);
    env.set("TMPDIR", tmp());
    writeExecutable(exe(), "#!/bin/sh\n");
    const char* path = std::getenv("PATH");
    env.set("PATH", fakeBin() + ":" + (path ? path : "/usr/bin:/bin"));
    // Each test starts with a launchctl that succeeds; tests call installLaunchctl again to change
    // its exit status.
    installLaunchctl(0);
  }

  // /proc/$$/fd shows where the tool's standard input, output and error point, which exists on
  // Linux only, hence the guarded check later. The noise lines are output the caller must discard.
  // calls gets one line per run, while streams is overwritten each time.
  void installLaunchctl(int exitCode) {
    // The short sleep makes a caller that does not wait for the tool miss the record.
    writeExecutable(fakeBin() + "/launchctl",
                    "#!/bin/sh\n"
                    "sleep 0.1\n"
                    "streams=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done)\n"
                    "printf '%s\\n' \"$streams\" > '" + dir / "streams" + "'\n"
                    "echo noise; echo noise >&2\n"
                    "printf '%s\\n' \"$*\" >> '" + dir / "calls" + "'\n"
                    "exit " + std::to_string(exitCode) + "\n");
  }

  // Empty when launchctl was never run.
  std::string calls() const { return exists(dir / "calls") ? readWholeFile(dir / "calls") : ""; }
  std::string tmp() const { return dir / "tmp"; }
  std::string fakeBin() const { return dir / "fakebin"; }
  std::string exe() const { return dir / "Applications/Oakhoard.app/Contents/MacOS/oakhoard"; }
  std::string agents() const { return dir / "Library/LaunchAgents"; }
  std::string plist() const { return agents() + "/app.oakhoard.plist"; }
  std::string desktopFile() const { return dir / "config/autostart/app.oakhoard.desktop"; }
};

TEST_F(AutostartTest, EnableTwiceThenDisableTwice) {
  const std::string domain = guiDomain();
  const std::string bootstrap = "bootstrap " + domain + " " + plist() + "\n";
  const std::string bootout = "bootout " + domain + "/app.oakhoard\n";

  // value_or(true) makes an error fail this expectation instead of passing for "disabled".
  ASSERT_FALSE(launchd::autostartEnabled().value_or(true));
  auto enabled = launchd::enableAutostart(exe());
  ASSERT_TRUE(enabled) << enabled.error().text;
  EXPECT_EQ(calls(), bootstrap);
  EXPECT_EQ(readWholeFile(plist()), plistWith(exe()));
  EXPECT_EQ(modeOf(agents()), 0755u);
  EXPECT_EQ(modeOf(plist()), 0644u);
  EXPECT_TRUE(launchd::autostartEnabled().value_or(false));
#ifdef __linux__
  // All three of launchctl's streams pointed at /dev/null.
  EXPECT_EQ(readWholeFile(dir / "streams"), "/dev/null\n/dev/null\n/dev/null\n");
#endif

  // A second bootstrap of a loaded agent fails in launchd; that changes nothing.
  installLaunchctl(1);
  ASSERT_TRUE(launchd::enableAutostart(exe()));
  // enable still succeeds although launchctl exited 1, and the file is the same.
  EXPECT_EQ(calls(), bootstrap + bootstrap);
  EXPECT_EQ(readWholeFile(plist()), plistWith(exe()));

  installLaunchctl(0);
  ASSERT_TRUE(launchd::disableAutostart());
  EXPECT_EQ(calls(), bootstrap + bootstrap + bootout);
  EXPECT_FALSE(exists(plist()));
  EXPECT_FALSE(launchd::autostartEnabled().value_or(true));

  // Not enabled: the failed bootout and the missing file are both fine.
  installLaunchctl(1);
  ASSERT_TRUE(launchd::disableAutostart());
  EXPECT_EQ(calls(), bootstrap + bootstrap + bootout + bootout);
}

TEST_F(AutostartTest, WorksWithoutLaunchctl) {
  // A PATH folder that does not exist, so no launchctl can be found; the file work must succeed
  // without it.
  env.set("PATH", dir / "empty");
  ASSERT_TRUE(launchd::enableAutostart(exe()));
  EXPECT_EQ(readWholeFile(plist()), plistWith(exe()));
  ASSERT_TRUE(launchd::disableAutostart());
  EXPECT_FALSE(exists(plist()));
}

TEST_F(AutostartTest, PlistReadBackByPlistlib) {
  const std::string odd = dir / "Apps/Salt & <Pepper> &amp; \"Jörg's\"/oakhoard";
  writeExecutable(odd, "#!/bin/sh\n");
  ASSERT_TRUE(launchd::enableAutostart(odd));
  // Python's plistlib parses the written file. The keys, label, argument count, program path and
  // RunAtLoad must all match, so the escaping of odd is undone exactly. This needs python3 on
  // PATH.
  auto read = runCommand(
      "python3 -c 'import plistlib, sys\n"
      "d = plistlib.load(open(sys.argv[1], \"rb\"))\n"
      "o = sys.stdout.buffer\n"
      "o.write(repr(sorted(d)).encode() + b\"\\n\")\n"
      "o.write(d[\"Label\"].encode() + b\"\\n\")\n"
      "o.write(repr(len(d[\"ProgramArguments\"])).encode() + b\"\\n\")\n"
      "o.write(d[\"ProgramArguments\"][0].encode() + b\"\\n\")\n"
      "o.write(repr(d[\"RunAtLoad\"]).encode() + b\"\\n\")' " +
      plist());
  ASSERT_EQ(read.status, 0);
  EXPECT_EQ(read.out, "['Label', 'ProgramArguments', 'RunAtLoad']\napp.oakhoard\n1\n" + odd + "\nTrue\n");
}

TEST_F(AutostartTest, SymbolicLinkRegisteredUnderItsTarget) {
  const std::string link = dir / "bin/oakhoard";
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(exe().c_str(), link.c_str()), 0);
  // A link resolves to its target, and the target is what gets registered.
  EXPECT_EQ(autostartTarget(link).value_or(""), exe());
  ASSERT_TRUE(launchd::enableAutostart(link));
  EXPECT_EQ(readWholeFile(plist()), plistWith(exe()));
}

TEST_F(AutostartTest, TemporaryBuildsAreRefused) {
  // TMPDIR reached through a link, and the executable through another one.
  const std::string tmpLink = dir / "tmp-link";
  ASSERT_EQ(::symlink(tmp().c_str(), tmpLink.c_str()), 0);
  const std::string inTmp = tmp() + "/go-away/oakhoard";
  writeExecutable(inTmp, "#!/bin/sh\n");
  const std::string linkIntoTmp = dir / "oakhoard-link";
  ASSERT_EQ(::symlink(inTmp.c_str(), linkIntoTmp.c_str()), 0);

  struct Case {
    const char* name;
    std::string tmpdir;
    std::optional<std::string> executable;
  };
  // Each case must fail in autostartTarget and in both enableAutostart versions with the
  // temporary-build message.
  const Case cases[] = {
      {"under TMPDIR", tmp(), inTmp},
      {"under a TMPDIR given as a link", tmpLink, inTmp},
      {"a link whose target is under TMPDIR", tmp(), linkIntoTmp},
      // This test program itself lives in the build tree.
      {"the running executable, inside its build tree", tmp(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("TMPDIR", c.tmpdir);
    auto target = autostartTarget(c.executable);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().text,
              "autostart: running from a temporary build \u2014 install the binary to a permanent location first");
    auto launchdResult = launchd::enableAutostart(c.executable);
    ASSERT_FALSE(launchdResult);
    EXPECT_EQ(launchdResult.error().text, tempBinaryMessage);
    auto xdgResult = xdg::enableAutostart(c.executable);
    ASSERT_FALSE(xdgResult);
    EXPECT_EQ(xdgResult.error().text, tempBinaryMessage);
  }
  // The refusals leave no file or folder behind and never run launchctl.
  EXPECT_FALSE(exists(dir / "Library"));
  EXPECT_FALSE(exists(dir / "config/autostart"));
  EXPECT_EQ(calls(), "");
}

TEST_F(AutostartTest, IsTempBinary) {
  const std::string t = tmp();
  struct Case {
    const char* name;
    std::string tmpdir;
    std::string path;
    bool want;
  };
  // Whole path components are compared after resolving: "..oak" is an ordinary name inside, ".."
  // leaves, and "tmp-other" merely shares a prefix with "tmp". Anything below
  // OAKHOARD_TEST_BUILD_TREE counts as temporary, just as below TMPDIR.
  const Case cases[] = {
      {"the temporary folder itself", t, t, true},
      {"deep below it", t, t + "/a/b/oakhoard", true},
      {"a name beginning with two dots is still inside", t, t + "/..oak/x", true},
      {"dot-dot leaves it", t, t + "/../Applications/oakhoard", false},
      {"a sibling sharing the prefix", t, t + "-other/oakhoard", false},
      {"an unresolvable TMPDIR counts as none", dir / "missing", dir / "missing/x", false},
      {"a relative path cannot be compared", t, "tmp/x", false},
      {"the build tree", t, std::string(OAKHOARD_TEST_BUILD_TREE) + "/client/app/oakhoard", true},
      {"beside the build tree", t, std::string(OAKHOARD_TEST_BUILD_TREE) + "-other/oakhoard", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(isTempBinary(c.path), c.want);
  }
  // An empty TMPDIR means /tmp.
  env.set("TMPDIR", "");
  // /tmp is resolved first because it may itself be a link.
  EXPECT_TRUE(isTempBinary(realPath("/tmp") + "/x"));
}

TEST_F(AutostartTest, TargetPaths) {
  EXPECT_EQ(autostartTarget("").error().text, "cannot find executable path");
  // A relative path is taken against the start folder, which here is TMPDIR.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // With TMPDIR set to the start folder, refusing a relative path shows that it was made absolute
  // against that folder.
  env.set("TMPDIR", cwd);
  EXPECT_EQ(autostartTarget("./no-such-oakhoard").error().text, tempBinaryMessage);
  env.set("TMPDIR", tmp());
  // A missing file cannot be resolved and is taken as it stands.
  EXPECT_EQ(autostartTarget(dir / "gone/oakhoard").value_or(""), dir / "gone/oakhoard");
}

TEST_F(AutostartTest, FolderAtPlistPathCountsAsEnabled) {
  ASSERT_EQ(::mkdir((dir / "Library").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(agents().c_str(), 0755), 0);
  // A folder where the plist belongs.
  ASSERT_EQ(::mkdir(plist().c_str(), 0755), 0);
  EXPECT_TRUE(launchd::autostartEnabled().value_or(false));
  // disableAutostart also removes a folder at that path.
  ASSERT_TRUE(launchd::disableAutostart());
  EXPECT_FALSE(exists(plist()));
}

TEST_F(AutostartTest, HomeUnset) {
  env.unset("HOME");
  auto enabled = launchd::autostartEnabled();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().text, "$HOME is not defined");
  EXPECT_EQ(launchd::enableAutostart(exe()).error().text, "$HOME is not defined");
  EXPECT_EQ(launchd::disableAutostart().error().text, "$HOME is not defined");
  // Without HOME, launchctl is never run.
  EXPECT_EQ(calls(), "");
}

TEST_F(AutostartTest, FileSystemFailuresReachTheCaller) {
  // A file where the Library folder belongs.
  writeFile(dir / "Library", "");
  auto made = launchd::enableAutostart(exe());
  ASSERT_FALSE(made);
  // Creating LaunchAgents below a plain file fails with ENOTDIR, and nothing is run.
  EXPECT_TRUE(hasErrno(made.error(), ENOTDIR)) << made.error().text;
  EXPECT_EQ(calls(), "");
  ASSERT_EQ(::unlink((dir / "Library").c_str()), 0);

  // A LaunchAgents folder that cannot be written: neither a new file nor a deletion.
  ASSERT_TRUE(launchd::enableAutostart(exe()));
  // With LaunchAgents read-only, the second enable cannot replace the plist and disable cannot
  // remove it, so autostart stays enabled.
  ASSERT_EQ(::chmod(agents().c_str(), 0555), 0);
  auto written = launchd::enableAutostart(exe());
  ASSERT_FALSE(written);
  EXPECT_TRUE(hasErrno(written.error(), EACCES)) << written.error().text;
  auto removed = launchd::disableAutostart();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text, "remove " + plist() + ": Permission denied");
  EXPECT_TRUE(launchd::autostartEnabled().value_or(false));
  // Write permission is given back so that the folder can be removed after the test.
  ASSERT_EQ(::chmod(agents().c_str(), 0755), 0);
}

TEST(DesktopEntry, ExecValues) {
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"a plain path is quoted", "/opt/oakhoard/oakhoard", R"("/opt/oakhoard/oakhoard")"},
      {"spaces stay inside the quotes", "/home/a b/Oak hoard", R"("/home/a b/Oak hoard")"},
      // One backslash from the quoting, doubled by the string escapes.
      {"double quote", R"(/x/"q"/o)", R"("/x/\\"q\\"/o")"},
      {"dollar sign", "/x/$HOME/o", R"("/x/\\$HOME/o")"},
      {"backtick", "/x/`id`/o", R"("/x/\\`id\\`/o")"},
      {"backslash becomes four", R"(/x/a\b/o)", R"("/x/a\\\\b/o")"},
      {"percent is doubled, not a field code", "/x/100%u/o", R"("/x/100%%u/o")"},
      {"line feed, tab and carriage return as string escapes", "/x/a\nb\tc\rd/o", R"("/x/a\nb\tc\rd/o")"},
      {"other shell characters and non-ASCII as they are", "/x/'a';|&<>~*?#()=é/o", R"("/x/'a';|&<>~*?#()=é/o")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktopExecValue(c.path).value_or("<error>"), c.want);
  }
  // A byte that is not valid UTF-8 and a control character other than line feed, tab or carriage
  // return are both refused.
  for (std::string bad : {std::string("/x/\xff/o"), std::string("/x/a\x01" "b/o")}) {
    auto value = desktopExecValue(bad);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().text, "autostart: the executable path cannot be written in a desktop entry");
  }
}

TEST(DesktopEntry, PathFollowsXdgConfigHome) {
  testing::EnvGuard env;
  env.set("HOME", "/home/anna");
  env.set("XDG_CONFIG_HOME", "/home/anna/cfg");
  EXPECT_EQ(desktopEntryPath().value_or(""), "/home/anna/cfg/autostart/app.oakhoard.desktop");
  // An empty or relative XDG_CONFIG_HOME is ignored in favour of $HOME/.config.
  for (const char* ignoredValue : {"", "relative/cfg"}) {
    SCOPED_TRACE(ignoredValue);
    env.set("XDG_CONFIG_HOME", ignoredValue);
    EXPECT_EQ(desktopEntryPath().value_or(""), "/home/anna/.config/autostart/app.oakhoard.desktop");
  }
  env.unset("HOME");
  EXPECT_EQ(desktopEntryPath().error().text, "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

TEST_F(AutostartTest, DesktopEntryEnableTwiceThenDisableTwice) {
  const std::string odd = dir / "Games/Oak \"hoard\" $x/oakhoard";
  writeExecutable(odd, "#!/bin/sh\n");
  // The folder path is followed by the quotes and dollar sign of odd, escaped as in ExecValues.
  const std::string want = "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Oakhoard\n"
                           "Exec=\"" + dir.path() + "/Games/Oak \\\\\"hoard\\\\\" \\\\$x/oakhoard\"\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n";
  EXPECT_FALSE(xdg::autostartEnabled().value_or(true));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first enable" : "second enable");
    ASSERT_TRUE(xdg::enableAutostart(odd));
    EXPECT_EQ(readWholeFile(desktopFile()), want);
    EXPECT_EQ(modeOf(desktopFile()), 0644u);
    EXPECT_TRUE(xdg::autostartEnabled().value_or(false));
  }
  // The autostart folder is created with mode 0700, while the entry itself gets 0644.
  EXPECT_EQ(modeOf(dir / "config/autostart"), 0700u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first disable" : "disable when not enabled");
    ASSERT_TRUE(xdg::disableAutostart());
    EXPECT_FALSE(exists(desktopFile()));
    EXPECT_FALSE(xdg::autostartEnabled().value_or(true));
  }
  // No external program is involved.
  EXPECT_EQ(calls(), "");

  // A folder in the entry's place counts as enabled, like the launch agent's.
  ASSERT_EQ(::mkdir(desktopFile().c_str(), 0755), 0);
  EXPECT_TRUE(xdg::autostartEnabled().value_or(false));

  env.unset("HOME");
  env.unset("XDG_CONFIG_HOME");
  // With neither variable set the entry's path is unknown, so both calls fail.
  EXPECT_FALSE(xdg::enableAutostart(odd));
  EXPECT_FALSE(xdg::disableAutostart());
}

// Waits (bounded) until `path` exists.
bool waitFor(const std::string& path) {
  // Polls every 20 ms for up to 20 seconds; false means the deadline passed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The child half of TargetAfterAnUpdateReplacedItsFile: runs only when started by it.
TEST(AutostartChild, DISABLED_WriteTarget) {
  // The DISABLED_ prefix keeps this out of ordinary runs, and it skips without OAKHOARD_TEST_CHILD
  // even when disabled tests are run.
  const char* base = std::getenv("OAKHOARD_TEST_CHILD");
  if (!base) GTEST_SKIP();
  // The handshake: .ready tells the parent the child is running, and .go tells the child its file
  // has been replaced.
  writeFile(std::string(base) + ".ready", "");
  ASSERT_TRUE(waitFor(std::string(base) + ".go"));
  auto target = autostartTarget();
  writeFile(std::string(base) + ".tmp", target ? *target : "error: " + target.error().text);
  // The result goes to .tmp first and is then renamed, so the parent never reads a half-written
  // .out.
  ASSERT_EQ(::rename((std::string(base) + ".tmp").c_str(), (std::string(base) + ".out").c_str()), 0);
}

// A self-update renames a new file over the running executable; the kernel then names
// the running one "<path> (deleted)", and the new file at <path> is what login must run.
TEST_F(AutostartTest, TargetAfterAnUpdateReplacedItsFile) {
#ifndef __linux__
  GTEST_SKIP() << "the deleted-file naming is Linux's";
#else
  const std::string self = realPath("/proc/self/exe");
  const std::string installed = dir / "bin/oakhoard";
  const std::string child = dir / "child";
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
  std::error_code ec;
  ASSERT_TRUE(fs::copy_file(self, installed, ec)) << ec.message();
  ASSERT_EQ(::chmod(installed.c_str(), 0755), 0);
  env.set("OAKHOARD_TEST_CHILD", child);
  // The trailing & runs the child in the background, so runCommand returns once it has started,
  // and the status checked is the shell's.
  ASSERT_EQ(runCommand("'" + installed + "' --gtest_filter=AutostartChild.DISABLED_WriteTarget "
                       "--gtest_also_run_disabled_tests >/dev/null 2>&1 &").status, 0);
  ASSERT_TRUE(waitFor(child + ".ready"));
  ASSERT_TRUE(fs::copy_file(self, installed + ".new", ec)) << ec.message();
  // Replaces the installed file by rename while the child is still running the old one.
  ASSERT_EQ(::rename((installed + ".new").c_str(), installed.c_str()), 0);
  writeFile(child + ".go", "");
  ASSERT_TRUE(waitFor(child + ".out"));
  // The child must report the installed path, where the new file now is.
  EXPECT_EQ(readWholeFile(child + ".out"), installed);
#endif
}

// What the menu calls: this platform's mechanism, for the running executable.
TEST_F(AutostartTest, AppOperations) {
#ifdef __APPLE__
  const std::string installed = plist();
#else
  const std::string installed = desktopFile();
#endif
  // This test program runs from its build tree.
  auto enabled = enableAutostart();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().text, tempBinaryMessage);
  EXPECT_FALSE(autostartEnabled().value_or(true));
  // Any file at the mechanism's path counts as enabled, even an empty one, and disable removes it.
  writeFile(installed, "");
  EXPECT_TRUE(autostartEnabled().value_or(false));
  ASSERT_TRUE(disableAutostart());
  EXPECT_FALSE(exists(installed));
}

// GLib's desktop-entry reader (what GNOME's session uses for autostart) launches the
// written entry; the program records the path it was started by.
TEST_F(AutostartTest, DesktopEntryLaunchedByGio) {
  if (runCommand("command -v gio").status != 0) GTEST_SKIP() << "gio (GLib) is not installed";
  const std::string marker = dir / "started";
  // The path holds quotes, $HOME, backticks, a backslash, a line feed and non-ASCII; the Exec
  // value must carry each through to the launched program unchanged.
  const std::string odd = dir / "Games/a b \"q\" 'a' $HOME `id` back\\slash\nline ü/oakhoard";
  // The script records $0, the path it was started by.
  writeExecutable(odd, "#!/bin/sh\nprintf '%s' \"$0\" > '" + marker + "'\n");
  ASSERT_TRUE(xdg::enableAutostart(odd));

  auto launched = runCommand("gio launch '" + desktopFile() + "' 2>&1");
  ASSERT_EQ(launched.status, 0) << launched.out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(exists(marker)) << "the program was not started";
  // The script writes the marker in one go, but may not have finished writing.
  std::string started;
  // Reads again until the whole path is there, within the same deadline.
  while ((started = readWholeFile(marker)) != odd && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(started, odd);
}

}  // namespace
}  // namespace oakhoard
