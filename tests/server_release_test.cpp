// oakhoard-server's release endpoint: publishing with the command-line subcommand,
// /api/latest-client, and serving archives and companion files (and nothing else).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server_fixture.h"
#include "server_test_http.h"

namespace oakhoard::testing {
namespace {

HttpReply get(const TestServer& server, const std::string& path) {
  HttpRequest req;
  req.method = "GET";
  req.url = server.baseURL() + path;
  req.caFile = server.caFile();
  return httpRequest(req);
}

// Publishes through the server binary; gives its exit status and output.
CommandResult publish(const std::string& releases, const std::string& version, const std::string& archives) {
  return runCommand(serverBinary() + " publish-release --releases-dir " + releases + " --version " + version + " " +
                    archives + " 2>&1");
}

TEST(ServerReleaseTest, PublishedReleaseIsAnnouncedAndServed) {
  TempDir dir;
  std::string releases = dir / "releases";
  ServerOptions options;
  options.releasesDir = releases;
  TestServer server(options);

  // Nothing published yet: no JSON object that a client could take for a release.
  HttpReply none = get(server, "/api/latest-client");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(nlohmann::json::parse(none.body, nullptr, false).is_discarded());

  // A real archive, made by tar, holding the binary in a folder.
  writeFile(dir / "stage/oakhoard_0.2.0/oakhoard", "#!/bin/sh\necho new\n");
  std::string archive = dir / "oakhoard_0.2.0_darwin_amd64.tar.gz";
  ASSERT_EQ(runCommand("tar -czf " + archive + " -C " + (dir / "stage") + " oakhoard_0.2.0").status, 0);
  writeFile(dir / "oakhoard_0.2.0_linux_amd64.zip", "zip bytes");

  CommandResult misnamed = publish(releases, "0.2.0", dir / "stage/oakhoard_0.2.0/oakhoard");
  EXPECT_NE(misnamed.status, 0) << misnamed.out;
  CommandResult wrongVersion = publish(releases, "0.3.0", archive);
  EXPECT_NE(wrongVersion.status, 0) << wrongVersion.out;

  CommandResult published = publish(releases, "0.2.0", archive + " " + (dir / "oakhoard_0.2.0_linux_amd64.zip"));
  ASSERT_EQ(published.status, 0) << published.out;

  HttpReply latest = get(server, "/api/latest-client");
  ASSERT_EQ(latest.status, 200);
  auto doc = nlohmann::json::parse(latest.body);
  EXPECT_EQ(doc["version"], "0.2.0");
  const std::string downloadURL = doc["download_url"];
  EXPECT_EQ(downloadURL, server.baseURL() + "/releases/oakhoard_0.2.0");

  // The address the client builds from download_url serves the archive unchanged.
  HttpRequest req;
  req.method = "GET";
  req.url = downloadURL + "_darwin_amd64.tar.gz";
  HttpReply download = httpRequest(req);
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.body, readWholeFile(archive));
  EXPECT_EQ(download.headers["content-type"], "application/gzip");

  HttpReply sums = get(server, "/releases/oakhoard_0.2.0_checksums.txt");
  ASSERT_EQ(sums.status, 200);
  CommandResult expected = runCommand("cd " + dir.path() + " && sha256sum oakhoard_0.2.0_darwin_amd64.tar.gz");
  EXPECT_NE(sums.body.find(expected.out), std::string::npos) << sums.body;

  // Nothing outside the releases folder, and no hidden or missing file.
  writeFile(dir / "secret.txt", "secret");
  writeFile(releases + "/.hidden", "hidden");
  for (const char* path : {"/releases/..%2fsecret.txt", "/releases/../secret.txt", "/releases/.hidden",
                                  "/releases/%2e%2e/secret.txt", "/releases/missing.tar.gz", "/releases/"}) {
    SCOPED_TRACE(path);
    HttpReply reply = get(server, path);
    EXPECT_TRUE(reply.status == 404 || reply.status == 400) << reply.status;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }

  // A newer release replaces the announcement.
  std::string next = dir / "oakhoard_0.3.0_darwin_amd64.tar.gz";
  ASSERT_EQ(runCommand("cp " + archive + " " + next).status, 0);
  ASSERT_EQ(publish(releases, "0.3.0", next).status, 0);
  EXPECT_EQ(nlohmann::json::parse(get(server, "/api/latest-client").body)["version"], "0.3.0");
}

}  // namespace
}  // namespace oakhoard::testing
