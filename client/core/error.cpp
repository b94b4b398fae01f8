/*
 * Builds and inspects error chains. Each wrap adds a new head whose text already contains the
 * cause's text and whose code is copied from the cause, while the cause stays reachable through a
 * shared pointer. root and hasErrno follow that cause chain to its end.
 */
#include "error.h"

namespace oakhoard {

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause) e = e->cause.get();
  return *e;
}

Error makeError(std::string text, std::error_code code) {
  return Error{std::move(text), code, nullptr};
}

Error wrap(std::string_view prefix, Error cause) {
  // No extra link is added here, which lets OAK_TRY("", ...) pass errors up as they are.
  if (prefix.empty()) return cause;
  Error out;
  out.text.reserve(prefix.size() + 2 + cause.text.size());
  // For example, wrap("mirror", error "lstat x: Permission denied") gives "mirror: lstat x:
  // Permission denied"; the 2 reserved above is for ": ".
  out.text.append(prefix).append(": ").append(cause.text);
  out.code = cause.code;
  out.cause = std::make_shared<const Error>(std::move(cause));
  return out;
}

namespace {
// The system's wording for an errno value ("Permission denied"), thread-safe.
std::string errnoText(int err) { return std::generic_category().message(err); }
}  // namespace

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return makeError(std::move(text), std::error_code(err, std::generic_category()));
}

Error sysError(std::string_view op, int err) {
  std::string text;
  text.append(op).append(": ").append(errnoText(err));
  return makeError(std::move(text), std::error_code(err, std::generic_category()));
}

bool hasErrno(const Error& error, int err) {
  for (const Error* e = &error; e; e = e->cause.get())
    if (e->code == std::error_code(err, std::generic_category())) return true;
  return false;
}

}  // namespace oakhoard
