// The Connect protocol's error codes, shared by our RPC client and oakhoard-server: their
// wire names, the HTTP status of each in both directions, and an error category so that
// an Error can carry one.
//
// Pure functions over constant tables; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <system_error>

#include "error.h"

namespace oakhoard {

// Numbered as in the Connect and gRPC specifications.
enum class connectCode {
  canceled = 1,
  unknown,
  invalidArgument,
  deadlineExceeded,
  notFound,
  alreadyExists,
  permissionDenied,
  resourceExhausted,
  failedPrecondition,
  aborted,
  outOfRange,
  unimplemented,
  internal,
  unavailable,
  dataLoss,
  unauthenticated,
};

const std::error_category& connectCategory();
std::error_code make_error_code(connectCode c);

// The code's wire name in snake case ("deadline_exceeded").
std::string_view connectCodeName(connectCode c);
// The code with this wire name, if there is one.
std::optional<connectCode> parseConnectCode(std::string_view name);

// The HTTP status a server answers an error of this code with.
int connectHTTPStatus(connectCode c);
// The code a client reads from a reply's HTTP status when the reply has no error body.
connectCode connectCodeFromHTTPStatus(long status);

// An error with text "<code name>: <message>" and the code in connectCategory().
Error connectError(connectCode c, std::string_view message);

}  // namespace oakhoard

template <>
struct std::is_error_code_enum<oakhoard::connectCode> : std::true_type {};
