/*
 * Serves a vault's git remote by running `git http-backend` as a CGI child for each request. After
 * the path, the vault's existence and the Basic credentials are checked, the request body is
 * copied into the child in chunks while its output is kept drained, and then the child's stdin is
 * closed so git sees EOF. The CGI header block is parsed into the reply's status and headers. A
 * push's reply is collected whole under the vault's mutex so the references before and after can
 * be compared and the new commits recorded. Any other reply streams from the child's pipe through
 * a chunked content provider that owns the child.
 */
#include "git_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "log.h"
#include "process.h"
#include "secrets.h"
#include "vault_repo.h"

namespace oakhoard::server {
namespace {

// How long a git child may stay silent (neither reading nor writing) before the
// request is given up.
constexpr int kIdleTimeoutMs = 10 * 60 * 1000;
// Output that git writes while its request body is still arriving is kept until the
// body is through; for receive-pack the whole (small) report is kept. Both are bounded.
constexpr std::size_t kMaxHeldOutput = 16u << 20;
// The CGI header block must end within this many bytes of output, or the reply fails.
constexpr std::size_t kMaxCgiHeader = 64u << 10;
// Request body bytes are gathered up to this size before each write to git.
constexpr std::size_t kPipeChunk = 256u << 10;

// Decodes standard base64 and accepts '=' only as trailing padding; any other character fails.
// Bits left over at the end are dropped. For example, "TWE=" gives 19, 22 and 4, which is 18 bits:
// the byte 77 ('M') comes out after 12 bits and 97 ('a') after 18.
std::optional<std::string> base64Decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  std::size_t i = 0;
  for (; i < in.size() && in[i] != '='; ++i) {
    int v = value(in[i]);
    if (v < 0) return std::nullopt;
    // Only the low `count` bits are read back, so high bits of the unsigned accumulator that shift
    // out do not change the result.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // After the first '=', only more '=' may follow.
  for (; i < in.size(); ++i)
    if (in[i] != '=') return std::nullopt;
  return out;
}

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("repository not found\n", "text/plain");
}

void unauthorized(httplib::Response& res) {
  res.status = 401;
  res.set_header("WWW-Authenticate", "Basic realm=\"oakhoard\", charset=\"UTF-8\"");
  res.set_content("authentication required\n", "text/plain");
}

// The child's output collected so far and whether it ended.
struct Output {
  std::string data;
  bool eof = false;
};

// Reads what is available from the child's output without blocking.
Status drainAvailable(int fd, Output& out, std::size_t limit) {
  // Stops at EAGAIN, which only a non-blocking descriptor reports; on a blocking one the read
  // would wait here.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.data.append(buf, static_cast<std::size_t>(n));
      // The limit is checked after each append, so the held data can exceed it by up to one read
      // before the call fails.
      if (out.data.size() > limit) return fail("git http-backend: too much output held");
      continue;
    }
    if (n == 0) {
      out.eof = true;
      return {};
    }
    if (errno == EINTR) continue;
    // Nothing more is available yet; the output has not ended.
    if (errno == EAGAIN) return {};
    return fail(sysError("read", errno));
  }
}

// Writes `size` bytes to the child's input while keeping its output drained, so that
// neither side can block the other.
Status feed(Child& child, const char* data, std::size_t size, Output& out) {
  while (size > 0) {
    // A short write advances `data`, and the loop writes the rest.
    ssize_t n = ::write(child.in().get(), data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(sysError("write to git http-backend", errno));
    // Reached when the pipe is full (EAGAIN, or a zero-byte write). The call waits until git can
    // take input or has output, because git may be blocked writing output that nobody reads.
    pollfd fds[2] = {{child.in().get(), POLLOUT, 0}, {child.out().get(), POLLIN, 0}};
    // Once the output has ended, only the input is watched.
    nfds_t count = out.eof ? 1 : 2;
    int r = ::poll(fds, count, kIdleTimeoutMs);
    if (r == 0) return fail("git http-backend: timed out");
    if (r < 0 && errno != EINTR) return fail(sysError("poll", errno));
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      OAK_TRY("", drainAvailable(child.out().get(), out, kMaxHeldOutput));
    }
  }
  return {};
}

// Blocks until more output arrives or the output ends.
Status readMore(int fd, Output& out, std::size_t limit) {
  std::size_t have = out.data.size();
  // Returns as soon as any new byte arrives, or at EOF; callers loop if they need more.
  while (!out.eof && out.data.size() == have) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kIdleTimeoutMs);
    if (r == 0) return fail("git http-backend: timed out");
    if (r < 0 && errno != EINTR) return fail(sysError("poll", errno));
    OAK_TRY("", drainAvailable(fd, out, limit));
  }
  return {};
}

struct CgiHeaders {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> extra;
};

// Reads the CGI header block; what follows it stays in `out.data`.
Result<CgiHeaders> readCgiHeaders(Child& child, Output& out) {
  // The blank line is looked for with CRLF endings first, then with bare LF endings.
  std::size_t end = std::string::npos, skip = 0;
  for (;;) {
    if ((end = out.data.find("\r\n\r\n")) != std::string::npos) {
      skip = 4;
      break;
    }
    if ((end = out.data.find("\n\n")) != std::string::npos) {
      skip = 2;
      break;
    }
    // The size cap applies only while no separator has been found.
    if (out.eof || out.data.size() > kMaxCgiHeader) return fail("git http-backend: no CGI header");
    OAK_TRY("", readMore(child.out().get(), out, kMaxHeldOutput));
  }
  CgiHeaders headers;
  std::string block = out.data.substr(0, end);
  // The body bytes that followed the header block stay in `out.data`.
  out.data.erase(0, end + skip);
  std::size_t pos = 0;
  // Using `<=` lets the last line count even without a trailing newline; then `pos` passes the end
  // and the loop stops.
  while (pos <= block.size()) {
    std::size_t eol = block.find('\n', pos);
    if (eol == std::string::npos) eol = block.size();
    std::string line = block.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (strcasecmp(name.c_str(), "Status") == 0) {
      // atoi reads the leading number, so "404 Not Found" gives 404. Anything outside 100 to 599,
      // including unparsable text (0), becomes 500.
      headers.status = std::atoi(value.c_str());
      if (headers.status < 100 || headers.status > 599) headers.status = 500;
    } else if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      headers.contentType = value;
    } else if (strcasecmp(name.c_str(), "Cache-Control") == 0 || strcasecmp(name.c_str(), "Expires") == 0 ||
               strcasecmp(name.c_str(), "Pragma") == 0) {
      headers.extra.emplace_back(name, value);
    }
  }
  return headers;
}

// A Git-Protocol header passes to git only when it is plain "key=value:..." text.
bool safeGitProtocol(const std::string& value) {
  // Values longer than 256 characters, or with any character outside letters, digits and "=:.-_",
  // are not passed to git at all.
  if (value.size() > 256) return false;
  for (char c : value)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '=' || c == ':' || c == '.' || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace

std::optional<BasicCredentials> parseBasicAuth(const std::string& header) {
  // The scheme is matched without regard to case, and surrounding spaces around the encoded part
  // are trimmed.
  if (header.size() < 6 || strncasecmp(header.c_str(), "Basic ", 6) != 0) return std::nullopt;
  std::string encoded = header.substr(6);
  encoded.erase(0, encoded.find_first_not_of(' '));
  while (!encoded.empty() && encoded.back() == ' ') encoded.pop_back();
  auto decoded = base64Decode(encoded);
  if (!decoded) return std::nullopt;
  // The split is at the first colon, so the user name cannot contain one and the password can:
  // "u:p:q" gives user "u" and password "p:q".
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

GitEndpoint::GitEndpoint(Store& store, DataLayout layout, const std::string& errorLog)
    : store_(store), layout_(std::move(layout)) {
  // The error log is opened in append mode and is created with mode 0600 if it is missing.
  if (!errorLog.empty()) errorLog_.reset(::open(errorLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

// Mutexes are created on first use and the map never erases them. Each one sits behind a
// unique_ptr, so the returned reference stays valid when the map rehashes.
std::mutex& GitEndpoint::vaultMutex(const std::string& vaultID) {
  std::lock_guard lock(locksMutex_);
  auto& slot = locks_[vaultID];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

void GitEndpoint::mount(httplib::Server& server) {
  // Group 1 is the vault id and the optional group 2 is everything after it, for example
  // "/info/refs".
  const std::string pattern = R"(/git/([^/]*)(/.*)?)";
  // A GET has no body reader, so a null reader marks the request as a GET in `handle`.
  server.Get(pattern, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
  server.Post(pattern, [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { handle(req, res, &reader); });
}

void GitEndpoint::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  const bool post = reader != nullptr;
  // A body left unread would be taken for the next request.
  if (post) res.set_header("Connection", "close");
  const std::string vaultID = req.matches[1];
  const std::string rest = req.matches.size() > 2 ? std::string(req.matches[2]) : std::string();
  // The id is checked before it is put into PATH_INFO or any repository path.
  if (!isValidVaultID(vaultID)) return notFound(res);

  std::string service;
  if (!post && rest == "/info/refs") {
    service = req.get_param_value("service");
    // Only the two smart-protocol services are served; the dumb HTTP protocol and any other path
    // get 404.
    if (service != "git-upload-pack" && service != "git-receive-pack") return notFound(res);
  } else if (post && (rest == "/git-upload-pack" || rest == "/git-receive-pack")) {
    service = rest.substr(1);
  } else {
    return notFound(res);
  }

  auto exists = store_.hasVault(vaultID);
  if (!exists) {
    logf("git: {}: {}", vaultID, exists.error().text);
    res.status = 500;
    return;
  }
  if (!*exists) return notFound(res);

  auto credentials = parseBasicAuth(req.get_header_value("Authorization"));
  // The Basic user name must be the vault id itself, and the password is checked as an agent
  // token.
  if (!credentials || credentials->user != vaultID) return unauthorized(res);
  auto outcome = checkAgent(store_, vaultID, credentials->password);
  if (!outcome) {
    logf("git: {}: {}", vaultID, outcome.error().text);
    res.status = 500;
    return;
  }
  if (*outcome != AuthOutcome::ok) return unauthorized(res);

  std::vector<std::string> env = gitBaseEnv(layout_.reposDir());
  env.push_back("GIT_PROJECT_ROOT=" + layout_.reposDir());
  env.push_back("GIT_HTTP_EXPORT_ALL=1");
  env.push_back("PATH_INFO=/" + vaultID + rest);
  env.push_back("REMOTE_USER=" + vaultID);
  env.push_back("REMOTE_ADDR=" + req.remote_addr);
  env.push_back("REQUEST_METHOD=" + req.method);
  // For GET, the query string is rebuilt from the checked service name rather than passed on from
  // the request.
  env.push_back("QUERY_STRING=" + (post ? std::string() : "service=" + service));
  env.push_back("GATEWAY_INTERFACE=CGI/1.1");
  env.push_back("SERVER_PROTOCOL=HTTP/1.1");
  if (post) env.push_back("CONTENT_TYPE=" + req.get_header_value("Content-Type"));
  if (std::string proto = req.get_header_value("Git-Protocol"); !proto.empty() && safeGitProtocol(proto))
    env.push_back("GIT_PROTOCOL=" + proto);
  // The body reaches git already de-chunked and decompressed by the HTTP layer, so
  // neither CONTENT_LENGTH nor HTTP_CONTENT_ENCODING is passed: git reads to EOF.

  const bool push = service == "git-receive-pack" && post;
  // Only pushes take the vault's lock. It is held from the reference listing through recording the
  // new commits, so two pushes to the same vault cannot mix their before and after lists.
  std::unique_lock<std::mutex> vaultLock;
  RefMap before;
  if (push) {
    vaultLock = std::unique_lock<std::mutex>(vaultMutex(vaultID));
    auto refs = listRefs(layout_.repoDir(vaultID));
    if (!refs) {
      logf("git: {}: {}", vaultID, refs.error().text);
      res.status = 500;
      return;
    }
    before = std::move(*refs);
  }

  auto spawned = spawnChild({"git", "http-backend"}, env, {}, errorLog_.get());
  if (!spawned) {
    logf("git: {}: {}", vaultID, spawned.error().text);
    res.status = 500;
    return;
  }
  // The child is shared because the streaming provider and its release callback outlive this call.
  auto child = std::make_shared<Child>(std::move(*spawned));
  Output out;

  if (post) {
    std::string pending;
    pending.reserve(kPipeChunk);
    Status fed;
    // Returning false from the receiver stops the body read; that happens once a feed to git
    // fails.
    bool complete = (*reader)([&](const char* data, std::size_t size) {
      pending.append(data, size);
      if (pending.size() < kPipeChunk) return true;
      fed = feed(*child, pending.data(), pending.size(), out);
      pending.clear();
      return bool(fed);
    });
    // Sends the last part of the body, which was smaller than one chunk.
    if (complete && fed && !pending.empty()) fed = feed(*child, pending.data(), pending.size(), out);
    // The whole body was read: the connection may serve another request.
    if (complete) res.headers.erase("Connection");
    if (!complete || !fed) {
      // A client that went away, or git that stopped reading; git's answer (if any)
      // still goes out below.
      if (!fed && !hasErrno(fed.error(), EPIPE)) logf("git: {}: {}", vaultID, fed.error().text);
    }
  }
  // Closing git's stdin gives it the EOF it reads to, because no CONTENT_LENGTH was passed.
  // Without this, readCgiHeaders would wait until the idle timeout.
  child->in().reset();

  auto headers = readCgiHeaders(*child, out);
  if (!headers) {
    logf("git: {}: {}", vaultID, headers.error().text);
    res.status = 500;
    return;
  }
  res.status = headers->status;
  for (const auto& [name, value] : headers->extra) res.set_header(name, value);
  // Falls back to "application/octet-stream" when git names no type.
  std::string contentType = headers->contentType.empty() ? "application/octet-stream" : headers->contentType;

  if (push) {
    // receive-pack's answer is a short status report; the references are compared
    // once git is done, under the vault's lock.
    while (!out.eof) {
      // The whole report is read, up to kMaxHeldOutput, before the references are compared; the
      // status and headers are already set at this point.
      if (Status st = readMore(child->out().get(), out, kMaxHeldOutput); !st) {
        logf("git: {}: {}", vaultID, st.error().text);
        res.status = 500;
        return;
      }
    }
    // git's exit status is discarded. The result of the push is judged only by the references that
    // changed.
    consumeError(child->wait());
    auto after = listRefs(layout_.repoDir(vaultID));
    if (!after) {
      logf("git: {}: {}", vaultID, after.error().text);
    } else if (auto commits = newCommits(layout_.repoDir(vaultID), before, *after); !commits) {
      logf("git: {}: {}", vaultID, commits.error().text);
    } else if (!commits->empty()) {
      if (Status st = store_.recordPush(vaultID, *commits, std::time(nullptr)); !st)
        logf("git: {}: {}", vaultID, st.error().text);
      else
        logf("git: {}: push delivered {} commits", vaultID, commits->size());
    }
    // The lock is released before the reply is sent, so a slow client does not hold up other
    // pushes to this vault.
    vaultLock.unlock();
    res.set_content(out.data, contentType);
    return;
  }

  // `held` holds body bytes that were read together with the headers; they go out on the
  // provider's first call.
  auto held = std::make_shared<std::string>(std::move(out.data));
  bool eof = out.eof;
  res.set_chunked_content_provider(
      contentType,
      [child, held, eof](std::size_t, httplib::DataSink& sink) mutable {
        if (!held->empty()) {
          bool ok = sink.write(held->data(), held->size());
          held->clear();
          return ok;
        }
        // `eof` was captured from `out`, so output that ended before streaming began finishes
        // after `held` is sent.
        if (eof) {
          sink.done();
          return true;
        }
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(child->out().get(), buf, sizeof buf);
          if (n > 0) return sink.write(buf, static_cast<std::size_t>(n));
          if (n == 0) {
            eof = true;
            sink.done();
            return true;
          }
          if (errno == EINTR) continue;
          // A read error ends the stream with failure. EAGAIN leads to a wait for more output.
          if (errno != EAGAIN) return false;
          pollfd p{child->out().get(), POLLIN, 0};
          // When the child stays silent for the idle timeout, the stream ends with failure and the
          // release callback kills the child. A poll error (-1) only loops back to the read.
          if (::poll(&p, 1, kIdleTimeoutMs) == 0) return false;
        }
      },
      [child](bool success) {
        // The child is reaped after a complete stream and killed otherwise.
        if (success)
          consumeError(child->wait());
        else
          child->kill();
      });
}

}  // namespace oakhoard::server
