#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "fsutil.h"

namespace oakhoard {

namespace {

// Headers of one reply beyond this size end the request: a server must not make us
// hold an unbounded amount of memory before the body limit can apply.
// (libcurl has limits of its own, higher than this and with vaguer messages.)
constexpr std::size_t kMaxHeaderBytes = std::size_t{256} << 10;
// Idle transfer handles kept for reuse; each keeps its live connections.
constexpr std::size_t kMaxIdleHandles = 8;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

class HttpCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int ev) const override {
    switch (static_cast<httpErrc>(ev)) {
      case httpErrc::deadlineExceeded: return "deadline exceeded";
      case httpErrc::cancelled: return "cancelled";
      case httpErrc::bodyTooLarge: return "reply body too large";
      case httpErrc::invalidRequest: return "invalid request";
      case httpErrc::transport: return "transport failure";
    }
    return "unknown http error";
  }
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// State of one running transfer, seen by libcurl's callbacks on the calling thread.
struct Transfer {
  const httpRequest* request = nullptr;
  httpResponse* response = nullptr;
  std::size_t bodyBytes = 0;
  std::size_t headerBytes = 0;
  bool bodyTooLarge = false;
  bool headersTooLarge = false;
  std::optional<Error> sinkError;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t.request->maxBodyBytes - t.bodyBytes) {
    t.bodyTooLarge = true;
    return 0;
  }
  t.bodyBytes += n;
  if (t.request->onBody) {
    if (auto st = t.request->onBody(std::string_view(data, n)); !st) {
      t.sinkError = std::move(st).error();
      return 0;
    }
  } else {
    t.response->body.append(data, n);
  }
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  auto& headers = t.response->headers;
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after a 100 Continue or a followed redirect).
    headers.clear();
    t.headerBytes = 0;
  }
  t.headerBytes += n;
  if (t.headerBytes > kMaxHeaderBytes) {
    t.headersTooLarge = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) return n;
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous header's value.
    if (!headers.empty()) {
      auto more = trim(line);
      if (!more.empty()) headers.back().value.append(" ").append(more);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.request->cancel.stop_requested() ? 1 : 0;
}

Error httpError(httpErrc code, std::string text) { return makeError(std::move(text), code); }

// The system's CA bundle as libcurl was built to find it, read once.
const std::string& systemCABundle() {
  static const std::string bundle = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !info->cainfo) return std::string();
    auto text = readFile(info->cainfo);
    return text ? std::move(*text) : std::string();
  }();
  return bundle;
}

}  // namespace

const std::error_category& httpCategory() {
  static const HttpCategory category;
  return category;
}

std::error_code make_error_code(httpErrc e) { return {static_cast<int>(e), httpCategory()}; }

std::string configuredCAFile() {
  const char* value = std::getenv(caFileVariable);
  return value ? std::string(value) : std::string();
}

std::string httpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.name, name)) return h.value;
  return {};
}

CurlGlobal::CurlGlobal() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}

CurlGlobal::~CurlGlobal() {
  if (ok_) curl_global_cleanup();
}

// libcurl cannot share one connection cache between threads that run transfers at the
// same moment, so connections are reused through a pool of transfer handles instead:
// a handle keeps its live connections between transfers, and a request takes an idle
// handle when there is one. DNS answers and TLS sessions are shared by all handles.
struct HttpClient::State {
  std::unique_ptr<CURLSH, ShareDeleter> share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  std::mutex poolLock;
  std::vector<EasyHandle> idle;  // destroyed before `share`, which they use

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<State*>(user)->shareLocks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<State*>(user)->shareLocks.at(static_cast<std::size_t>(data)).unlock();
  }

  ~State() { idle.clear(); }

  Result<EasyHandle> take() {
    {
      std::lock_guard guard(poolLock);
      if (!idle.empty()) {
        EasyHandle h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    EasyHandle h(curl_easy_init());
    if (!h) return fail(httpError(httpErrc::transport, "cannot create a transfer handle"));
    if (share) curl_easy_setopt(h.get(), CURLOPT_SHARE, share.get());
    return h;
  }

  void giveBack(EasyHandle h) {
    // Reset keeps the live connections and the share, drops every option we set.
    curl_easy_reset(h.get());
    std::lock_guard guard(poolLock);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

HttpClient::HttpClient() : state_(std::make_unique<State>()) {
  CURLSH* share = curl_share_init();
  if (!share) return;  // every handle then keeps its own caches; still correct
  state_->share.reset(share);
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &State::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, state_.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() = default;

Result<httpResponse> HttpClient::perform(const httpRequest& request) {
  if (request.cancel.stop_requested()) return fail(httpError(httpErrc::cancelled, "request cancelled"));
  const auto now = std::chrono::steady_clock::now();
  const bool hasDeadline = request.deadline != std::chrono::steady_clock::time_point::max();
  if (hasDeadline && now >= request.deadline)
    return fail(httpError(httpErrc::deadlineExceeded, "deadline exceeded"));

  std::string caBlob;
  if (std::string caFile = configuredCAFile(); !caFile.empty()) {
    auto extra = readFile(caFile);
    if (!extra) return fail(makeError(fmt::format("{}: {}", caFileVariable, extra.error().text), httpErrc::invalidRequest));
    caBlob = systemCABundle();
    caBlob.append("\n").append(*extra);
  }

  Slist headers;
  bool expectGiven = false;
  for (const auto& h : request.headers) {
    std::string line = h.value.empty() ? h.name + ":" : h.name + ": " + h.value;
    expectGiven = expectGiven || equalsIgnoreCase(h.name, "Expect");
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return fail(httpError(httpErrc::invalidRequest, "cannot build the request headers"));
    (void)headers.release();
    headers.reset(next);
  }
  // libcurl would otherwise hold larger bodies back for a 100 Continue round trip.
  if (!expectGiven) {
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (!next) return fail(httpError(httpErrc::invalidRequest, "cannot build the request headers"));
    (void)headers.release();
    headers.reset(next);
  }

  OAK_TRY_ASSIGN(EasyHandle handle, "", state_->take());
  CURL* h = handle.get();
  httpResponse response;
  Transfer transfer;
  transfer.request = &request;
  transfer.response = &response;
  std::array<char, CURL_ERROR_SIZE> errorText{};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText.data());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (request.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.maxRedirects);
  }
  if (hasDeadline) {
    // Rounded up so that libcurl never gives up before the deadline itself.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(request.deadline - now).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(left, LONG_MAX)));
  }
  curl_blob blob{caBlob.data(), caBlob.size(), CURL_BLOB_COPY};
  if (!caBlob.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  std::string detail = errorText[0] ? std::string(errorText.data()) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  state_->giveBack(std::move(handle));

  if (transfer.bodyTooLarge)
    return fail(httpError(httpErrc::bodyTooLarge,
                          fmt::format("reply body larger than {} bytes", request.maxBodyBytes)));
  if (transfer.sinkError) return fail(std::move(*transfer.sinkError));
  if (transfer.headersTooLarge)
    return fail(httpError(httpErrc::transport, fmt::format("reply headers larger than {} bytes", kMaxHeaderBytes)));
  switch (rc) {
    case CURLE_OK:
      return response;
    case CURLE_OPERATION_TIMEDOUT:
      return fail(httpError(httpErrc::deadlineExceeded, detail));
    case CURLE_ABORTED_BY_CALLBACK:
      return fail(httpError(httpErrc::cancelled, "request cancelled"));
    case CURLE_OUT_OF_MEMORY:
      // What libcurl reports for a single reply header beyond its own size limit.
      return fail(httpError(httpErrc::transport, "reply header too large, or out of memory"));
    case CURLE_URL_MALFORMAT:
      return fail(httpError(httpErrc::invalidRequest, detail));
    default:
      return fail(httpError(httpErrc::transport, detail));
  }
}

HttpClient& httpClient() {
  // Deliberately never destroyed: see the header.
  static HttpClient* const client = new HttpClient;
  return *client;
}

}  // namespace oakhoard
