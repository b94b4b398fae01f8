/*
 * Maps Connect error codes to wire names and HTTP statuses through one constant table indexed by
 * code minus one. The codes are also exposed as a std::error_category, so they fit in
 * std::error_code. Lookups by code go through info(), which folds any value outside 1..16 onto
 * unknown. message() and parseConnectCode read the same table, so an edit to it changes every
 * mapping at once.
 */
#include "connect_code.h"

#include <fmt/format.h>

namespace oakhoard {
namespace {

struct codeInfo {
  std::string_view name;
  int httpStatus;
};

// Indexed by code - 1.
constexpr codeInfo kCodes[] = {
    {"canceled", 499},           {"unknown", 500},           {"invalid_argument", 400},
    {"deadline_exceeded", 504},  {"not_found", 404},         {"already_exists", 409},
    {"permission_denied", 403},  {"resource_exhausted", 429}, {"failed_precondition", 400},
    {"aborted", 409},            {"out_of_range", 400},      {"unimplemented", 501},
    {"internal", 500},           {"unavailable", 503},       {"data_loss", 500},
    {"unauthenticated", 401},
};
constexpr int kCodeCount = static_cast<int>(std::size(kCodes));

const codeInfo& info(connectCode c) {
  const int i = static_cast<int>(c);
  // For example, code 0 or 17 gives index 1, which is {"unknown", 500}.
  return kCodes[i >= 1 && i <= kCodeCount ? i - 1 : 1];  // out of range reads as unknown
}

class connectErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "connect"; }
  std::string message(int ev) const override {
    // An error_code value outside the table, such as 0, gets this text instead of a table entry.
    if (ev < 1 || ev > kCodeCount) return "unknown connect code";
    return std::string(kCodes[ev - 1].name);
  }
};

}  // namespace

const std::error_category& connectCategory() {
  static const connectErrorCategory category;
  return category;
}

std::error_code make_error_code(connectCode c) { return {static_cast<int>(c), connectCategory()}; }

std::string_view connectCodeName(connectCode c) { return info(c).name; }

std::optional<connectCode> parseConnectCode(std::string_view name) {
  for (int i = 0; i < kCodeCount; ++i)
    if (kCodes[i].name == name) return static_cast<connectCode>(i + 1);
  return std::nullopt;
}

int connectHTTPStatus(connectCode c) { return info(c).httpStatus; }

// This is not the inverse of connectHTTPStatus: 400 reads as internal, 404 as unimplemented, and
// 500 falls to unknown.
connectCode connectCodeFromHTTPStatus(long status) {
  switch (status) {
    case 400: return connectCode::internal;
    case 401: return connectCode::unauthenticated;
    case 403: return connectCode::permissionDenied;
    case 404: return connectCode::unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return connectCode::unavailable;
    default: return connectCode::unknown;
  }
}

// For example, connectError(notFound, "no vault") gives the text "not_found: no vault" and carries
// code 5.
Error connectError(connectCode c, std::string_view message) {
  return makeError(fmt::format("{}: {}", connectCodeName(c), message), c);
}

}  // namespace oakhoard
