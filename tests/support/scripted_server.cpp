/*
 * Runs a loopback HTTP/1.1 server whose replies the test scripts. The constructor binds a
 * kernel-chosen port and starts an accepting thread that creates one worker per connection. Each
 * worker reads requests (head plus Content-Length body), logs them, and sends the next queued
 * reply, else the default, else a 500 that closes the connection. Every wait also polls a pipe's
 * read end, so the one byte the destructor writes releases the acceptor and all workers before
 * they are joined.
 */
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oakhoard::testing {

namespace {

// A head larger than 1 MiB with no blank line yet ends the connection.
constexpr std::size_t kMaxRequestHead = std::size_t{1} << 20;

// Giving std::equal both ranges also compares lengths, so a name never matches a mere prefix.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Waits until `fd` is ready for `events` or the server stops. False on stop or hangup.
bool waitFor(int fd, short events, int wakeFd) {
  // Waits with no timeout. Any wake-pipe event, or a socket event other than the one wanted (such
  // as a hangup or error), returns false.
  pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents) return false;
    if (fds[0].revents & events) return true;
    if (fds[0].revents) return false;
  }
}

}  // namespace

// Returns the first header of that name in arrival order, matched in any case.
std::optional<std::string> recordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
  return std::nullopt;
}

// Content-Length is added from the body size after the given headers, and the reply neither stalls
// nor closes.
scriptedReply httpReply(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return {std::move(out), false, false};
}

// If the pipe or the listening socket fails, a test failure is added and no acceptor thread
// starts.
ScriptedServer::ScriptedServer() {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "scripted server cannot listen: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  if (wakeWrite_ >= 0) {
    char c = 0;
    (void)!::write(wakeWrite_, &c, 1);  // never read: wakes every waiting thread for good
  }
  // The acceptor is joined first, so no worker can be added after the list is swapped out.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(lock_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  // Descriptors below zero were never opened.
  for (int fd : {listenFd_, wakeRead_, wakeWrite_})
    if (fd >= 0) ::close(fd);
}

std::string ScriptedServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::push(scriptedReply reply) {
  std::lock_guard guard(lock_);
  queue_.push_back(std::move(reply));
}

void ScriptedServer::setDefault(scriptedReply reply) {
  std::lock_guard guard(lock_);
  default_ = std::move(reply);
}

std::vector<recordedRequest> ScriptedServer::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

int ScriptedServer::connections() const {
  std::lock_guard guard(lock_);
  return connections_;
}

// Queued replies are used once each, in order. The default is copied, so it can serve any number
// of requests.
scriptedReply ScriptedServer::next() {
  std::lock_guard guard(lock_);
  if (!queue_.empty()) {
    scriptedReply r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  if (default_) return *default_;
  auto r = httpReply(500, {}, "no scripted reply");
  // The worker drops the connection after sending this reply.
  r.close = true;
  return r;
}

void ScriptedServer::acceptLoop() {
  for (;;) {
    if (!waitFor(listenFd_, POLLIN, wakeRead_)) return;
    // A failed accept is retried when the socket is next ready.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The count and the worker list are changed under the lock, because connections() and the
    // destructor read them.
    std::lock_guard guard(lock_);
    ++connections_;
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

// Serves one connection. Keep-alive requests are handled in order from one buffer, which may
// already hold bytes of the next request.
void ScriptedServer::serve(int fd) {
  std::string buffer;
  char chunk[16 * 1024];
  auto readMore = [&]() {
    if (!waitFor(fd, POLLIN, wakeRead_)) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxRequestHead || !readMore()) return;
    }
    recordedRequest req;
    std::string_view head(buffer.data(), headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    // The request line is split at its first and last space, so "GET /a b HTTP/1.1" gives the
    // target "/a b". A line with one space makes sp2 equal sp1 and ends the connection.
    std::size_t sp1 = requestLine.find(' ');
    std::size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) return;
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t contentLength = 0;
    // Each following line with a colon is a header, and lines without one are skipped. A
    // Content-Length that does not parse leaves 0, so the body is taken as empty.
    while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
      std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                    : lineEnd - start);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = trim(line.substr(0, colon));
      std::string_view value = trim(line.substr(colon + 1));
      if (equalsIgnoreCase(name, "Content-Length"))
        std::from_chars(value.data(), value.data() + value.size(), contentLength);
      req.headers.emplace_back(name, value);
    }
    // Drops the head and its blank line, which is four bytes.
    buffer.erase(0, headEnd + 4);
    while (buffer.size() < contentLength)
      if (!readMore()) return;
    // Bytes past the body stay in the buffer for the next request.
    req.body = buffer.substr(0, contentLength);
    buffer.erase(0, contentLength);
    {
      // The request is logged before a reply is chosen, so it is recorded even when the reply
      // stalls.
      std::lock_guard guard(lock_);
      requests_.push_back(std::move(req));
    }

    scriptedReply reply = next();
    // A stall reads and discards input until the client closes or the server stops.
    if (reply.stall) {
      // Hold the connection without a word until the client goes away or we stop.
      while (waitFor(fd, POLLIN, wakeRead_) && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
      }
      return;
    }
    std::string_view out = reply.bytes;
    while (!out.empty()) {
      if (!waitFor(fd, POLLOUT, wakeRead_)) return;
      // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE.
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
    if (reply.close) return;
  }
}

}  // namespace oakhoard::testing
