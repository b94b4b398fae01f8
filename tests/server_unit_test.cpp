// oakhoard-server's pure parts: credentials' forms, Basic authorization parsing, the
// command line, and the order in which the store lists pushed commits.
#include <gtest/gtest.h>

#include "git_endpoint.h"
#include "options.h"
#include "secrets.h"
#include "store.h"
#include "test_support.h"

namespace oakhoard::server {
namespace {

// newVaultKey must embed its vault ID so vaultIDOfKey can recover it. Two keys for one vault
// differ, so each key carries randomness. Rejected keys include the bare ID, the ID plus an
// underscore, the key shortened or lengthened by one character, and a key whose start is replaced
// by a path-traversal prefix.
TEST(ServerSecretsTest, KeysCarryTheirVaultAndAreRandom) {
  auto id = newVaultID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(isValidVaultID(*id));
  auto key = newVaultKey(*id);
  auto again = newVaultKey(*id);
  ASSERT_TRUE(key && again);
  EXPECT_NE(*key, *again);
  EXPECT_EQ(vaultIDOfKey(*key), *id);
  for (const std::string& bad : std::vector<std::string>{"", "x", *id, *id + "_", key->substr(1), *key + "0", "../" + key->substr(3)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(vaultIDOfKey(bad), "");
  }
  // Rejected IDs: empty, a dot-dot, upper-case letters, a 25-character run and one holding a
  // slash.
  for (const std::string& bad : std::vector<std::string>{"", "..", "ABCDEF0123456789abcdef01", std::string(25, 'a'), "aaaaaaaaaaaaaaaaaaaaaa/a"}) {
    EXPECT_FALSE(isValidVaultID(bad)) << bad;
  }
  // Unequal lengths must compare unequal, just as one differing byte does.
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

TEST(ServerAuthTest, BasicAuthorizationHeaders) {
  // The password keeps everything after the first colon, so a colon inside it survives.
  auto ok = parseBasicAuth("Basic dmF1bHQ6dG9rOmVu");  // vault:tok:en
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user, "vault");
  EXPECT_EQ(ok->password, "tok:en");
  // Rejected: empty, a scheme with no credentials, another scheme, characters outside the base64
  // alphabet, and a value without the needed form.
  for (const char* bad : {"", "Basic", "Bearer dmF1bHQ6dG9rZW4=", "Basic !!!!", "Basic dmF1bHQ="}) {
    EXPECT_FALSE(parseBasicAuth(bad)) << bad;
  }
}

TEST(ServerOptionsTest, CommandLines) {
  auto serve = parseCommandLine({"--port=0", "--address", "0.0.0.0", "--data-dir", "/d", "--tls-cert", "c",
                                 "--tls-key", "k", "--public-url", "https://vault.example/"});
  ASSERT_TRUE(serve) << serve.error().text;
  EXPECT_EQ(serve->command, Command::serve);
  EXPECT_EQ(serve->config.port, 0);
  EXPECT_EQ(serve->config.publicURL, "https://vault.example");
  EXPECT_FALSE(serve->config.openRegistration);

  // Rejected: a port above 65535, a flag missing its value, a certificate given without a key, an
  // unknown flag, an unknown command, and publish-release given only a version.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--port", "70000"}, {"--port"}, {"--tls-cert", "c"}, {"--bogus"}, {"frobnicate"},
           {"publish-release", "--version", "1.0"}}) {
    EXPECT_FALSE(parseCommandLine(bad)) << bad.front();
  }

  ServerConfig config;
  // Without TLS the default URL uses http and 127.0.0.1. With a certificate set it becomes https
  // and localhost, keeping the port.
  EXPECT_EQ(defaultPublicURL(config, 8470), "http://127.0.0.1:8470");
  config.tlsCert = "c";
  EXPECT_EQ(defaultPublicURL(config, 443), "https://localhost:443");
}

// Commit "a" is in both pushes but is listed once, with its first push time 100. Rows come newest
// push first and keep each push's given order, so d precedes c.
TEST(ServerStoreTest, SnapshotsNewestPushFirstWithoutDuplicates) {
  oakhoard::testing::TempDir dir;
  auto store = Store::open(dir / "db");
  ASSERT_TRUE(store) << store.error().text;
  ASSERT_TRUE((*store)->addVault("v", "digest", 1));
  ASSERT_TRUE((*store)->recordPush("v", {"b", "a"}, 100));
  ASSERT_TRUE((*store)->recordPush("v", {"d", "c", "a"}, 200));
  auto rows = (*store)->listSnapshots("v");
  ASSERT_TRUE(rows);
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& r : *rows) got.emplace_back(r.commitSha, r.pushedAt);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"d", 200}, {"c", 200}, {"b", 100}, {"a", 100}}));

  // Tokens of one vault never match for another.
  ASSERT_TRUE((*store)->addVault("w", "digest2", 1));
  // Tokens are checked per vault: t1 matches for v, but not for w, and t2 matches for neither.
  ASSERT_TRUE((*store)->addAgentToken("v", "t1", 1));
  EXPECT_TRUE(*(*store)->checkAgentToken("v", "t1"));
  EXPECT_FALSE(*(*store)->checkAgentToken("w", "t1"));
  EXPECT_FALSE(*(*store)->checkAgentToken("v", "t2"));
}

}  // namespace
}  // namespace oakhoard::server
