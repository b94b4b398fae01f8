// A small HTTP server for protocol tests: it listens on 127.0.0.1 on a port of its own
// choosing, records every request (method, target, headers, body bytes) and answers
// each with raw bytes from a script, so that tests can send replies no well-behaved
// server would: stalls, bodies cut short, redirect loops, enormous headers.
//
// The server runs its own threads (one accepting, one per connection); every member
// may be called from the test's thread while they run. Destruction stops everything
// and waits for those threads, also for stalled connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace oakhoard::testing {

struct recordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;                                          // the bytes after the headers

  // The first header of this name (letter case ignored), if sent.
  std::optional<std::string> header(std::string_view name) const;
};

// What the server does with one request.
struct scriptedReply {
  std::string bytes;   // written as they are, nothing added
  bool close = false;  // close the connection after writing `bytes`
  bool stall = false;  // write nothing and hold the connection until the client leaves
};

// A complete reply: status line, the headers given, a Content-Length, the body.
scriptedReply httpReply(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body);

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string baseURL() const;

  // Answers the next request with `reply`; replies are used in the order queued.
  void push(scriptedReply reply);
  // The reply to every request once the queue is empty (without one: a 500 and close).
  void setDefault(scriptedReply reply);

  std::vector<recordedRequest> requests() const;
  // Connections accepted so far.
  int connections() const;

 private:
  void acceptLoop();
  void serve(int fd);
  scriptedReply next();

  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int port_ = 0;
  mutable std::mutex lock_;
  std::deque<scriptedReply> queue_;
  std::optional<scriptedReply> default_;
  std::vector<recordedRequest> requests_;
  int connections_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace oakhoard::testing
