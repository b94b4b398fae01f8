/*
 * Calls the service in the Connect protocol's unary form over HTTP: unary builds the procedure's
 * address from the base URL, POSTs the request serialized as protobuf after cancel and deadline
 * checks, maps transport failures and non-200 replies to Connect codes, undoes gzip and parses the
 * reply. ConnectServiceClient routes each service method through unary and strips the caller's
 * secret from errors of the calls that carry one. serverURL, newServiceClient and rpcClient put a
 * client together from the environment or from given parts.
 */
#include "rpc.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http_client.h"
#include "version.h"

namespace oakhoard {

namespace {

// Only ASCII letters are folded; every other byte passes through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The media type of a Content-Type value: lower case, without parameters or blanks.
std::string mediaType(std::string_view contentType) {
  // Example: " Application/JSON ; charset=utf-8" becomes "application/json".
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && contentType.back() == ' ') contentType.remove_suffix(1);
  while (!contentType.empty() && contentType.front() == ' ') contentType.remove_prefix(1);
  return lower(contentType);
}

// Errors outside the HTTP layer's category, and values the switch does not list, come out as
// unknown.
connectCode codeFromHttp(const Error& e) {
  if (e.code.category() != httpCategory()) return connectCode::unknown;
  switch (static_cast<httpErrc>(e.code.value())) {
    case httpErrc::deadlineExceeded: return connectCode::deadlineExceeded;
    case httpErrc::cancelled: return connectCode::canceled;
    case httpErrc::bodyTooLarge: return connectCode::resourceExhausted;
    case httpErrc::invalidRequest:
    case httpErrc::transport: return connectCode::unavailable;
  }
  return connectCode::unknown;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Every problem with the base URL is reported as unavailable, the same code a transport failure
// gets.
Error invalidBaseURL(std::string_view base, std::string_view why) {
  return connectError(connectCode::unavailable, fmt::format("invalid base URL: \"{}\": {}", base, why));
}

// The procedure's address: the base URL's path and the procedure path joined by
// exactly one "/"; scheme, host and port from the base URL.
Result<std::string> procedureURL(const std::string& base, std::string_view procedure) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail(invalidBaseURL(base, "out of memory"));
  // CURLU_PATH_AS_IS keeps "." and ".." segments of the base path as written instead of resolving
  // them.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK)
    return fail(invalidBaseURL(base, curl_url_strerror(rc)));
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return fail(invalidBaseURL(base, "no scheme"));
  CurlString scheme(raw);
  if (std::string s = lower(scheme.get()); s != "http" && s != "https")
    return fail(invalidBaseURL(base, fmt::format("unsupported scheme \"{}\"", scheme.get())));
  raw = nullptr;
  std::string path;
  if (curl_url_get(url.get(), CURLUPART_PATH, &raw, 0) == CURLUE_OK) {
    CurlString p(raw);
    path = p.get();
  }
  // Trimming one trailing slash makes base paths "/rpc" and "/rpc/" both give
  // "/rpc/oakhoard.v1.OakhoardService/Register"; a base without a path reads as "/", which leaves
  // just the procedure path.
  if (path.ends_with('/')) path.pop_back();
  path += procedure;
  // A fragment in the base URL is dropped from the address the request goes to.
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0); rc != CURLUE_OK)
    return fail(invalidBaseURL(base, curl_url_strerror(rc)));
  raw = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK)
    return fail(invalidBaseURL(base, curl_url_strerror(rc)));
  CurlString full(raw);
  return std::string(full.get());
}

struct InflateEnd {
  void operator()(z_stream* zs) const { inflateEnd(zs); }
};

// Decompresses gzip data (several members in a row are read as one stream), giving up
// once the output would pass `limit` bytes.
Result<std::string> gunzip(std::string_view in, std::size_t limit) {
  // 16 + MAX_WBITS makes zlib expect the gzip wrapper and check its trailer.
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
    return fail(connectError(connectCode::internal, "decompress reply: cannot start zlib"));
  std::unique_ptr<z_stream, InflateEnd> guard(&zs);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = buf.size() - zs.avail_out;
    // out.size() never exceeds limit, so the subtraction cannot wrap; with limit 1,000,000 and
    // 990,000 bytes held, a chunk of 20,000 fails before it is appended.
    if (produced > limit - out.size())
      return fail(connectError(connectCode::resourceExhausted,
                               fmt::format("decompressed reply larger than {} bytes", limit)));
    out.append(buf.data(), produced);
    // Stream end with input left means another gzip member follows; inflateReset starts it while
    // what is in `out` stays.
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      inflateReset(&zs);
      continue;
    }
    // Z_BUF_ERROR with no input left means the data ended mid-stream; with input left it only
    // means no progress this round, and the loop goes on.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0)
      return fail(connectError(connectCode::internal, "decompress reply: unexpected end of gzip data"));
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return fail(connectError(connectCode::internal,
                               fmt::format("decompress reply: {}", zs.msg ? zs.msg : "invalid gzip data")));
  }
}

// The body of a reply after its Content-Encoding is undone.
Result<std::string> replyBody(const httpResponse& reply) {
  // Only the ASCII case of the encoding name is folded; anything but empty, identity or gzip fails
  // instead of being parsed as it is.
  const std::string encoding = lower(reply.header("Content-Encoding"));
  if (encoding.empty() || encoding == "identity") return reply.body;
  if (encoding == "gzip") return gunzip(reply.body, maxReplyBytes);
  return fail(connectError(connectCode::internal,
                           fmt::format("unknown compression \"{}\": supported encodings are gzip", encoding)));
}

// The Connect error that a non-200 reply stands for.
Error errorFromReply(const httpResponse& reply) {
  const std::string fallback = fmt::format("HTTP status {}", reply.status);
  // The body is read only when declared JSON; an undecodable or unparsable body, or a missing or
  // unrecognized code, falls back to the HTTP status's code, while a known code without a message
  // keeps that code with "HTTP status N" as text.
  if (mediaType(reply.header("Content-Type")) == "application/json") {
    auto body = replyBody(reply);
    if (body) {
      // With exceptions off, parse returns a discarded value instead of throwing, which fails
      // is_object.
      auto json = nlohmann::json::parse(*body, nullptr, false);
      if (json.is_object()) {
        auto code = json.find("code");
        auto message = json.find("message");
        if (code != json.end() && code->is_string()) {
          if (auto c = parseConnectCode(code->get_ref<const std::string&>())) {
            std::string text = message != json.end() && message->is_string()
                                   ? message->get<std::string>()
                                   : std::string();
            return connectError(*c, text.empty() ? fallback : text);
          }
        }
      }
    } else {
      consumeError(std::move(body));  // an undecodable error body counts as none
    }
  }
  return connectError(connectCodeFromHTTPStatus(reply.status), fallback);
}

// A secret the caller sent must not come back in an error text, even when the server
// echoes it. Secrets shorter than this are left alone: replacing them would garble the
// message without hiding anything worth hiding.
constexpr std::size_t kMinRedactedLength = 4;

// Example: secret "k3y9" in "bad key k3y9 (k3y9)" gives "bad key [redacted] ([redacted])" with the
// error code kept; a three-character secret is returned untouched.
Error redact(Error e, std::string_view secret) {
  if (secret.size() < kMinRedactedLength || e.text.find(secret) == std::string::npos) return e;
  std::string text = e.text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[redacted]");
  return makeError(std::move(text), e.code);
}

// One unary exchange: the request message POSTed, the reply decoded into a fresh
// message, which is returned only when the whole exchange succeeded.
template <class Reply>
Result<Reply> unary(const std::string& base, HttpClient& http, std::string_view procedure, const callContext& ctx,
                    const google::protobuf::MessageLite& request) {
  OAK_TRY_ASSIGN(std::string url, "", procedureURL(base, procedure));
  httpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  if (!request.SerializeToString(&req.body))
    return fail(connectError(connectCode::internal, fmt::format("marshal {}", request.GetTypeName())));
  req.headers = {
      {"Content-Type", "application/proto"},
      {"Connect-Protocol-Version", "1"},
      {"Accept-Encoding", "gzip"},
      {"User-Agent", fmt::format("oakhoard-connect/{}", version)},
      {"Accept", ""},
  };
  // A call cancelled or already past its deadline fails here before any request is sent.
  if (ctx.cancel.stop_requested()) return fail(connectError(connectCode::canceled, "call cancelled"));
  if (ctx.deadline != std::chrono::steady_clock::time_point::max()) {
    // The remaining time goes into Connect-Timeout-Ms as whole milliseconds: with 1.5 s left the
    // header reads "1500".
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(connectError(connectCode::deadlineExceeded, "deadline exceeded"));
    // Connect allows at most 10 digits; a longer wait is sent as no deadline at all.
    if (left.count() <= 9'999'999'999LL) req.headers.push_back({"Connect-Timeout-Ms", std::to_string(left.count())});
  }
  // The deadline and cancel token are handed to the HTTP client as well, not only checked above.
  req.deadline = ctx.deadline;
  req.cancel = ctx.cancel;
  req.maxBodyBytes = maxReplyBytes;

  auto reply = http.perform(req);
  // A transport failure keeps its text and only gets a Connect code through codeFromHttp.
  if (!reply) return fail(connectError(codeFromHttp(reply.error()), reply.error().text));
  if (reply->status != 200) return fail(errorFromReply(*reply));

  const std::string type = mediaType(reply->header("Content-Type"));
  if (type != "application/proto") {
    // A JSON or streaming Connect content type is a codec mismatch and reported as internal; any
    // other type is reported as unknown.
    const bool otherCodec = type == "application/json" || type.starts_with("application/connect+");
    return fail(connectError(otherCodec ? connectCode::internal : connectCode::unknown,
                             fmt::format("invalid content-type: \"{}\"; expecting \"application/proto\"",
                                         reply->header("Content-Type"))));
  }
  OAK_TRY_ASSIGN(std::string body, "", replyBody(*reply));
  Reply message;
  // A body that is empty after decoding parses as a message with every field at its default.
  if (!message.ParseFromString(body))
    return fail(connectError(connectCode::internal, fmt::format("unmarshal into {}: invalid protobuf data",
                                                                message.GetTypeName())));
  return message;
}

class ConnectServiceClient final : public OakhoardServiceClient {
 public:
  ConnectServiceClient(std::string base, HttpClient& http) : base_(std::move(base)), http_(http) {}

  // Register's errors are returned unredacted, unlike those of the two calls below.
  Result<v1::RegisterResponse> Register(const callContext& ctx, const v1::RegisterRequest& request) override {
    return unary<v1::RegisterResponse>(base_, http_, "/oakhoard.v1.OakhoardService/Register", ctx, request);
  }

  Result<v1::ExchangeTokenResponse> ExchangeToken(const callContext& ctx,
                                                  const v1::ExchangeTokenRequest& request) override {
    auto reply = unary<v1::ExchangeTokenResponse>(base_, http_, "/oakhoard.v1.OakhoardService/ExchangeToken", ctx,
                                                  request);
    // A failure text may quote the request's vault key; it is masked before the error leaves the
    // client.
    if (!reply) return fail(redact(std::move(reply).error(), request.vault_key()));
    return reply;
  }

  Result<v1::ListSnapshotsResponse> ListSnapshots(const callContext& ctx,
                                                  const v1::ListSnapshotsRequest& request) override {
    auto reply = unary<v1::ListSnapshotsResponse>(base_, http_, "/oakhoard.v1.OakhoardService/ListSnapshots", ctx,
                                                  request);
    // Same masking, for the agent token.
    if (!reply) return fail(redact(std::move(reply).error(), request.agent_token()));
    return reply;
  }

 private:
  std::string base_;
  // Held by reference: the HttpClient given to newServiceClient must outlive this client.
  HttpClient& http_;
};

}  // namespace

// An unset variable and an empty one both select the built-in default.
std::string serverURL() {
  const char* value = std::getenv(serverURLVariable);
  if (value && *value) return value;
  return std::string(defaultServerURL);
}

// Only a deadline is set; the cancel token is default-constructed, so stop_requested stays false.
callContext withTimeout(std::chrono::milliseconds timeout) {
  return callContext{std::chrono::steady_clock::now() + timeout, {}};
}

std::unique_ptr<OakhoardServiceClient> newServiceClient(std::string baseURL, HttpClient& http) {
  return std::make_unique<ConnectServiceClient>(std::move(baseURL), http);
}

// Each call builds a new client from the current value of the environment variable and from
// httpClient().
std::unique_ptr<OakhoardServiceClient> rpcClient() { return newServiceClient(serverURL(), httpClient()); }

}  // namespace oakhoard
