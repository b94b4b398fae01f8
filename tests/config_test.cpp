/*
 * Tests the settings record: how encodeConfig and decodeConfig turn a config into JSON text and
 * back, where configPath puts the file, and how saves behave on disk. The ConfigForm tests call
 * the encoder and decoder directly. The ConfigTest tests run in a HomeTest fixture and use its dir
 * and env to build expected paths and change environment variables. They then go through
 * loadConfig, loadFolder, saveFolder and saveVaultSetup. Each save rewrites part of one shared
 * record, so the tests check that the other fields survive, that failed writes keep the old file
 * whole, and that parallel saves never mix writers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config.h"
#include "test_support.h"

namespace oakhoard {
namespace {

using testing::readWholeFile;
using testing::writeFile;

class ConfigTest : public testing::HomeTest {
 protected:
  // The path configPath is expected to return first; PathFollowsXdgThenHome checks that before
  // changing any variable.
  std::string file() const { return dir / "config/oakhoard/config.json"; }
};

// Masks with 07777 to keep permission and setuid/setgid/sticky bits and drop the file-type bits,
// so the result compares straight with 0600 or 0755. A failed stat is reported, and the zeroed
// struct then yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ConfigForm, WrittenForms) {
  struct Case {
    const char* name;
    // Given positionally as folder, vault ID, git URL and agent token; this matches the key order
    // in the expected JSON.
    config cfg;
    std::string want;
  };
  const Case cases[] = {
      {"nothing set writes only an empty wow_folder", {}, "{\n  \"wow_folder\": \"\"\n}"},
      {"all four members in table order",
       {"/games/wow", "v1", "https://h/git/v1", "tok"},
       "{\n  \"wow_folder\": \"/games/wow\",\n  \"vault_id\": \"v1\",\n  \"git_url\": \"https://h/git/v1\",\n"
       "  \"agent_token\": \"tok\"\n}"},
      {"empty vault keys are left out one by one",
       {"/w", "", "https://h", ""},
       "{\n  \"wow_folder\": \"/w\",\n  \"git_url\": \"https://h\"\n}"},
      {"HTML characters and line separators are escaped",
       {"a&b<c>d\u2028e\u2029f", "", "", ""},
       "{\n  \"wow_folder\": \"a\\u0026b\\u003cc\\u003ed\\u2028e\\u2029f\"\n}"},
      {"standard escapes, control characters in lower-case hex",
       {"q\"b\\n\nr\rt\tx\x01y\x1f\b\f", "", "", ""},
       "{\n  \"wow_folder\": \"q\\\"b\\\\n\\nr\\rt\\tx\\u0001y\\u001f\\b\\f\"\n}"},
      {"other non-ASCII is written as it is",
       {"/Users/jörg/World of Warcraft/_retail_ 🐉", "", "", ""},
       "{\n  \"wow_folder\": \"/Users/jörg/World of Warcraft/_retail_ 🐉\"\n}"},
      {"invalid UTF-8 becomes U+FFFD, one per bad byte",
       {"a\xff" "b\xe2\x82" "c\xed\xa0\x80", "", "", ""},
       "{\n  \"wow_folder\": \"a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFD\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeConfig(c.cfg), c.want);
    auto back = decodeConfig(c.want);
    ASSERT_TRUE(back) << back.error().text;
    // The expected text has one U+FFFD after a, two after b and three after c, one per bad byte.
    // The decoded record therefore cannot equal the input bytes, so for this case only a
    // successful decode is checked.
    if (std::string(c.name).starts_with("invalid")) continue;  // bytes changed on purpose
    EXPECT_EQ(*back, c.cfg);
  }
}

// Decoding rules: keys match without regard to case, and null or missing keys give empty fields.
// Unknown keys are skipped whatever their type. A non-string value under a known key, a malformed
// document or a non-object fails the whole read. With both wow_folder and WOW_FOLDER present, the
// expected result takes /b, the value of the later, capitalised key.
TEST(ConfigForm, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    config want;  // ignored when `error` is set
    // A substring the error text must contain; when null, the case must succeed and match want.
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"capitalised keys match", R"({"WOW_FOLDER": "/w", "Vault_ID": "v"})", {"/w", "v", "", ""}},
      {"an exact key wins over a case-folded one", R"({"wow_folder": "/a", "WOW_FOLDER": "/b"})", {"/b", "", "", ""}},
      {"null leaves the field empty", R"({"wow_folder": null, "vault_id": "v"})", {"", "v", "", ""}},
      {"unknown keys are ignored", R"({"wow_folder": "/w", "theme": 3, "x": {"y": [1]}})", {"/w", "", "", ""}},
      {"missing keys leave fields empty", "{}", {}},
      {"escapes are decoded", R"({"wow_folder": "a\u0026b\u003c\u2028"})", {"a&b<\u2028", "", "", ""}},
      {"a number fails the whole read", R"({"wow_folder": "/w", "vault_id": 42})", {},
       "value of \"vault_id\" is a number, not a string"},
      {"a boolean under a capitalised key fails too", R"({"AGENT_TOKEN": true})", {},
       "value of \"agent_token\" is a boolean, not a string"},
      {"trailing garbage fails", R"({"wow_folder": "/w"} x)", {}, "parse error"},
      {"a cut-short file fails", R"({"wow_folder": "/w)", {}, "parse error"},
      {"an array is not a settings object", R"(["/w"])", {}, "settings are a JSON array, not an object"},
      {"an empty file fails", "", {}, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeConfig(c.text);
    if (c.error) {
      ASSERT_FALSE(got);
      // Only a substring is required, so the full message may carry more text around it.
      EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A stray 0xff byte in a written-by-hand file does not fail the read, unlike a wrong value type.
// It reads as U+FFFD.
TEST(ConfigForm, InvalidUtf8InAHandEditedFileReadsAsReplacement) {
  auto got = decodeConfig("{\"wow_folder\": \"a\xff" "b\"}");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->WoWFolder, "a\uFFFDb");
}

// The first answer is the fixture's path. A relative XDG_CONFIG_HOME is ignored in favour of
// HOME/.config, just as an unset one is. With HOME unset too, there is no path, and loading and
// saving both fail.
TEST_F(ConfigTest, PathFollowsXdgThenHome) {
  EXPECT_EQ(*configPath(), file());
  env.set("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(*configPath(), dir / ".config/oakhoard/config.json");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(*configPath(), dir / ".config/oakhoard/config.json");
  env.unset("HOME");
  auto none = configPath();
  ASSERT_FALSE(none);
  EXPECT_FALSE(loadConfig());
  EXPECT_FALSE(saveFolder("/w"));
}

// Without a file, loading fails with an open error carrying the system's wording, and loadFolder
// returns that same text. The first saveFolder then creates the folder (0755) and the file (0600),
// holding only wow_folder.
TEST_F(ConfigTest, MissingFileIsThePlatformsErrorAndFirstSaveCreatesIt) {
  auto cfg = loadConfig();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text, "open " + file() + ": No such file or directory");
  auto folder = loadFolder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, cfg.error().text);

  ASSERT_TRUE(saveFolder("/games/wow"));
  EXPECT_EQ(readWholeFile(file()), "{\n  \"wow_folder\": \"/games/wow\"\n}");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(dir / "config/oakhoard"), 0755u);
  EXPECT_EQ(*loadFolder(), "/games/wow");
}

// The file decodes fine, but loadFolder treats an empty wow_folder as its own error.
TEST_F(ConfigTest, EmptyFolderIsNotConfigured) {
  writeFile(file(), R"({"wow_folder": "", "vault_id": "v"})");
  auto folder = loadFolder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "no WoW folder configured");
}

// A vault save followed by a folder save must merge into one record. Saving empty vault values
// then drops those three keys from the file. An empty folder is still stored, which leaves a
// record equal to config{}.
TEST_F(ConfigTest, SavesKeepTheOtherFields) {
  ASSERT_TRUE(saveVaultSetup("v1", "https://h/git/v1", "tok"));
  ASSERT_TRUE(saveFolder("/w & co"));
  EXPECT_EQ(*loadConfig(), (config{"/w & co", "v1", "https://h/git/v1", "tok"}));
  EXPECT_NE(readWholeFile(file()).find("/w \\u0026 co"), std::string::npos);

  ASSERT_TRUE(saveVaultSetup("", "", ""));  // the vault reset
  EXPECT_EQ(readWholeFile(file()), "{\n  \"wow_folder\": \"/w \\u0026 co\"\n}");

  ASSERT_TRUE(saveFolder(""));  // stored as given, even empty
  EXPECT_EQ(*loadConfig(), config{});
}

// A file that does not parse does not stop a save. Its old wow_folder is lost, and only the newly
// saved vault fields remain.
TEST_F(ConfigTest, SaveOverAnInvalidFileStartsFromAnEmptyRecord) {
  writeFile(file(), "{\"wow_folder\": \"/old\", oops");
  ASSERT_TRUE(saveVaultSetup("v1", "https://h/git/v1", "tok"));
  EXPECT_EQ(*loadConfig(), (config{"", "v1", "https://h/git/v1", "tok"}));
}

// A file widened to 0644 by hand returns to 0600 after any save.
TEST_F(ConfigTest, SaveTightensWiderPermissions) {
  writeFile(file(), R"({"wow_folder": "/w"})");
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_TRUE(saveVaultSetup("v", "g", "secret"));
  EXPECT_EQ(modeOf(file()), 0600u);
}

// Makes the write fail in two ways and checks each time that the earlier bytes are unchanged.
TEST_F(ConfigTest, FailedSaveLeavesTheOldFileWhole) {
  ASSERT_TRUE(saveVaultSetup("v1", "https://h/git/v1", "tok"));
  ASSERT_TRUE(saveFolder("/games/wow"));
  const std::string before = readWholeFile(file());
  const std::string folder = dir / "config/oakhoard";

  // A read-only folder: no new file can be made beside the old one.
  if (!testing::runningAsRoot()) {
    // chmod has no effect on root's access, hence the check above. The mode is restored before any
    // ASSERT, so the folder is writable again even if the test stops early.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    auto readOnly = saveFolder("/elsewhere");
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_FALSE(readOnly);
    EXPECT_EQ(readWholeFile(file()), before);
  }

  // A write cut short (as on a full disk): the file size limit makes write() fail.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sets a 16-byte file size limit and ignores SIGXFSZ. An oversized write then returns
  // an error instead of killing the process. The exit code carries whether saveFolder reported
  // success.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = saveFolder("/a/folder/path/much/longer/than/sixteen/bytes");
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 1 means saveFolder returned an error for the short write.
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the cut-short save must report an error";
  EXPECT_EQ(readWholeFile(file()), before);
  // No temporary file is left behind.
  int entries = 0;
  // Only config.json may remain; a leftover temporary file would make the count 2.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// Eight threads make 25 saves each: even threads save folders and odd threads save vault setups.
// Afterwards the folder must come from an even thread, and the three vault fields must come from
// one odd thread's single save. Each thread's last index is 24, and both fields must end in -24,
// so no earlier save may overwrite a later one.
TEST_F(ConfigTest, ConcurrentSavesLoseNoChange) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        std::string n = std::to_string(t) + "-" + std::to_string(i);
        if (t % 2 == 0) {
          ASSERT_TRUE(saveFolder("/folder-" + n));
        } else {
          ASSERT_TRUE(saveVaultSetup("vault-" + n, "git-" + n, "token-" + n));
        }
      }
    });
  for (auto& th : threads) th.join();
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text;
  // Each field holds the last value of some writer, and the vault fields stay together.
  EXPECT_TRUE(cfg->WoWFolder.starts_with("/folder-")) << cfg->WoWFolder;
  ASSERT_TRUE(cfg->VaultID.starts_with("vault-")) << cfg->VaultID;
  // Dropping the 6-character vault- prefix leaves the writer tag, e.g. 3-24, which the git URL and
  // token must share.
  std::string n = cfg->VaultID.substr(6);
  EXPECT_EQ(cfg->GitURL, "git-" + n);
  EXPECT_EQ(cfg->AgentToken, "token-" + n);
  EXPECT_TRUE(cfg->WoWFolder.ends_with("-24"));
  EXPECT_TRUE(cfg->VaultID.ends_with("-24"));
}

}  // namespace
}  // namespace oakhoard
