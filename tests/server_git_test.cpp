// oakhoard-server's git endpoint, used by the git CLI over HTTP and TLS: pushes and
// fetches with and without credentials, refused updates, the commits a push delivered
// in ListSnapshots, hostile paths, and many pushes at once.
#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <set>

#include "oakhoard/v1/oakhoard.pb.h"
#include "server_fixture.h"
#include "server_test_http.h"

namespace oakhoard::testing {
namespace {

// Pairs a vault id with an agent token issued for it; authURL and snapshots both take the pair.
struct Creds {
  std::string id, token;
};

// Creates a vault and trades its key through ExchangeToken for an id and token. A failed exchange
// is recorded as a test failure, but the function still returns the reply's fields, which are then
// empty.
Creds credentials(TestServer& server) {
  TestServer::Vault vault = server.createVault();
  v1::ExchangeTokenRequest req;
  req.set_vault_key(vault.key);
  v1::ExchangeTokenResponse resp;
  HttpReply reply = callProto(server, "ExchangeToken", req, &resp);
  EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
  return {resp.vault_id(), resp.agent_token()};
}

// The vault's git URL with credentials in it, as the git CLI takes them.
std::string authURL(const TestServer& server, const Creds& c, const std::string& user = {}) {
  std::string base = server.baseURL();
  std::size_t scheme = base.find("://") + 3;
  return base.substr(0, scheme) + (user.empty() ? c.id : user) + ":" + c.token + "@" + base.substr(scheme) +
         "/git/" + c.id;
}

// Lists the vault's snapshots through ListSnapshots and copies them in the order the server sent
// them. A non-200 reply records a failure and yields an empty list.
std::vector<v1::SnapshotEntry> snapshots(const TestServer& server, const Creds& c) {
  v1::ListSnapshotsRequest req;
  req.set_vault_id(c.id);
  req.set_agent_token(c.token);
  v1::ListSnapshotsResponse resp;
  HttpReply reply = callProto(server, "ListSnapshots", req, &resp);
  EXPECT_EQ(reply.status, 200) << reply.body;
  return {resp.snapshots().begin(), resp.snapshots().end()};
}

// Splits on newlines and drops empty pieces, so "a\n\nb\n" gives {"a", "b"}; a trailing newline
// adds nothing.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Each test gets its own server and temporary home. SetUp creates a fresh repository at home/work
// on branch master, and every git command runs with that home.
class ServerGitTest : public ::testing::Test {
 protected:
  // Runs a command in the work repository.
  CommandResult inWork(const std::string& command) { return gitShell(home.path(), "cd " + work + " && " + command); }
  // Appends the message to file.txt so each commit has a change. The message passes through the
  // shell unquoted, so it must be a single plain word.
  void commit(const std::string& message) {
    CommandResult r = inWork("echo " + message + " >> file.txt && git add file.txt && git commit -q -m " + message);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // Full hashes reachable from rev, newest first, as git log prints them.
  std::vector<std::string> log(const std::string& rev = "HEAD") {
    return lines(inWork("git log --format=%H " + rev).out);
  }
  // Runs a strict fsck directly on the vault's bare repository on the server, under
  // dataDir()/repos/<vault id>.
  void fsckClean(const std::string& vaultID) {
    CommandResult r = gitShell(home.path(), "git --git-dir=" + server.dataDir() + "/repos/" + vaultID + " fsck --strict");
    EXPECT_EQ(r.status, 0) << r.out;
  }

  void SetUp() override {
    ASSERT_EQ(gitShell(home.path(), "git init -q -b master " + work).status, 0);
  }

  TestServer server;
  TempDir home;
  // Built from home, which is declared above it and so is already constructed.
  std::string work = home / "work";
};

TEST_F(ServerGitTest, PushNeedsTheVaultsTokenAndRecordsItsCommits) {
  Creds vault = credentials(server);
  Creds other = credentials(server);
  commit("one");
  commit("two");
  const std::string plainURL = server.baseURL() + "/git/" + vault.id;

  struct Refused {
    const char* name;
    std::string url;
  };
  // The last case authenticates as the other vault with that vault's own id and token, then swaps
  // the path's final segment for this vault's id. rfind runs on the default-user URL, which is the
  // same string, so it finds the same slash.
  const Refused refused[] = {
      {"no credentials", plainURL},
      {"a wrong token", authURL(server, {vault.id, "0123456789abcdef"})},
      {"another vault's token", authURL(server, {vault.id, other.token})},
      {"another vault's id and token", authURL(server, other, other.id).replace(authURL(server, other).rfind('/') + 1,
                                                                                 other.id.size(), vault.id)},
  };
  // gitShell sets GIT_TERMINAL_PROMPT=0, so a refused push exits non-zero instead of waiting for a
  // password.
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    CommandResult push = inWork("git push " + r.url + " master");
    EXPECT_NE(push.status, 0) << push.out;
  }
  // None of the refused pushes may have recorded a snapshot.
  EXPECT_TRUE(snapshots(server, vault).empty());

  // pushed_at is compared with std::time, so each recorded commit must carry a stamp within the
  // whole seconds that bracket the push.
  std::int64_t before = std::time(nullptr);
  CommandResult first = inWork("git push " + authURL(server, vault) + " master");
  ASSERT_EQ(first.status, 0) << first.out << server.logText();
  std::int64_t after = std::time(nullptr);
  // firstCommits is "two" then "one". Matching them index by index requires ListSnapshots to list
  // newest first as well.
  std::vector<std::string> firstCommits = log();

  auto listed = snapshots(server, vault);
  ASSERT_EQ(listed.size(), 2u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].commit_sha(), firstCommits[i]);
    EXPECT_GE(listed[i].pushed_at(), before);
    EXPECT_LE(listed[i].pushed_at(), after);
  }
  // Snapshots are per vault: the other vault's list stays empty.
  EXPECT_TRUE(snapshots(server, other).empty());

  // A second push lists its commits first; up-to-date pushes add nothing. Enough
  // commits make the reply large enough to be compressed when asked for.
  for (int i = 0; i < 25; ++i) commit("more" + std::to_string(i));
  ASSERT_EQ(inWork("git push " + authURL(server, vault) + " master").status, 0);
  CommandResult upToDate = inWork("git push " + authURL(server, vault) + " master");
  EXPECT_EQ(upToDate.status, 0) << upToDate.out;
  // Now 2 + 25 = 27 commits. The up-to-date push must not add duplicates, so the listing and the
  // log both hold 27 entries in the same order.
  std::vector<std::string> all = log();
  listed = snapshots(server, vault);
  ASSERT_EQ(listed.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(listed[i].commit_sha(), all[i]) << i;
  // Newest-first order means the first entry was pushed no earlier than the last.
  EXPECT_GE(listed.front().pushed_at(), listed.back().pushed_at());

  // Built by hand because callProto sends no Accept-Encoding header. The 27 entries make the reply
  // large enough to be compressed.
  v1::ListSnapshotsRequest req;
  req.set_vault_id(vault.id);
  req.set_agent_token(vault.token);
  HttpRequest gz;
  gz.url = server.baseURL() + "/oakhoard.v1.OakhoardService/ListSnapshots";
  gz.headers = {"Content-Type: application/proto", "Accept-Encoding: gzip"};
  gz.body = req.SerializeAsString();
  HttpReply compressed = httpRequest(gz);
  EXPECT_EQ(compressed.status, 200);
  // onHeader lowercases header names, hence the lowercase key.
  EXPECT_EQ(compressed.headers["content-encoding"], "gzip");

  fsckClean(vault.id);
  // The token must appear nowhere in the server log after all these pushes.
  EXPECT_EQ(server.logText().find(vault.token), std::string::npos);
}

TEST_F(ServerGitTest, OnlyNewBranchesAndFastForwardsAreAccepted) {
  Creds vault = credentials(server);
  const std::string url = authURL(server, vault);
  commit("one");
  commit("two");
  ASSERT_EQ(inWork("git push " + url + " master").status, 0);
  std::string pushedTip = log().front();

  // Amending rewrites the tip "two", so local master no longer descends from the pushed tip.
  ASSERT_EQ(inWork("git commit -q --amend -m rewritten").status, 0);
  struct Case {
    const char* name;
    std::string command;
    bool accepted;
  };
  // Only creating a new branch may succeed. Rewriting master, even with --force, and deleting it
  // must both be refused.
  const Case cases[] = {
      {"a non-fast-forward update", "git push " + url + " master", false},
      {"a forced non-fast-forward update", "git push --force " + url + " master", false},
      {"a deletion", "git push " + url + " :master", false},
      {"a new branch", "git push " + url + " HEAD:refs/heads/side", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = inWork(c.command);
    EXPECT_EQ(r.status == 0, c.accepted) << r.out;
  }
  // ls-remote prints "<sha>\t<ref>" lines. Master must still be at the old tip, and side at the
  // amended commit.
  CommandResult remote = inWork("git ls-remote " + url);
  EXPECT_NE(remote.out.find(pushedTip + "\trefs/heads/master"), std::string::npos) << remote.out;
  EXPECT_NE(remote.out.find(log().front() + "\trefs/heads/side"), std::string::npos) << remote.out;
  fsckClean(vault.id);
}

TEST_F(ServerGitTest, CloneAndFetchWithCredentials) {
  Creds vault = credentials(server);
  const std::string url = authURL(server, vault);
  for (int i = 0; i < 3; ++i) commit("c" + std::to_string(i));
  ASSERT_EQ(inWork("git push " + url + " master").status, 0);

  // Cloning the plain URL without credentials must fail, since git cannot prompt.
  EXPECT_NE(gitShell(home.path(), "git clone -q " + server.baseURL() + "/git/" + vault.id + " " + (home / "anon"))
                .status,
            0);
  std::string clone = home / "clone";
  CommandResult cloned = gitShell(home.path(), "git clone -q " + url + " " + clone);
  ASSERT_EQ(cloned.status, 0) << cloned.out;
  // rev-parse output ends in a newline, hence the appended "\n".
  EXPECT_EQ(gitShell(home.path(), "git -C " + clone + " rev-parse HEAD").out, log().front() + "\n");

  // Many local commits make the fetch negotiation send a gzip-compressed request body.
  ASSERT_EQ(gitShell(home.path(), "cd " + clone +
                                      " && for i in $(seq 1 80); do git commit -q --allow-empty -m local$i; done")
                .status,
            0);
  // A new commit pushed from work gives the clone something to fetch.
  commit("remote-new");
  ASSERT_EQ(inWork("git push " + url + " master").status, 0);
  CommandResult fetched = gitShell(home.path(), "cd " + clone + " && git fetch -q origin && git rev-parse origin/master");
  ASSERT_EQ(fetched.status, 0) << fetched.out << server.logText();
  // origin/master must reach the tip just pushed, despite the 80 local commits the clone offers
  // during negotiation.
  EXPECT_EQ(fetched.out, log().front() + "\n");
}

TEST_F(ServerGitTest, HostileVaultPathsAreNotFound) {
  Creds vault = credentials(server);
  const std::string base = server.baseURL();
  // An id of 24 'a' characters that no vault has.
  const std::string unknown(24, 'a');
  // Covers dot segments both plain and percent-encoded, a NUL after the id, files inside the bare
  // repository such as HEAD and config, the id with everything after its 23rd character replaced
  // by "G", and an unknown service name.
  const std::string paths[] = {
      "/git/../oakhoard.db",
      "/git/%2e%2e/info/refs?service=git-upload-pack",
      "/git/..%2f..%2fetc/info/refs?service=git-upload-pack",
      "/git/" + unknown + "/info/refs?service=git-upload-pack",
      "/git/" + vault.id + "%00/info/refs?service=git-upload-pack",
      "/git/" + vault.id + "/../" + vault.id + "/info/refs?service=git-upload-pack",
      "/git/" + vault.id + "/%2e%2e/%2e%2e/oakhoard.db",
      "/git/" + vault.id + "/HEAD",
      "/git/" + vault.id + "/config",
      "/git/" + vault.id.substr(0, 23) + "G/info/refs?service=git-upload-pack",
      "/git/" + vault.id + "/info/refs?service=git-evil",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    HttpRequest req;
    req.method = "GET";
    req.url = base + path;
    // Every request carries a Basic Authorization header, yet only 404 or 400 passes, so a 401
    // credential challenge would fail the case.
    req.headers = {"Authorization: Basic " + std::string("eA==")};
    HttpReply reply = httpRequest(req);
    EXPECT_TRUE(reply.status == 404 || reply.status == 400) << reply.status << " " << reply.body;
  }
  // The same vault path with credentials works, so the refusals above were the path's.
  CommandResult ok = gitShell(home.path(), "git ls-remote " + authURL(server, vault));
  EXPECT_EQ(ok.status, 0) << ok.out;
}

// The same push as in the fixture tests, against a TLS server; git is given the test CA only
// through GIT_SSL_CAINFO.
TEST(ServerGitTlsTest, PushOverTlsWithTheTestCA) {
  ServerOptions options;
  options.tls = true;
  TestServer server(options);
  TempDir home;
  Creds vault = credentials(server);
  std::string work = home / "work";
  ASSERT_EQ(gitShell(home.path(), "git init -q -b master " + work + " && cd " + work +
                                      " && git commit -q --allow-empty -m tls")
                .status,
            0);
  CommandResult untrusted = gitShell(home.path(), "cd " + work + " && git push " + authURL(server, vault) + " master");
  EXPECT_NE(untrusted.status, 0);
  CommandResult pushed = gitShell(home.path(), "cd " + work + " && GIT_SSL_CAINFO=" + server.caFile() + " git push " +
                                                   authURL(server, vault) + " master");
  ASSERT_EQ(pushed.status, 0) << pushed.out << server.logText();
  // The single empty commit "tls" becomes one snapshot.
  EXPECT_EQ(snapshots(server, vault).size(), 1u);
}

TEST_F(ServerGitTest, ManyPushesAtOnce) {
  for (int i = 0; i < 3; ++i) commit("base" + std::to_string(i));

  // 50 vaults, each pushed to once, all at the same time.
  std::vector<Creds> vaults;
  for (int i = 0; i < 50; ++i) vaults.push_back(credentials(server));
  std::vector<std::future<CommandResult>> pushes;
  // Each task captures its Creds by value and the fixture by reference. All the tasks run git in
  // the same work repository at the same time.
  for (const Creds& v : vaults)
    pushes.push_back(std::async(std::launch::async, [&, v] { return inWork("git push -q " + authURL(server, v) + " master"); }));
  for (auto& p : pushes) {
    CommandResult r = p.get();
    EXPECT_EQ(r.status, 0) << r.out;
  }
  // Each vault records exactly the 3 base commits: none lost and none doubled.
  for (const Creds& v : vaults) EXPECT_EQ(snapshots(server, v).size(), 3u);

  // 20 clones push a branch each to one vault, all at the same time.
  Creds shared = credentials(server);
  ASSERT_EQ(inWork("git push -q " + authURL(server, shared) + " master").status, 0);
  std::vector<std::string> clones;
  for (int i = 0; i < 20; ++i) {
    std::string dir = home / ("clone" + std::to_string(i));
    // Clones are taken from the local work repository, not from the server, and each adds one
    // empty commit with its own message. Each push therefore delivers exactly one commit the vault
    // lacks.
    ASSERT_EQ(gitShell(home.path(), "git clone -q " + work + " " + dir + " && cd " + dir +
                                        " && git commit -q --allow-empty -m branch" + std::to_string(i))
                  .status,
              0);
    clones.push_back(dir);
  }
  pushes.clear();
  for (std::size_t i = 0; i < clones.size(); ++i) {
    // Each push creates its own branch b<i>, so no push updates a ref that another push also
    // writes.
    pushes.push_back(std::async(std::launch::async, [&, i] {
      return gitShell(home.path(), "cd " + clones[i] + " && git push -q " + authURL(server, shared) +
                                       " HEAD:refs/heads/b" + std::to_string(i));
    }));
  }
  for (auto& p : pushes) {
    CommandResult r = p.get();
    EXPECT_EQ(r.status, 0) << r.out;
  }
  auto listed = snapshots(server, shared);
  // The 3 base commits plus one per clone give 23 entries.
  EXPECT_EQ(listed.size(), 3u + 20u);
  std::set<std::string> unique;
  for (const auto& e : listed) unique.insert(e.commit_sha());
  // All 23 hashes must differ, so no commit was recorded twice.
  EXPECT_EQ(unique.size(), listed.size());

  fsckClean(shared.id);
  // Checks every seventh vault, indices 0, 7, ..., 49: eight repositories.
  for (std::size_t i = 0; i < vaults.size(); i += 7) fsckClean(vaults[i].id);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace oakhoard::testing
