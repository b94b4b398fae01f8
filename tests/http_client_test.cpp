/*
 * Tests HttpClient::perform against a ScriptedServer that replies from a pushed queue or a default
 * reply and records every request and connection. The tests cover request framing, connection
 * reuse, body limits, streaming to onBody, deadlines and cancellation, broken replies, redirects,
 * concurrent use of one client, the CA file variable and refused connections. Failures are told
 * apart by their httpErrc code.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "http_client.h"
#include "scripted_server.h"
#include "test_support.h"

namespace oakhoard {
namespace {

using namespace std::chrono_literals;
using testing::httpReply;
using testing::ScriptedServer;
using testing::scriptedReply;

// A file-level object, so it is constructed before and destroyed after every HttpClient in these
// tests.
const CurlGlobal curlGlobal;

// A request with the default method, which the server records as GET, and a 10-second deadline, so
// a hung request fails the test instead of waiting.
httpRequest get(const std::string& url) {
  httpRequest r;
  r.url = url;
  r.deadline = std::chrono::steady_clock::now() + 10s;
  return r;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HttpClient, SendsTheRequestAsGivenAndReusesTheConnection) {
  ScriptedServer server;
  server.setDefault(httpReply(200, {{"X-Reply", "yes"}}, "hello"));
  HttpClient client;

  httpRequest post = get(server.baseURL() + "/upload?x=1");
  post.method = "POST";
  post.body = std::string("bin\0ary", 7) + std::string(300 * 1024, 'z');  // past libcurl's Expect threshold
  // An empty header value removes that header: the server must see no Accept at all.
  post.headers = {{"Content-Type", "application/proto"}, {"Accept", ""}};
  auto first = client.perform(post);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(first->header("x-reply"), "yes");

  auto second = client.perform(get(server.baseURL() + "/again"));
  ASSERT_TRUE(second) << second.error().text;

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/upload?x=1");
  EXPECT_EQ(reqs[0].body, post.body);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/proto");
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(post.body.size()));
  EXPECT_FALSE(reqs[0].header("Expect"));
  EXPECT_FALSE(reqs[0].header("Accept"));
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/again");
  EXPECT_EQ(server.connections(), 1) << "the second request should reuse the first connection";
}

// With maxBodyBytes at 1000, exactly 1000 bytes pass. 1001 bytes fail with bodyTooLarge, as does a
// 3 MiB body.
TEST(HttpClient, BodyLimitCountsBytesAsTheyArrive) {
  struct Case {
    const char* name;
    std::size_t bodySize;
    bool ok;
  };
  const Case cases[] = {
      {"a body of exactly the limit passes", 1000, true},
      {"one byte more fails", 1001, false},
      {"a much larger body fails", 3 << 20, false},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.push(httpReply(200, {}, std::string(c.bodySize, 'b')));
    httpRequest req = get(server.baseURL() + "/");
    req.maxBodyBytes = 1000;
    auto reply = client.perform(req);
    if (c.ok) {
      ASSERT_TRUE(reply) << reply.error().text;
      EXPECT_EQ(reply->body.size(), c.bodySize);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code, httpErrc::bodyTooLarge);
      EXPECT_EQ(reply.error().text, "reply body larger than 1000 bytes");
    }
  }
}

// With onBody set, the 200 KiB body arrives in pieces through the sink, and reply->body stays
// empty. An error from the sink ends the request and comes back with its text unchanged.
TEST(HttpClient, StreamsTheBodyToASinkWhoseErrorEndsTheRequest) {
  ScriptedServer server;
  server.setDefault(httpReply(200, {}, std::string(200 * 1024, 's')));
  HttpClient client;

  std::size_t got = 0;
  httpRequest req = get(server.baseURL() + "/");
  req.onBody = [&](std::string_view piece) -> Status {
    got += piece.size();
    return {};
  };
  auto reply = client.perform(req);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(got, 200u * 1024);
  EXPECT_TRUE(reply->body.empty());

  req.onBody = [](std::string_view) -> Status { return fail("extract: disk full"); };
  auto failed = client.perform(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "extract: disk full");
}

TEST(HttpClient, DeadlineEndsAStalledRequestOnTime) {
  ScriptedServer server;
  server.setDefault({"", false, true});
  HttpClient client;

  httpRequest req = get(server.baseURL() + "/");
  auto start = std::chrono::steady_clock::now();
  // With a 700 ms deadline the error must not come before 0.69 s, and must come well before 2 s.
  req.deadline = start + 700ms;
  auto reply = client.perform(req);
  const double took = secondsSince(start);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, httpErrc::deadlineExceeded) << reply.error().text;
  EXPECT_GE(took, 0.69);
  EXPECT_LT(took, 2.0);

  // A deadline already passed sends nothing at all.
  req.deadline = std::chrono::steady_clock::now() - 1ms;
  auto late = client.perform(req);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, httpErrc::deadlineExceeded);
  // Still one request in total: the stalled one above. The late call sent nothing.
  EXPECT_EQ(server.requests().size(), 1u);
}

// A stop requested 200 ms in ends the wait with cancelled, and the call must return within 3 s.
TEST(HttpClient, CancelEndsAStalledRequest) {
  ScriptedServer server;
  server.setDefault({"", false, true});
  HttpClient client;

  std::stop_source stop;
  httpRequest req = get(server.baseURL() + "/");
  req.cancel = stop.get_token();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto reply = client.perform(req);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, httpErrc::cancelled);
  EXPECT_LT(secondsSince(start), 3.0);
}

// Each reply breaks HTTP in its own way: one 2 MiB header, 30000 headers of about 1.7 MB in all, a
// body 900 bytes short, no reply at all, or text that is not HTTP. Each must end in a transport
// error with a non-empty message.
TEST(HttpClient, HostileRepliesEndInOneClearError) {
  const std::string hugeHeader = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\nContent-Length: 0\r\n\r\n";
  std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 30000; ++i) manyHeaders += "X-Header-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  manyHeaders += "Content-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    scriptedReply reply;
  };
  const Case cases[] = {
      {"one enormous header", {hugeHeader, true, false}},
      {"headers adding up past the limit", {manyHeaders, true, false}},
      {"the connection closes in the middle of the body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'), true, false}},
      {"the connection closes before any reply", {"", true, false}},
      {"no HTTP at all", {"SSH-2.0-OpenSSH\r\n\r\n", true, false}},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.push(c.reply);
    auto reply = client.perform(get(server.baseURL() + "/"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, httpErrc::transport) << reply.error().text;
    EXPECT_FALSE(reply.error().text.empty());
  }
}

// With maxRedirects left at its default, the 307 comes back as a reply after one request. With 5
// allowed, the client follows five redirects after the first request, and the sixth is an error
// mentioning redirect: 1 + 6 requests in all.
TEST(HttpClient, RedirectsAreHandedBackOrFollowedUpToTheLimit) {
  ScriptedServer server;
  server.setDefault(httpReply(307, {{"Location", "/loop"}}, ""));
  HttpClient client;

  auto handedBack = client.perform(get(server.baseURL() + "/loop"));
  ASSERT_TRUE(handedBack) << handedBack.error().text;
  EXPECT_EQ(handedBack->status, 307);
  EXPECT_EQ(server.requests().size(), 1u);

  httpRequest follow = get(server.baseURL() + "/loop");
  follow.maxRedirects = 5;
  auto looped = client.perform(follow);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().code, httpErrc::transport);
  EXPECT_NE(looped.error().text.find("redirect"), std::string::npos) << looped.error().text;
  EXPECT_EQ(server.requests().size(), 1u + 6u);
}

// 8 threads make 15 requests each through one client. All 120 requests must succeed, and no more
// than 16 connections may be opened.
TEST(HttpClient, RequestsFromManyThreadsAtOnce) {
  ScriptedServer server;
  server.setDefault(httpReply(200, {}, "pong"));
  HttpClient client;
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto reply = client.perform(get(server.baseURL() + "/ping"));
          if (reply && reply->body == "pong") ++good;
        }
      });
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_LE(server.connections(), 2 * kThreads) << "idle connections should be reused";
}

// A CA file that cannot be opened fails with invalidRequest, and the error is prefixed with
// OAKHOARD_CA_FILE. No request reaches the server. Setting the variable empty makes
// configuredCAFile return empty.
TEST(HttpClient, UnreadableCAFileFailsBeforeSending) {
  ScriptedServer server;
  testing::TempDir dir;
  testing::EnvGuard env;
  env.set(caFileVariable, dir / "missing.pem");
  EXPECT_EQ(configuredCAFile(), dir / "missing.pem");
  HttpClient client;
  auto reply = client.perform(get(server.baseURL() + "/"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, httpErrc::invalidRequest);
  EXPECT_EQ(reply.error().text, "OAKHOARD_CA_FILE: open " + (dir / "missing.pem") + ": No such file or directory");
  EXPECT_TRUE(server.requests().empty());

  env.set(caFileVariable, "");
  EXPECT_EQ(configuredCAFile(), "");
}

// Takes the port of a server that has already been destroyed, so the connect is refused. The error
// text must name the host.
TEST(HttpClient, ConnectionRefusedIsATransportError) {
  int port;
  {
    ScriptedServer gone;
    port = gone.port();
  }
  HttpClient client;
  auto reply = client.perform(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, httpErrc::transport);
  EXPECT_NE(reply.error().text.find("127.0.0.1"), std::string::npos) << reply.error().text;
}

}  // namespace
}  // namespace oakhoard
