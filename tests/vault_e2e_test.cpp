// Vault setup and the service client against a real oakhoard-server on loopback, over
// plain HTTP and over TLS with a test CA.
#include <gtest/gtest.h>

#include "config.h"
#include "http_client.h"
#include "rpc.h"
#include "scripted_dialogs.h"
#include "server_fixture.h"
#include "test_support.h"
#include "vault_setup.h"

namespace oakhoard {
namespace {

using namespace std::chrono_literals;
using testing::dialogKind;
using testing::readWholeFile;
using testing::scriptedAnswer;
using testing::ScriptedDialogs;

// Built at namespace scope, so it exists before any test runs and lasts for the whole program.
const CurlGlobal curlGlobal;

class VaultE2ETest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // Each test starts with no CA file in the environment, so a TLS server is refused until the
    // test sets one; EnvGuard restores the old value afterwards.
    env.unset(caFileVariable);
  }
  std::string configFile() const { return dir / "config/oakhoard/config.json"; }

  // Runs a setup that answers the key prompt with `key` and gives back the log lines.
  std::vector<std::string> setupWith(const std::string& key) {
    // The answer is queued before setupVault, which asks for the key.
    dialogs.answer(scriptedAnswer::ok(key));
    // The capture covers only this setup run, so the returned lines are its output alone.
    testing::LogCapture log;
    setupVault();
    const std::string text = log.text();
    EXPECT_EQ(text.find(key), std::string::npos) << "the key must never be logged";
    // The token is checked only when setup stored one; a failed setup leaves nothing to look for.
    if (auto cfg = loadConfig(); cfg && !cfg->AgentToken.empty()) {
      EXPECT_EQ(text.find(cfg->AgentToken), std::string::npos) << "the agent token must never be logged";
    }
    return log.lines();
  }

  // The stored vault works: the service lists its (empty) snapshots for it.
  void expectUsableVault() {
    auto cfg = loadConfig();
    ASSERT_TRUE(cfg) << cfg.error().text;
    v1::ListSnapshotsRequest list;
    list.set_vault_id(cfg->VaultID);
    list.set_agent_token(cfg->AgentToken);
    // Succeeds only if the server accepts the stored vault id and agent token.
    auto reply = rpcClient()->ListSnapshots(withTimeout(15s), list);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->snapshots_size(), 0);
  }

  ScriptedDialogs dialogs;
};

TEST_F(VaultE2ETest, SetupOverHttpStoresTheThreeValues) {
  // Each test starts its own server with a fresh data folder, so vaults never carry over between
  // tests.
  testing::TestServer server(testing::ServerOptions{});
  env.set("OAKHOARD_SERVER_URL", server.baseURL());
  ASSERT_TRUE(saveFolder("/games/wow"));
  // The vault is made through the server's command line; setup gets only its key and must learn
  // the id from the service.
  auto vault = server.createVault();

  auto lines = setupWith(vault.key);
  EXPECT_EQ(lines, std::vector<std::string>{"setup: vault configured vault=" + vault.id});
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text;
  EXPECT_EQ(cfg->WoWFolder, "/games/wow");
  EXPECT_EQ(cfg->VaultID, vault.id);
  EXPECT_FALSE(cfg->AgentToken.empty());
  EXPECT_FALSE(cfg->GitURL.empty());
  EXPECT_NE(cfg->GitURL.find(vault.id), std::string::npos) << cfg->GitURL;
  EXPECT_TRUE(isVaultConfigured());
  EXPECT_EQ(readWholeFile(configFile()).find(vault.key), std::string::npos) << "the key is never stored";
  expectUsableVault();
}

TEST_F(VaultE2ETest, SetupOverTlsTrustsTheConfiguredCA) {
  testing::ServerOptions options;
  options.tls = true;
  testing::TestServer server(options);
  env.set("OAKHOARD_SERVER_URL", server.baseURL());
  auto vault = server.createVault();

  // Without the test CA the certificate is refused, like any other failure.
  auto refused = setupWith(vault.key);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("setup: ExchangeToken: unavailable: ")) << refused[0];
  EXPECT_FALSE(isVaultConfigured());

  env.set(caFileVariable, server.caFile());
  auto lines = setupWith(vault.key);
  EXPECT_EQ(lines, std::vector<std::string>{"setup: vault configured vault=" + vault.id});
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text;
  EXPECT_EQ(cfg->VaultID, vault.id);
  EXPECT_FALSE(cfg->AgentToken.empty());
  EXPECT_FALSE(cfg->GitURL.empty());
  expectUsableVault();
}

TEST_F(VaultE2ETest, AWrongKeyLeavesTheSettingsAlone) {
  testing::TestServer server(testing::ServerOptions{});
  env.set("OAKHOARD_SERVER_URL", server.baseURL());
  // The fields are folder, vault id, Git URL and agent token, in that order.
  ASSERT_TRUE(saveConfig({"/games/wow", "old-vault", "https://git/old", "old-token"}));
  const std::string before = readWholeFile(configFile());

  auto lines = setupWith("not-a-vault-key");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("setup: ExchangeToken: unauthenticated: ")) << lines[0];
  auto shown = dialogs.shown();
  // Two dialogs: the key prompt, then the error.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].kind, dialogKind::showError);
  EXPECT_EQ(shown[1].title, "Oakhoard — Setup failed");
  EXPECT_EQ(shown[1].text, "Could not connect to the server. Check your vault key.");
  // Byte for byte the same: a failed exchange rewrites nothing.
  EXPECT_EQ(readWholeFile(configFile()), before);
}

TEST_F(VaultE2ETest, ResetThenSetupConnectsAgain) {
  testing::TestServer server(testing::ServerOptions{});
  env.set("OAKHOARD_SERVER_URL", server.baseURL());
  auto first = server.createVault();
  // Both vaults exist before the first setup, so the second setup after reset switches to a
  // different vault on the same server.
  auto second = server.createVault();
  ASSERT_TRUE(saveFolder("/games/wow"));
  setupWith(first.key);
  ASSERT_TRUE(isVaultConfigured());

  ASSERT_TRUE(resetVault());
  EXPECT_FALSE(isVaultConfigured());
  auto cleared = loadConfig();
  ASSERT_TRUE(cleared);
  // Reset clears vault id, Git URL and token but keeps the folder.
  EXPECT_EQ(*cleared, (config{"/games/wow", "", "", ""}));

  auto lines = setupWith(second.key);
  EXPECT_EQ(lines, std::vector<std::string>{"setup: vault configured vault=" + second.id});
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->VaultID, second.id);
  EXPECT_EQ(cfg->WoWFolder, "/games/wow");
  expectUsableVault();
}

}  // namespace
}  // namespace oakhoard
