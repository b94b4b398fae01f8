/*
 * Tests setupVault, resetVault and isVaultConfigured against a ScriptedServer that answers the
 * token exchange with queued replies and records what the client sent, while ScriptedDialogs
 * supplies the key prompt's answer and records each dialog shown. Each test runs in a HomeTest
 * folder, so the settings file is dir/config/oakhoard/config.json and starts absent. The checks
 * cover what is stored, what is logged, which dialogs appear, and that neither the key nor the
 * agent token reaches the log or the settings file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config.h"
#include "http_client.h"
#include "rpc.h"
#include "scripted_dialogs.h"
#include "scripted_server.h"
#include "test_support.h"
#include "vault_setup.h"

namespace oakhoard {
namespace {

using testing::dialogKind;
using testing::httpReply;
using testing::scriptedAnswer;
using testing::ScriptedDialogs;
using testing::ScriptedServer;
using testing::readWholeFile;

const CurlGlobal curlGlobal;

const std::string kSetupTitle = "Oakhoard — Vault setup";
const std::string kFailedTitle = "Oakhoard — Setup failed";
const std::string kFailedText = "Could not connect to the server. Check your vault key.";

// A 200 reply whose body is a serialized ExchangeTokenResponse; httpReply adds the Content-Length,
// and the connection stays open after it.
testing::scriptedReply tokenReply(const std::string& id, const std::string& token, const std::string& gitURL) {
  v1::ExchangeTokenResponse r;
  r.set_vault_id(id);
  r.set_agent_token(token);
  r.set_git_url(gitURL);
  return httpReply(200, {{"Content-Type", "application/proto"}}, r.SerializeAsString());
}

class VaultSetupTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // The server member is already listening when SetUp runs, so its URL can be the address
    // setupVault reaches.
    env.set("OAKHOARD_SERVER_URL", server.baseURL());
  }
  std::string configFile() const { return dir / "config/oakhoard/config.json"; }
  bool configExists() const { return std::filesystem::exists(configFile()); }

  std::string sentKey() const {
    auto reqs = server.requests();
    // Exactly one request is expected; any other count fails the test and yields an empty key.
    if (reqs.size() != 1) {
      ADD_FAILURE() << reqs.size() << " requests";
      return {};
    }
    v1::ExchangeTokenRequest req;
    // The request body must parse as an ExchangeTokenRequest; a failed parse fails the test.
    EXPECT_TRUE(req.ParseFromString(reqs[0].body));
    return req.vault_key();
  }

  ScriptedServer server;
  ScriptedDialogs dialogs;
};

TEST_F(VaultSetupTest, StoresWhatTheServiceGivesForTheKey) {
  ASSERT_TRUE(saveFolder("/games/wow"));
  server.push(tokenReply("vault-1", "agent-secret-token", "https://git.example/vault-1"));
  // The blanks test that the key is sent as typed: sentKey() below must return them untrimmed.
  dialogs.answer(scriptedAnswer::ok("  vault key with blanks "));
  testing::LogCapture log;

  setupVault();

  auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 1u) << "success is confirmed by no dialog";
  EXPECT_EQ(shown[0].kind, dialogKind::enterText);
  EXPECT_EQ(shown[0].title, kSetupTitle);
  EXPECT_EQ(shown[0].text, "Enter your Vault Key:");
  EXPECT_EQ(shown[0].mode, textEntry::masked);
  EXPECT_EQ(sentKey(), "  vault key with blanks ");
  // The client must send its connect timeout in this header, with a value above 14000 and at most
  // 15000 ms.
  auto timeout = server.requests()[0].header("Connect-Timeout-Ms");
  ASSERT_TRUE(timeout);
  EXPECT_GT(std::stoll(*timeout), 14000);
  EXPECT_LE(std::stoll(*timeout), 15000);

  auto cfg = loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text;
  EXPECT_EQ(*cfg, (config{"/games/wow", "vault-1", "https://git.example/vault-1", "agent-secret-token"}));
  EXPECT_TRUE(isVaultConfigured());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"setup: vault configured vault=vault-1"});
  EXPECT_EQ(log.text().find("agent-secret-token"), std::string::npos);
  EXPECT_EQ(log.text().find("vault key with blanks"), std::string::npos);
  EXPECT_EQ(readWholeFile(configFile()).find("vault key"), std::string::npos) << "the key is never stored";
}

TEST_F(VaultSetupTest, EmptyGitURLFallsBackToTheServiceAddressVerbatim) {
  struct Case {
    const char* name;
    std::string suffix;
  };
  // Each case queues its own reply and runs its own setup, overwriting the previous case's
  // settings.
  const Case cases[] = {{"plain base URL", ""}, {"a trailing slash stays", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("OAKHOARD_SERVER_URL", server.baseURL() + c.suffix);
    server.push(tokenReply("v9", "t", ""));
    dialogs.answer(scriptedAnswer::ok("k"));
    setupVault();
    auto cfg = loadConfig();
    ASSERT_TRUE(cfg) << cfg.error().text;
    EXPECT_EQ(cfg->GitURL, server.baseURL() + c.suffix + "/git/v9");
  }
}

TEST_F(VaultSetupTest, AnEmptyVaultIDIsStoredButDoesNotCountAsConfigured) {
  server.push(tokenReply("", "t", "https://g"));
  dialogs.answer(scriptedAnswer::ok("k"));
  testing::LogCapture log;
  setupVault();
  // An empty vault id still reaches the log line and the stored settings.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"setup: vault configured vault="});
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->GitURL, "https://g");
  EXPECT_EQ(cfg->AgentToken, "t");
  // Stored settings with an empty vault id do not count as a configured vault.
  EXPECT_FALSE(isVaultConfigured());
}

TEST_F(VaultSetupTest, PromptOutcomesThatStopBeforeTheService) {
  struct Case {
    const char* name;
    scriptedAnswer answer;
    std::vector<std::string> log;
  };
  // Only a failed dialog that returned text leaves a log line; a cancel, an empty key and a
  // failure with no text stop silently.
  const Case cases[] = {
      {"cancelled", scriptedAnswer::cancel(), {}},
      {"an empty key confirmed", scriptedAnswer::ok(""), {}},
      {"a failed dialog that gave nothing", scriptedAnswer::failure("zenity crashed"), {}},
      {"a failed dialog that gave text", scriptedAnswer::failure("dialog: broken pipe", "partial-key"),
       {"setup: vault key prompt: dialog: broken pipe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDialogs scripted;
    scripted.answer(c.answer);
    testing::LogCapture log;
    setupVault();
    EXPECT_EQ(log.lines(), c.log);
    EXPECT_EQ(scripted.shown().size(), 1u);
    // No case sends a request; every one stops at the prompt.
    EXPECT_TRUE(server.requests().empty());
    // Nothing is written either, since no folder was saved beforehand.
    EXPECT_FALSE(configExists());
    // Text returned by a failed dialog never reaches the log.
    EXPECT_EQ(log.text().find("partial-key"), std::string::npos);
  }
}

TEST_F(VaultSetupTest, AFailedExchangeLeavesTheSettingsAlone) {
  ASSERT_TRUE(saveConfig({"/games/wow", "old-vault", "https://git/old", "old-token"}));
  const std::string before = readWholeFile(configFile());
  struct Case {
    const char* name;
    testing::scriptedReply reply;
    std::string logLine;
  };
  // The expected lines map each reply: a 401 with a JSON code keeps that code and redacts the key
  // in the message, a 503 becomes unavailable with the status, and an unparsable 200 body becomes
  // internal.
  const Case cases[] = {
      {"a wrong key",
       httpReply(401, {{"Content-Type", "application/json"}},
                 R"({"code":"unauthenticated","message":"invalid vault key wrong-key-123"})"),
       "setup: ExchangeToken: unauthenticated: invalid vault key [redacted]"},
      {"a service error page", httpReply(503, {{"Content-Type", "text/html"}}, "<h1>down</h1>"),
       "setup: ExchangeToken: unavailable: HTTP status 503"},
      {"garbage instead of a reply", httpReply(200, {{"Content-Type", "application/proto"}}, "\xff\xff"),
       "setup: ExchangeToken: internal: unmarshal into oakhoard.v1.ExchangeTokenResponse: invalid protobuf data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDialogs scripted;
    // One reply per case, used by that case's single request.
    server.push(c.reply);
    scripted.answer(scriptedAnswer::ok("wrong-key-123"));
    testing::LogCapture log;
    setupVault();
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logLine});
    auto shown = scripted.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].kind, dialogKind::showError);
    EXPECT_EQ(shown[1].title, kFailedTitle);
    EXPECT_EQ(shown[1].text, kFailedText);
    EXPECT_EQ(readWholeFile(configFile()), before);
    // The key appears in the server's 401 message, yet the log must show [redacted] in its place.
    EXPECT_EQ(log.text().find("wrong-key-123"), std::string::npos);
  }
}

TEST_F(VaultSetupTest, AnUnreachableServiceFailsTheSameWay) {
  // An unparsable server address fails before any request, with the same error dialog.
  env.set("OAKHOARD_SERVER_URL", "not a url");
  dialogs.answer(scriptedAnswer::ok("k"));
  testing::LogCapture log;
  setupVault();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("setup: ExchangeToken: unavailable: invalid base URL: ")) << log.lines()[0];
  ASSERT_EQ(dialogs.shown().size(), 2u);
  EXPECT_EQ(dialogs.shown()[1].title, kFailedTitle);
  EXPECT_FALSE(configExists());
}

TEST_F(VaultSetupTest, ASaveFailureIsLoggedWithoutADialog) {
  // A file where the data folder should be makes every save fail.
  testing::writeFile(dir / "config/oakhoard", "in the way");
  server.push(tokenReply("v", "agent-token-xyz", "https://g"));
  dialogs.answer(scriptedAnswer::ok("k"));
  testing::LogCapture log;
  setupVault();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // A save failure is logged under "setup: save: " with no error dialog; only the prompt was
  // shown.
  EXPECT_TRUE(lines[0].starts_with("setup: save: ")) << lines[0];
  EXPECT_EQ(lines[0].find("agent-token-xyz"), std::string::npos);
  EXPECT_EQ(dialogs.shown().size(), 1u);
}

TEST_F(VaultSetupTest, ResetClearsTheVaultThenSetupConnectsAnother) {
  // Without a settings file nothing is configured.
  EXPECT_FALSE(isVaultConfigured()) << "no settings file";
  ASSERT_TRUE(saveConfig({"/games/wow", "v1", "https://git/v1", "t1"}));
  EXPECT_TRUE(isVaultConfigured());

  ASSERT_TRUE(resetVault());
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg);
  // Reset keeps only the folder.
  EXPECT_EQ(*cfg, (config{"/games/wow", "", "", ""}));
  EXPECT_FALSE(isVaultConfigured());

  server.push(tokenReply("v2", "t2", "https://git/v2"));
  dialogs.answer(scriptedAnswer::ok("key-2"));
  setupVault();
  cfg = loadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, (config{"/games/wow", "v2", "https://git/v2", "t2"}));

  // A configured vault is replaced without a question.
  server.push(tokenReply("v3", "t3", "https://git/v3"));
  dialogs.answer(scriptedAnswer::ok("key-3"));
  setupVault();
  cfg = loadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->VaultID, "v3");
  // One prompt for each of the two setups and no other dialog.
  EXPECT_EQ(dialogs.shown().size(), 2u);

  // Settings that cannot be parsed count as not configured instead of failing.
  testing::writeFile(configFile(), "{ not json");
  EXPECT_FALSE(isVaultConfigured());
}

TEST_F(VaultSetupTest, ResetThatCannotSaveReportsTheError) {
  testing::writeFile(dir / "config/oakhoard", "in the way");
  auto reset = resetVault();
  // A reset that cannot save returns an error carrying a message.
  ASSERT_FALSE(reset);
  EXPECT_FALSE(reset.error().text.empty());
}

}  // namespace
}  // namespace oakhoard
