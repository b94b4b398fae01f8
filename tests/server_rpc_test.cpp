// oakhoard-server's Connect service, spoken to over real HTTP and TLS by libcurl.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "oakhoard/v1/oakhoard.pb.h"
#include "server_fixture.h"
#include "server_test_http.h"

namespace oakhoard::testing {
namespace {

using v1::ExchangeTokenRequest;
using v1::ExchangeTokenResponse;
using v1::ListSnapshotsRequest;
using v1::ListSnapshotsResponse;

// Produces gzip format rather than a zlib stream, because a windowBits of 15 + 16 asks zlib for
// the gzip header and trailer. The buffer is deflateBound plus slack so that one Z_FINISH call
// completes; out is then cut to total_out.
std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The Connect error code of a non-200 reply ("" when the body is not a Connect error).
HttpRequest post(const std::string& url, std::vector<std::string> headers, std::string body) {
  // Packs the URL, headers and body into an HttpRequest, leaving the method and every other field
  // at its default.
  HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  return req;
}

// Parses without throwing. Malformed JSON, a non-object, or a missing or non-string "code" all
// give "". is_object is checked before operator[] reads "code".
std::string errorCode(const HttpReply& reply) {
  auto doc = nlohmann::json::parse(reply.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc["code"].is_string()) return {};
  return doc["code"].get<std::string>();
}

// Trades a vault key for credentials. A non-200 reply records a failure and returns an empty
// response.
ExchangeTokenResponse exchangeKey(const TestServer& server, const std::string& key) {
  ExchangeTokenRequest req;
  req.set_vault_key(key);
  ExchangeTokenResponse resp;
  HttpReply reply = callProto(server, "ExchangeToken", req, &resp);
  EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
  return resp;
}

// Every test starts its own server.
class ServerRpcTest : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(ServerRpcTest, ExchangeTokenGivesCredentialsThatListAnEmptyVault) {
  TestServer::Vault vault = server.createVault();
  ExchangeTokenResponse creds = exchangeKey(server, vault.key);
  EXPECT_EQ(creds.vault_id(), vault.id);
  // The token must be at least 32 characters long.
  EXPECT_GE(creds.agent_token().size(), 32u);
  EXPECT_EQ(creds.git_url(), server.baseURL() + "/git/" + vault.id);

  // A second exchange gives a different token; both stay valid.
  ExchangeTokenResponse again = exchangeKey(server, vault.key);
  // Each exchange mints a new token; the loop below checks that the second exchange did not revoke
  // the first token.
  EXPECT_NE(again.agent_token(), creds.agent_token());

  for (const std::string& token : {creds.agent_token(), again.agent_token()}) {
    ListSnapshotsRequest req;
    req.set_vault_id(vault.id);
    req.set_agent_token(token);
    ListSnapshotsResponse resp;
    HttpReply reply = callProto(server, "ListSnapshots", req, &resp);
    EXPECT_EQ(reply.status, 200);
    // A successful reply keeps the protobuf content type the request used.
    EXPECT_EQ(reply.headers["content-type"], "application/proto");
    EXPECT_EQ(resp.snapshots_size(), 0);
  }

  // The database holds digests only, never the key or the token.
  std::string db = readWholeFile(server.dataDir() + "/oakhoard.db");
  std::string wal = readWholeFile(server.dataDir() + "/oakhoard.db-wal");
  for (const std::string& secret : {vault.key.substr(25), creds.agent_token()}) {
    EXPECT_EQ(db.find(secret), std::string::npos);
    EXPECT_EQ(wal.find(secret), std::string::npos);
  }
  // Nor does the log.
  EXPECT_EQ(server.logText().find(creds.agent_token()), std::string::npos);
}

TEST_F(ServerRpcTest, BadCredentialsAreUnauthenticated) {
  TestServer::Vault a = server.createVault();
  TestServer::Vault b = server.createVault();
  std::string tokenA = exchangeKey(server, a.key).agent_token();

  struct Case {
    const char* name;
    std::string method;
    std::string vaultID, secret;
  };
  // '0' becomes '1' and any other character becomes '0', so wrongKey always differs from a.key in
  // exactly its last place.
  std::string wrongKey = a.key;
  wrongKey.back() = wrongKey.back() == '0' ? '1' : '0';
  // Every case must be answered as unauthenticated rather than as not found or invalid, even the
  // vault id made of dot segments.
  const Case cases[] = {
      {"a key with one character changed", "ExchangeToken", "", wrongKey},
      {"an empty key", "ExchangeToken", "", ""},
      {"a key of another form", "ExchangeToken", "", "not-a-key"},
      {"vault A's token with vault B", "ListSnapshots", b.id, tokenA},
      {"an empty token", "ListSnapshots", a.id, ""},
      {"a hostile vault id", "ListSnapshots", "../../etc", tokenA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply;
    if (c.method == "ExchangeToken") {
      ExchangeTokenRequest req;
      req.set_vault_key(c.secret);
      // nullptr is passed because a 401 reply carries no message to decode.
      reply = callProto(server, c.method, req, nullptr);
    } else {
      ListSnapshotsRequest req;
      req.set_vault_id(c.vaultID);
      req.set_agent_token(c.secret);
      reply = callProto(server, c.method, req, nullptr);
    }
    EXPECT_EQ(reply.status, 401);
    // Error bodies are Connect JSON even when the request was protobuf.
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_EQ(errorCode(reply), "unauthenticated");
  }
}

TEST_F(ServerRpcTest, JsonCodecForCurlUsers) {
  TestServer::Vault vault = server.createVault();
  HttpRequest req;
  req.url = server.baseURL() + "/oakhoard.v1.OakhoardService/ExchangeToken";
  req.headers = {"Content-Type: application/json"};
  // JSON field names are camelCase, and the unknown extra field must be ignored rather than
  // rejected.
  req.body = nlohmann::json{{"vaultKey", vault.key}, {"someFutureField", 1}}.dump();
  HttpReply reply = httpRequest(req);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  auto doc = nlohmann::json::parse(reply.body);
  EXPECT_EQ(doc["vaultId"], vault.id);
  EXPECT_TRUE(doc["agentToken"].is_string());
}

TEST_F(ServerRpcTest, MalformedAndUnsupportedRequests) {
  TestServer::Vault vault = server.createVault();
  ExchangeTokenRequest good;
  good.set_vault_key(vault.key);
  const std::string base = server.baseURL() + "/oakhoard.v1.OakhoardService/";
  const std::string proto = "Content-Type: application/proto";

  struct Case {
    const char* name;
    HttpRequest request;
    long status;
    std::string code;  // empty: no Connect error body expected
  };
  // 2u << 20 sends 2,097,152 bytes as they are. 8u << 20 is 8,388,608 zero bytes that gzip to a
  // small body, so answering it with 429 means the limit applies to the decompressed size. A
  // signed timeout, an 11-digit timeout and protocol version 2 are all invalid.
  std::vector<Case> cases = {
      {"an unknown procedure", post(base + "Nope", {proto}, good.SerializeAsString()), 404, "unimplemented"},
      {"a wrong content type", post(base + "ExchangeToken", {"Content-Type: text/plain"}, "x"), 415, ""},
      {"a body over the limit",
       post(base + "ExchangeToken", {proto}, std::string(2u << 20, 'x')),
       429,
       "resource_exhausted"},
      {"a gzip bomb over the limit",
       post(base + "ExchangeToken", {proto, "Content-Encoding: gzip"}, gzip(std::string(8u << 20, '\0'))),
       429,
       "resource_exhausted"},
      {"malformed protobuf", post(base + "ExchangeToken", {proto}, "\xff\xff\xff"), 400, "invalid_argument"},
      {"malformed JSON", post(base + "ExchangeToken", {"Content-Type: application/json"}, "{"), 400,
       "invalid_argument"},
      {"a timeout with a sign", post(base + "ExchangeToken", {proto, "Connect-Timeout-Ms: -5"}, ""), 400,
       "invalid_argument"},
      {"a timeout of 11 digits",
       post(base + "ExchangeToken", {proto, "Connect-Timeout-Ms: 12345678901"}, ""),
       400,
       "invalid_argument"},
      {"an unknown protocol version",
       post(base + "ExchangeToken", {proto, "Connect-Protocol-Version: 2"}, ""),
       400,
       "invalid_argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = httpRequest(c.request);
    EXPECT_EQ(reply.status, c.status) << reply.error << reply.body;
    // Cases with an empty code, such as the 415, are checked on status alone.
    if (!c.code.empty()) {
      EXPECT_EQ(errorCode(reply), c.code) << reply.body;
    }
  }

  // Bodies the official clients send: chunked, and gzip-compressed.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked gzip body" : "gzip body");
    HttpRequest req = post(base + "ExchangeToken", {proto, "Content-Encoding: gzip"}, gzip(good.SerializeAsString()));
    req.chunked = chunked;
    HttpReply reply = httpRequest(req);
    ExchangeTokenResponse resp;
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(resp.ParseFromString(reply.body));
    EXPECT_EQ(resp.vault_id(), vault.id);
  }
  // An empty chunked body is an empty message: a refused (empty) key.
  HttpRequest empty = post(base + "ExchangeToken", {proto}, "");
  empty.chunked = true;
  EXPECT_EQ(httpRequest(empty).status, 401);

  // After all these requests the server process must still be up.
  EXPECT_TRUE(server.running());
}

// Sends raw bytes over a plain socket. A case passes as long as no 200 status line comes back, and
// the server must then still answer a normal exchange.
TEST_F(ServerRpcTest, BrokenRequestsLeaveTheServerServing) {
  struct Case {
    const char* name;
    std::string raw;
  };
  // The truncated bodies promise more bytes than are sent: Content-Length 100, or a chunk of hex
  // 40 = 64 bytes followed by only 3. rawExchange then half-closes the socket, so the server meets
  // end of input mid-body.
  const Case cases[] = {
      {"a truncated body",
       "POST /oakhoard.v1.OakhoardService/ExchangeToken HTTP/1.1\r\nHost: x\r\nContent-Type: application/proto\r\n"
       "Content-Length: 100\r\n\r\n\x0a\x05hello"},
      {"a truncated chunked body",
       "POST /oakhoard.v1.OakhoardService/ExchangeToken HTTP/1.1\r\nHost: x\r\nContent-Type: application/proto\r\n"
       "Transfer-Encoding: chunked\r\n\r\n40\r\nabc"},
      {"a huge header",
       "POST /oakhoard.v1.OakhoardService/ExchangeToken HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'a') +
           "\r\n\r\n"},
      {"many headers", "GET /api/latest-client HTTP/1.1\r\n" + [] {
         std::string h;
         for (int i = 0; i < 5000; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
         return h;
       }() + "\r\n"},
      {"garbage", std::string("\x16\x03\x01\x00\xff garbage\r\n\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = rawExchange(server.port(), c.raw);
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got.substr(0, 200);
  }
  ASSERT_TRUE(server.running());
  TestServer::Vault vault = server.createVault();
  EXPECT_EQ(exchangeKey(server, vault.key).vault_id(), vault.id);
}

// A server with default options refuses Register with 403 permission_denied. With openRegistration
// it returns a new vault whose key exchanges for the same id.
TEST(ServerRegisterTest, RegistrationIsClosedUnlessOpened) {
  TestServer closed;
  HttpReply refused = callProto(closed, "Register", v1::RegisterRequest(), nullptr);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorCode(refused), "permission_denied");

  ServerOptions options;
  options.openRegistration = true;
  TestServer open(options);
  v1::RegisterResponse created;
  HttpReply reply = callProto(open, "Register", v1::RegisterRequest(), &created);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(created.git_url(), open.baseURL() + "/git/" + created.vault_id());
  EXPECT_EQ(exchangeKey(open, created.vault_key()).vault_id(), created.vault_id());
}

TEST(ServerTlsTest, RpcOverTlsWithTheTestCA) {
  ServerOptions options;
  options.tls = true;
  TestServer server(options);
  ASSERT_EQ(server.baseURL().rfind("https://localhost:", 0), 0u);
  TestServer::Vault vault = server.createVault();
  ExchangeTokenResponse creds = exchangeKey(server, vault.key);
  EXPECT_EQ(creds.git_url(), server.baseURL() + "/git/" + vault.id);

  // Without the test CA the certificate is not trusted.
  HttpRequest untrusted =
      post(server.baseURL() + "/oakhoard.v1.OakhoardService/ExchangeToken", {"Content-Type: application/proto"}, "");
  // /dev/null as the CA bundle trusts nothing, so curl fails the handshake. httpRequest then
  // returns before reading a status, which must still read 0.
  untrusted.caFile = "/dev/null";
  EXPECT_EQ(httpRequest(untrusted).status, 0);
}

}  // namespace
}  // namespace oakhoard::testing
