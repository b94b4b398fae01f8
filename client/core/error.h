// Error values: one error record, a [[nodiscard]] result type over std::expected, and
// the early-return macros that wrap a failed step's error with its prefix.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace oakhoard {

// One failure. `text` is the whole message as a user or a log line sees it
// ("mirror: lstat /games/wow/WTF/x: Permission denied"). `code` is optional and
// says what went wrong in a form code can test (an errno value in the generic
// category, a Connect code, ...); wrapping keeps the code of the cause. `cause`
// is the error this one wraps, kept for inspection; its text is already part of
// `text`.
struct Error {
  std::string text;
  std::error_code code;
  std::shared_ptr<const Error> cause;

  const std::string& message() const { return text; }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const;
};

// The result of an operation: the value or an Error, never both. libstdc++ 12's
// std::expected is not [[nodiscard]]; this thin derived type is.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

using Status = Result<void>;

// A new error with the given text and optional code.
Error makeError(std::string text, std::error_code code = {});

// std::unexpected of a new error, for `return fail("...")`.
inline std::unexpected<Error> fail(std::string text, std::error_code code = {}) {
  return std::unexpected<Error>(makeError(std::move(text), code));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Wraps `cause` with a step prefix: the text reads "prefix: cause text", the code is
// the cause's, and the cause is kept. An empty prefix gives the cause back unchanged.
Error wrap(std::string_view prefix, Error cause);

// An error from a failed system call: "op path: strerror(err)", code errno in the
// generic category. Capture errno right after the failing call and pass it in.
Error sysError(std::string_view op, std::string_view path, int err);
// The same without a path: "op: strerror(err)".
Error sysError(std::string_view op, int err);

// True when the error, or any error it wraps, carries this errno value.
bool hasErrno(const Error& error, int err);

// Drops an error on purpose. Every drop goes through here so that each is visible.
template <class T>
inline void consumeError(Result<T>&& result) {
  (void)result;
}
template <class T>
inline void consumeError(std::expected<T, Error>&& result) {
  (void)result;
}

namespace detail {
template <class R>
inline Error takeError(R&& result, std::string_view prefix) {
  return wrap(prefix, std::move(result).error());
}
}  // namespace detail

}  // namespace oakhoard

#define OAK_CONCAT_INNER(a, b) a##b
#define OAK_CONCAT(a, b) OAK_CONCAT_INNER(a, b)

// Evaluates `expr` (a Result); on an error returns it from the enclosing function,
// wrapped with `prefix` (a string; "" passes the error up unchanged).
//   OAK_TRY("mirror", mirror(folder, repo));
#define OAK_TRY(prefix, expr)                                                                   \
  do {                                                                                          \
    if (auto oak_try_result_ = (expr); !oak_try_result_)                                        \
      return std::unexpected<::oakhoard::Error>(                                                \
          ::oakhoard::detail::takeError(std::move(oak_try_result_), (prefix)));                 \
  } while (false)

// Evaluates `expr` (a Result<T>); on an error returns it as OAK_TRY does, otherwise
// assigns the value to `lhs`, which may be a declaration.
//   OAK_TRY_ASSIGN(auto folder, "no WoW folder configured", loadFolder());
#define OAK_TRY_ASSIGN(lhs, prefix, expr) \
  OAK_TRY_ASSIGN_IMPL(OAK_CONCAT(oak_try_assign_, __LINE__), lhs, prefix, expr)
#define OAK_TRY_ASSIGN_IMPL(tmp, lhs, prefix, expr)                                              \
  auto tmp = (expr);                                                                             \
  if (!tmp)                                                                                      \
    return std::unexpected<::oakhoard::Error>(::oakhoard::detail::takeError(std::move(tmp), (prefix))); \
  lhs = std::move(*tmp)
