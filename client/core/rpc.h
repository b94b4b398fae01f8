// The client of the Oakhoard service's remote procedures: the service's base URL, the
// Connect error codes, the abstract `OakhoardServiceClient` and its one implementation,
// which speaks the Connect protocol's unary exchange (protobuf bodies over HTTP POST)
// through the process-wide HTTP client.
//
// Every function may run on any thread; a client keeps no state besides its base URL
// and takes no locks of its own (the HTTP client's pool is the only shared object).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "connect_code.h"
#include "error.h"
#include "oakhoard/v1/oakhoard.pb.h"

namespace oakhoard {

class HttpClient;

// The service address built into the program: scheme and host only.
inline constexpr std::string_view defaultServerURL = "https://vault.oakhoard.app";

// The environment variable that replaces the built-in service address.
inline constexpr const char* serverURLVariable = "OAKHOARD_SERVER_URL";

// OAKHOARD_SERVER_URL when it is set and not empty, else the built-in address; read
// afresh at every call and used verbatim (no trimming, no "/" added or removed).
std::string serverURL();

// What a call is bound by: its deadline (none by default) and a cancellation.
struct callContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token cancel;
};

// A context whose deadline is `timeout` from now.
callContext withTimeout(std::chrono::milliseconds timeout);

// The service's procedures. Each call gives the decoded reply or one error whose text
// is "<code>: <message>" and whose code is a connectCode, never both; a failed call
// changes nothing on the client and is never retried.
class OakhoardServiceClient {
 public:
  virtual ~OakhoardServiceClient() = default;

  virtual Result<v1::RegisterResponse> Register(const callContext& ctx, const v1::RegisterRequest& request) = 0;
  virtual Result<v1::ExchangeTokenResponse> ExchangeToken(const callContext& ctx,
                                                          const v1::ExchangeTokenRequest& request) = 0;
  virtual Result<v1::ListSnapshotsResponse> ListSnapshots(const callContext& ctx,
                                                          const v1::ListSnapshotsRequest& request) = 0;
};

// A Connect client for `baseURL` over `http`. Never fails: a base URL that cannot be
// parsed makes every call fail with unavailable, "invalid base URL: ...".
std::unique_ptr<OakhoardServiceClient> newServiceClient(std::string baseURL, HttpClient& http);

// A new client bound to serverURL() and the process-wide HTTP client; made afresh for
// each operation.
std::unique_ptr<OakhoardServiceClient> rpcClient();

// The largest reply body accepted, before and again after decompression.
inline constexpr std::size_t maxReplyBytes = std::size_t{4} << 20;

}  // namespace oakhoard
