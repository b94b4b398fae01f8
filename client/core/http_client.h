// The process-wide HTTP client over libcurl, shared by the RPC client and the update
// action: TLS verified against the system's trust store plus the CA file named by
// OAKHOARD_CA_FILE, connection reuse, and no timeout of its own (each request carries
// its deadline).
//
// `HttpClient::perform` may run on any thread, many at once. It takes the client's
// locks only for short moments: the pool of idle transfer handles, and libcurl's
// shared DNS and TLS-session caches. It never holds a lock across network waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "error.h"

namespace oakhoard {

// libcurl's global set-up, done once in each main before any thread uses the HTTP
// client, and undone when main ends. Not copyable; construct exactly one.
class CurlGlobal {
 public:
  CurlGlobal();
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;

  // False when curl_global_init failed; the HTTP client then fails every request.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The environment variable that names an extra CA file (PEM) trusted besides the
// system's store by every TLS connection of the program: this client and the git push.
inline constexpr const char* caFileVariable = "OAKHOARD_CA_FILE";

// The value of OAKHOARD_CA_FILE, read afresh at each call; empty when unset or empty.
// libgit2 replaces its trust store instead of adding to it, so the push hands it this
// file together with the system's certificate folder.
std::string configuredCAFile();

// Why a request failed, for callers that map failures to their own codes.
enum class httpErrc {
  deadlineExceeded = 1,  // the request's deadline passed before the reply was complete
  cancelled,             // the request's stop token fired
  bodyTooLarge,          // the reply body went past the request's limit
  invalidRequest,        // the URL or the request itself cannot be sent
  transport,             // DNS, connect, TLS, a broken or malformed reply
};
const std::error_category& httpCategory();
std::error_code make_error_code(httpErrc e);

struct httpHeader {
  std::string name;
  std::string value;
};

// One request. Header names are sent as given; a header with an empty value removes a
// header that libcurl would add by itself (such as "Accept").
struct httpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<httpHeader> headers;
  std::string body;  // sent as it is, with Content-Length, for any method but GET
  // The whole exchange (name lookup, connect, TLS, request, reply) ends by then.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token cancel;
  // Largest reply body accepted, counted in bytes as they arrive (before any decoding:
  // the client never decodes a Content-Encoding). Exactly this many bytes pass.
  std::size_t maxBodyBytes = std::size_t{4} << 20;
  // Redirects followed (http and https only); 0 hands a 3xx reply back like any other.
  long maxRedirects = 0;
  // When set, the body is handed over piece by piece as it arrives instead of being
  // collected in httpResponse::body; an error from it ends the request with that error.
  std::function<Status(std::string_view)> onBody;
};

struct httpResponse {
  long status = 0;
  std::vector<httpHeader> headers;  // of the final reply, in the order received
  std::string body;                 // raw bytes, empty when onBody took them

  // The value of the first header with this name (letter case ignored), or "".
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for the whole reply. A reply of any status is a
  // success here; only a failure to get one is an error, with an httpErrc code and
  // libcurl's own wording ("Failed to connect to 127.0.0.1 port 9 after 0 ms: ...").
  Result<httpResponse> perform(const httpRequest& request);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide client. Created on first use and never destroyed, so that a task
// still running while the process ends finds it intact.
HttpClient& httpClient();

}  // namespace oakhoard

template <>
struct std::is_error_code_enum<oakhoard::httpErrc> : std::true_type {};
