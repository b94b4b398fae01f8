/*
 * Sends test traffic to the server in three ways. httpRequest drives one libcurl transfer and
 * gathers the status, the body and lowercased headers; callProto wraps it with Connect protobuf
 * headers and decodes a 200 reply. rawExchange writes bytes straight onto a loopback TCP socket
 * and collects whatever comes back. gitShell runs shell commands, usually git, under a given HOME
 * with a fixed identity.
 */
#include "server_test_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

namespace oakhoard::testing {
namespace {

// Deleters that let unique_ptr free the curl handle and the header list on every return path.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Keeps lines that contain a colon, lowercasing the name and trimming leading spaces and trailing
// CR/LF, so "Content-Type: application/proto\r\n" becomes "content-type" = "application/proto".
// Status and blank lines have no colon and are skipped. A repeated header keeps its last value.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*headers)[name] = value;
  }
  return size * n;
}

struct ReadState {
  const std::string* body;
  std::size_t offset = 0;
};

// Hands curl up to size * n bytes from the current offset. Once the offset reaches the end it
// returns 0, which ends the chunked upload. A 10-byte body read 4 bytes at a time yields 4, 4, 2,
// then 0.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<ReadState*>(user);
  std::size_t len = std::min(size * n, st->body->size() - st->offset);
  std::copy_n(st->body->data() + st->offset, len, buf);
  st->offset += len;
  return len;
}

}  // namespace

HttpReply httpRequest(const HttpRequest& request) {
  HttpReply reply;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  std::unique_ptr<curl_slist, SlistFree> headers;
  // curl_slist_append returns the list's new head, so ownership passes out through release and
  // back in through reset.
  for (const std::string& h : request.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  if (request.chunked) headers.reset(curl_slist_append(headers.release(), "Transfer-Encoding: chunked"));
  char errbuf[CURL_ERROR_SIZE] = {};
  ReadState readState{&request.body};
  curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  // NOSIGNAL keeps libcurl from using signals. PATH_AS_IS sends dot segments such as "/../"
  // unchanged instead of collapsing them, and the path tests rely on that.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.headers);
  if (!request.caFile.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, request.caFile.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    if (request.chunked) {
      curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(curl.get(), CURLOPT_READDATA, &readState);
    } else {
      // POSTFIELDS points into request.body without copying it, and request outlives perform. The
      // explicit size lets bodies contain NUL bytes.
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  } else if (request.method != "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // On failure status keeps its initial value, and error takes curl's detailed message when curl
  // wrote one.
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    reply.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// The body is decoded only for status 200 and only when response is given. An undecodable body
// records a failure, but the reply is still returned.
HttpReply callProto(const TestServer& server, const std::string& method, const google::protobuf::Message& request,
                    google::protobuf::Message* response) {
  HttpRequest req;
  req.url = server.baseURL() + "/oakhoard.v1.OakhoardService/" + method;
  req.headers = {"Content-Type: application/proto", "Connect-Protocol-Version: 1", "Connect-Timeout-Ms: 15000"};
  req.body = request.SerializeAsString();
  req.caFile = server.caFile();
  HttpReply reply = httpRequest(req);
  if (reply.status == 200 && response && !response->ParseFromString(reply.body))
    ADD_FAILURE() << "undecodable reply to " << method;
  return reply;
}

std::string rawExchange(int port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // Returns "" if the connection fails.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return got;
  }
  // Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE.
  for (std::size_t sent = 0; sent < raw.size();) {
    ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The write side has been shut, so the server sees the end of the request. Reading stops when
  // the server closes, when recv fails, or after 10 seconds; polling in 500 ms steps rechecks the
  // deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// GIT_TERMINAL_PROMPT=0 makes git fail instead of asking for credentials. The fixed author and
// committer let commits be made without any user config. command is wrapped in single quotes, so
// it must contain none, and stderr is merged into out.
CommandResult gitShell(const std::string& home, const std::string& command) {
  return runCommand("env HOME='" + home +
                    "' GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com "
                    "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.com sh -c '" +
                    command + "' 2>&1");
}

}  // namespace oakhoard::testing
