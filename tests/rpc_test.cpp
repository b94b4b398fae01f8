/*
 * Tests the Connect-protocol RPC client against ScriptedServer, a local HTTP server that answers
 * from a queue of scripted replies or from a default one and records each request. The tests check
 * the exact unary request (target, headers, timeout and body) and reply decoding with gzip and
 * size limits. They also check that every failure maps to a connectCode with text made of the
 * code's name, a colon and a message. Deadlines, cancellation, bad base URLs, redaction of sent
 * secrets and one HTTP client shared across threads are covered as well. Helpers build protobuf
 * and gzip bodies so each case controls the bytes on the wire.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "http_client.h"
#include "rpc.h"
#include "scripted_server.h"
#include "test_support.h"
#include "version.h"

namespace oakhoard {
namespace {

using namespace std::chrono_literals;
using testing::httpReply;
using testing::ScriptedServer;
using testing::scriptedReply;

// A namespace-scope instance, so it is constructed before any test runs and lives until the
// program ends.
const CurlGlobal curlGlobal;

// Compresses data into one complete gzip stream. It uses EXPECT rather than ASSERT because ASSERT
// cannot be used in a function that returns a value.
std::string gzip(std::string_view data) {
  z_stream zs{};
  // A window-bits value of 16 + MAX_WBITS makes zlib write a gzip header and trailer instead of a
  // zlib wrapper.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 64 * 1024> buf;
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    // With Z_FINISH, deflate returns Z_OK when the 64 KiB buffer fills before all output is
    // written, and Z_STREAM_END once the stream is complete. The loop therefore drains one buffer
    // per pass.
    rc = deflate(&zs, Z_FINISH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  deflateEnd(&zs);
  return out;
}

// Wraps a message as a 200 reply with the protobuf content type, the form a successful unary call
// expects.
scriptedReply protoReply(const google::protobuf::MessageLite& message) {
  return httpReply(200, {{"Content-Type", "application/proto"}}, message.SerializeAsString());
}

v1::ExchangeTokenResponse tokenReply(std::string id, std::string token, std::string gitURL) {
  v1::ExchangeTokenResponse r;
  r.set_vault_id(std::move(id));
  r.set_agent_token(std::move(token));
  r.set_git_url(std::move(gitURL));
  return r;
}

v1::ExchangeTokenRequest keyRequest(std::string key) {
  v1::ExchangeTokenRequest r;
  r.set_vault_key(std::move(key));
  return r;
}

// Builds a fresh client per call with a 10 s default deadline and a fixed key, for tests that care
// only about the reply.
Result<v1::ExchangeTokenResponse> exchange(const std::string& base, const callContext& ctx = withTimeout(10s),
                                           const std::string& key = "key") {
  return newServiceClient(base, httpClient())->ExchangeToken(ctx, keyRequest(key));
}

TEST(ServerURL, EnvironmentOverridesVerbatim) {
  testing::EnvGuard env;
  env.unset("OAKHOARD_SERVER_URL");
  EXPECT_EQ(serverURL(), "https://vault.oakhoard.app");
  env.set("OAKHOARD_SERVER_URL", "");
  EXPECT_EQ(serverURL(), "https://vault.oakhoard.app");
  // Any non-empty value is returned as it is, blanks and trailing slash included, while unset and
  // empty fall back to the built-in default.
  env.set("OAKHOARD_SERVER_URL", " http://127.0.0.1:9/base/ ");
  EXPECT_EQ(serverURL(), " http://127.0.0.1:9/base/ ");
}

TEST(ConnectClient, SendsTheUnaryRequestExactly) {
  struct Case {
    const char* name;
    std::string suffix;  // appended to http://127.0.0.1:PORT
    std::string target;
  };
  const Case cases[] = {
      {"no base path", "", "/oakhoard.v1.OakhoardService/ExchangeToken"},
      {"a trailing slash is not doubled", "/", "/oakhoard.v1.OakhoardService/ExchangeToken"},
      {"a base path comes first", "/vault/api", "/vault/api/oakhoard.v1.OakhoardService/ExchangeToken"},
      {"a base path with a trailing slash", "/vault/api/", "/vault/api/oakhoard.v1.OakhoardService/ExchangeToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.push(protoReply(tokenReply("v1", "tok", "https://git/v1")));
    // Blanks around the key are part of it.
    auto reply = exchange(server.baseURL() + c.suffix, withTimeout(15s), "  my key ");
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->vault_id(), "v1");
    EXPECT_EQ(reply->agent_token(), "tok");
    EXPECT_EQ(reply->git_url(), "https://git/v1");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    // The target is the base path with one trailing slash dropped, followed by the fully qualified
    // service and method names.
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("Content-Type"), "application/proto");
    EXPECT_EQ(r.header("Connect-Protocol-Version"), "1");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(r.header("User-Agent"), std::string("oakhoard-connect/") + version);
    // The header carries the remaining deadline in whole milliseconds. Some time passes before
    // sending, so a 15 s deadline yields a value above 14000 and at most 15000.
    ASSERT_TRUE(r.header("Connect-Timeout-Ms"));
    const long long timeout = std::atoll(r.header("Connect-Timeout-Ms")->c_str());
    EXPECT_GT(timeout, 14000);
    EXPECT_LE(timeout, 15000);
    // Requests are sent uncompressed and, for ExchangeToken, without an Authorization header.
    EXPECT_FALSE(r.header("Content-Encoding"));
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_EQ(r.body, keyRequest("  my key ").SerializeAsString());
  }
}

TEST(ConnectClient, TimeoutHeaderOnlyForDeadlinesThatFit) {
  struct Case {
    const char* name;
    callContext ctx;
  };
  // The second deadline is 20,000,000,000 ms, which is eleven digits, one more than the header
  // allows, so it too is left out.
  const Case cases[] = {
      {"no deadline", callContext{}},
      {"a deadline beyond ten digits of milliseconds", withTimeout(std::chrono::milliseconds(20'000'000'000LL))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.push(protoReply(tokenReply("v", "t", "g")));
    auto reply = exchange(server.baseURL(), c.ctx);
    ASSERT_TRUE(reply) << reply.error().text;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests()[0].header("Connect-Timeout-Ms"));
  }
}

TEST(ConnectClient, DecodesReplies) {
  ScriptedServer server;
  // The three replies are served in push order: the loop below takes the first two, and
  // ListSnapshots gets the empty one.
  const auto full = tokenReply("vault-7", "agent-token", "");
  // An unknown field 15 (varint 1) must be ignored.
  const std::string withUnknown = full.SerializeAsString() + std::string("\x78\x01", 2);
  server.push(httpReply(200, {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}},
                        gzip(full.SerializeAsString())));
  // Content-type matching ignores letter case and any parameters after a semicolon.
  server.push(httpReply(200, {{"Content-Type", "Application/Proto; charset=binary"}}, withUnknown));
  server.push(httpReply(200, {{"Content-Type", "application/proto"}}, ""));

  for (const char* name : {"gzip", "unknown field and content-type parameters"}) {
    SCOPED_TRACE(name);
    auto reply = exchange(server.baseURL());
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->vault_id(), "vault-7");
    EXPECT_EQ(reply->agent_token(), "agent-token");
    // An empty git_url decodes to the empty default.
    EXPECT_EQ(reply->git_url(), "");
  }

  v1::ListSnapshotsRequest list;
  list.set_vault_id("vault-7");
  list.set_agent_token("agent-token");
  // An empty body is a valid encoding of a message with no fields, so it decodes to zero
  // snapshots.
  auto empty = newServiceClient(server.baseURL(), httpClient())->ListSnapshots(withTimeout(10s), list);
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(empty->snapshots_size(), 0);
  EXPECT_EQ(server.requests().back().target, "/oakhoard.v1.OakhoardService/ListSnapshots");
  EXPECT_EQ(server.requests().back().body, list.SerializeAsString());
}

// A ListSnapshotsResponse whose encoding is exactly `size` bytes.
std::string listReplyOfSize(std::size_t size) {
  // The tag and length-prefix overhead depends on varint widths. Rather than compute it, the loop
  // tries lengths from size-16 upward until one serializes to exactly size bytes, and reports a
  // failure if none does.
  for (std::size_t sha = size - 16; sha < size; ++sha) {
    v1::ListSnapshotsResponse r;
    r.add_snapshots()->set_commit_sha(std::string(sha, 'a'));
    std::string bytes = r.SerializeAsString();
    if (bytes.size() == size) return bytes;
  }
  ADD_FAILURE() << "no message of " << size << " bytes";
  return {};
}

TEST(ConnectClient, ReplySizeLimitBeforeAndAfterDecompression) {
  // maxReplyBytes is the limit the case names call 4 MiB. A reply of exactly that size passes, and
  // one byte more fails.
  const std::string atLimit = listReplyOfSize(maxReplyBytes);
  const std::string overLimit = listReplyOfSize(maxReplyBytes + 1);
  struct Case {
    const char* name;
    scriptedReply reply;
    bool ok;
  };
  // The repeated 'a' payload of overLimit compresses far below the limit, so the gzip case is
  // caught only by the inflated size. A 5 MiB error body with status 503 also fails as
  // resource_exhausted, not unavailable.
  const Case cases[] = {
      {"exactly 4 MiB passes", httpReply(200, {{"Content-Type", "application/proto"}}, atLimit), true},
      {"exactly 4 MiB after decompression passes",
       httpReply(200, {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}}, gzip(atLimit)), true},
      {"one byte over 4 MiB with status 200", httpReply(200, {{"Content-Type", "application/proto"}}, overLimit),
       false},
      {"a small gzip body that inflates past 4 MiB",
       httpReply(200, {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}}, gzip(overLimit)),
       false},
      {"an error body over 4 MiB", httpReply(503, {{"Content-Type", "text/html"}}, std::string(5 << 20, 'e')),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.push(c.reply);
    auto reply = newServiceClient(server.baseURL(), httpClient())->ListSnapshots(withTimeout(10s), {});
    if (c.ok) {
      ASSERT_TRUE(reply) << reply.error().text;
      ASSERT_EQ(reply->snapshots_size(), 1);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code, connectCode::resourceExhausted) << reply.error().text;
      EXPECT_TRUE(reply.error().text.starts_with("resource_exhausted: ")) << reply.error().text;
    }
  }
}

TEST(ConnectClient, FailuresMapToConnectCodes) {
  const std::string proto = tokenReply("v", "t", "g").SerializeAsString();
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  struct Case {
    const char* name;
    scriptedReply reply;
    connectCode code;
    std::string text;  // exact, or empty to check only the code
  };
  // Without a usable JSON body, the code follows the HTTP status: 400 is internal, 401
  // unauthenticated, 403 permission_denied, 404 unimplemented, 429 and 502 to 504 unavailable, and
  // 500 and 302 unknown. A JSON body with a known code wins over the status, so a 500 can give
  // resource_exhausted. A 200 with a foreign content type is unknown, but application/json,
  // another Connect codec, is internal. A body shorter than its Content-Length and 3 MiB of
  // headers both fail as unavailable.
  const Case cases[] = {
      {"a JSON error body", httpReply(401, json, R"({"code":"unauthenticated","message":"invalid vault key"})"),
       connectCode::unauthenticated, "unauthenticated: invalid vault key"},
      {"a JSON error body beats the status",
       httpReply(500, json, R"({"code":"resource_exhausted","message":"too many vaults"})"),
       connectCode::resourceExhausted, "resource_exhausted: too many vaults"},
      {"a gzip JSON error body",
       httpReply(403, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
                 gzip(R"({"code":"permission_denied","message":"no"})")),
       connectCode::permissionDenied, "permission_denied: no"},
      {"a JSON body with an unknown code falls back to the status",
       httpReply(404, json, R"({"code":"teapot","message":"x"})"), connectCode::unimplemented,
       "unimplemented: HTTP status 404"},
      {"400 without a body", httpReply(400, {}, ""), connectCode::internal, "internal: HTTP status 400"},
      {"401 without a body", httpReply(401, {}, ""), connectCode::unauthenticated, "unauthenticated: HTTP status 401"},
      {"403 without a body", httpReply(403, {}, ""), connectCode::permissionDenied, ""},
      {"404 without a body", httpReply(404, {}, ""), connectCode::unimplemented, ""},
      {"429 without a body", httpReply(429, {}, ""), connectCode::unavailable, ""},
      {"502 with an HTML page", httpReply(502, {{"Content-Type", "text/html"}}, "<h1>Bad gateway</h1>"),
       connectCode::unavailable, "unavailable: HTTP status 502"},
      {"503 without a body", httpReply(503, {}, ""), connectCode::unavailable, ""},
      {"504 without a body", httpReply(504, {}, ""), connectCode::unavailable, ""},
      {"500 with broken JSON", httpReply(500, json, "{\"code\":"), connectCode::unknown, "unknown: HTTP status 500"},
      {"a redirect is not followed", httpReply(302, {{"Location", "/elsewhere"}}, ""), connectCode::unknown,
       "unknown: HTTP status 302"},
      {"a foreign content type", httpReply(200, {{"Content-Type", "text/html"}}, "<html>"), connectCode::unknown,
       "unknown: invalid content-type: \"text/html\"; expecting \"application/proto\""},
      {"another Connect codec", httpReply(200, json, "{}"), connectCode::internal,
       "internal: invalid content-type: \"application/json\"; expecting \"application/proto\""},
      {"no content type", httpReply(200, {}, proto), connectCode::unknown, ""},
      {"garbage protobuf", httpReply(200, {{"Content-Type", "application/proto"}}, "\xff\xff\xff\xff"),
       connectCode::internal, "internal: unmarshal into oakhoard.v1.ExchangeTokenResponse: invalid protobuf data"},
      {"invalid UTF-8 in a string field",
       httpReply(200, {{"Content-Type", "application/proto"}}, std::string("\x0a\x02\xc3\x28", 4)),
       connectCode::internal, ""},
      {"truncated protobuf",
       httpReply(200, {{"Content-Type", "application/proto"}}, proto.substr(0, proto.size() - 1)),
       connectCode::internal, ""},
      {"truncated gzip",
       httpReply(200, {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}},
                 gzip(proto).substr(0, 12)),
       connectCode::internal, "internal: decompress reply: unexpected end of gzip data"},
      {"corrupt gzip",
       httpReply(200, {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}}, "not gzip at all"),
       connectCode::internal, ""},
      {"an unknown content encoding",
       httpReply(200, {{"Content-Type", "application/proto"}, {"Content-Encoding", "br"}}, proto),
       connectCode::internal, "internal: unknown compression \"br\": supported encodings are gzip"},
      {"the connection closes in the middle of the body",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/proto\r\nContent-Length: 500\r\n\r\n" + proto, true, false},
       connectCode::unavailable, ""},
      {"enormous headers",
       {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(3 << 20, 'h') + "\r\n\r\n", true, false},
       connectCode::unavailable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.push(c.reply);
    auto reply = exchange(server.baseURL());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, c.code) << reply.error().text;
    // Every error text is the code's name, a colon, a blank and a message that is not empty.
    const std::string prefix = std::string(connectCodeName(c.code)) + ": ";
    EXPECT_TRUE(reply.error().text.starts_with(prefix)) << reply.error().text;
    EXPECT_GT(reply.error().text.size(), prefix.size()) << "a message follows the code";
    if (!c.text.empty()) {
      EXPECT_EQ(reply.error().text, c.text);
    }
    EXPECT_EQ(server.requests().size(), 1u) << "no retries";
  }
}

TEST(ConnectClient, RedirectLoopEndsAfterOneRequest) {
  ScriptedServer server;
  // Every request gets the same redirect to the method's own path, so following it would loop. A
  // single recorded request shows that none is followed.
  server.setDefault(httpReply(307, {{"Location", "/oakhoard.v1.OakhoardService/ExchangeToken"}}, ""));
  auto reply = exchange(server.baseURL());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "unknown: HTTP status 307");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ConnectClient, DeadlineAndCancellation) {
  ScriptedServer server;
  // This default reply keeps the call waiting, so it can end only by its deadline.
  server.setDefault({"", false, true});

  auto start = std::chrono::steady_clock::now();
  auto stalled = exchange(server.baseURL(), withTimeout(800ms));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().code, connectCode::deadlineExceeded) << stalled.error().text;
  EXPECT_TRUE(stalled.error().text.starts_with("deadline_exceeded: ")) << stalled.error().text;
  // The elapsed time must cover the 800 ms deadline, with 0.79 leaving 10 ms of slack, yet stay
  // well under 2 s.
  EXPECT_GE(took, 0.79);
  EXPECT_LT(took, 2.0) << "the call must end in about the deadline";

  // A negative timeout is already past, so the call fails before anything is sent.
  auto late = exchange(server.baseURL(), withTimeout(-1ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "deadline_exceeded: deadline exceeded");

  std::stop_source stop;
  stop.request_stop();
  callContext cancelled = withTimeout(10s);
  // The stop is requested before the call, so the call fails as canceled without sending a
  // request.
  cancelled.cancel = stop.get_token();
  auto gone = exchange(server.baseURL(), cancelled);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, connectCode::canceled);
  EXPECT_EQ(server.requests().size(), 1u) << "nothing is sent after the deadline or a cancel";
}

TEST(ConnectClient, BadBaseURLsFailEveryCall) {
  int closedPort;
  {
    ScriptedServer gone;
    // The port of a server destroyed at the end of this block, so nothing listens on it
    // afterwards.
    closedPort = gone.port();
  }
  struct Case {
    const char* name;
    std::string base;
    std::string prefix;
  };
  // Malformed bases fail as an invalid base URL, including the padded one since nothing is
  // trimmed. A well-formed URL with nobody listening fails as plain unavailable.
  const Case cases[] = {
      {"empty", "", "unavailable: invalid base URL: "},
      {"no scheme", "vault.oakhoard.app", "unavailable: invalid base URL: "},
      {"not HTTP", "ftp://127.0.0.1/x", "unavailable: invalid base URL: \"ftp://127.0.0.1/x\": unsupported scheme"},
      {"no host", "http://", "unavailable: invalid base URL: "},
      {"blanks around it", " http://127.0.0.1:1 ", "unavailable: invalid base URL: "},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closedPort), "unavailable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client is created even for a bad base URL. The fault shows on each call, with the same
    // code for both methods.
    auto client = newServiceClient(c.base, httpClient());
    auto reply = client->ExchangeToken(withTimeout(5s), keyRequest("k"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, connectCode::unavailable);
    EXPECT_TRUE(reply.error().text.starts_with(c.prefix)) << reply.error().text;
    auto list = client->ListSnapshots(withTimeout(5s), {});
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().code, connectCode::unavailable);
  }
}

TEST(ConnectClient, SecretsSentAreNeverEchoedInErrors) {
  const std::string key = "vk_live_4f9d2c1e";
  const std::string token = "at_8b7e6d5c4b3a";
  ScriptedServer server;
  // Every occurrence of a secret sent in the request is replaced in the server's message: the key
  // once in the first reply, and the token twice in the second.
  server.push(httpReply(401, {{"Content-Type", "application/json"}},
                        R"({"code":"unauthenticated","message":"bad key )" + key + R"("})"));
  server.push(httpReply(403, {{"Content-Type", "application/json"}},
                        R"({"code":"permission_denied","message":"token )" + token + " revoked, token=" + token + R"("})"));
  auto client = newServiceClient(server.baseURL(), httpClient());

  auto exchanged = client->ExchangeToken(withTimeout(10s), keyRequest(key));
  ASSERT_FALSE(exchanged);
  EXPECT_EQ(exchanged.error().text, "unauthenticated: bad key [redacted]");
  EXPECT_EQ(exchanged.error().code, connectCode::unauthenticated);

  v1::ListSnapshotsRequest list;
  list.set_vault_id("v");
  list.set_agent_token(token);
  auto listed = client->ListSnapshots(withTimeout(10s), list);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text, "permission_denied: token [redacted] revoked, token=[redacted]");
}

TEST(ConnectClient, ConcurrentCallsShareTheHttpClient) {
  ScriptedServer server;
  server.setDefault(protoReply(tokenReply("v", "t", "g")));
  std::atomic<int> good{0};
  testing::EnvGuard env;
  // rpcClient() takes its address from this variable, since every call must reach the scripted
  // server to count.
  env.set("OAKHOARD_SERVER_URL", server.baseURL());
  {
    // jthreads join when the block ends, so every call has finished before the count is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i)
          if (rpcClient()->ExchangeToken(withTimeout(10s), keyRequest("k"))) ++good;
      });
  }
  // 6 threads times 10 calls gives 60, and any failure under concurrent use lowers the count.
  EXPECT_EQ(good.load(), 60);
}

}  // namespace
}  // namespace oakhoard
