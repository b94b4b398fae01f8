/*
 * Turns failed libgit2 calls into Error values with their own error category, so a caller can
 * still test for a specific return code after the error has been wrapped. gitError builds the text
 * from libgit2's per-thread last error, then errno, then the bare code. gitCall clears both of
 * these first, so an older message is not reused. GitLibrary::start initialises the library and
 * empties every configuration search path; only the guard that still owns the state after moves
 * shuts it down.
 */
#include "gitutil.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace oakhoard {
namespace {

class GitCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "libgit2"; }
  std::string message(int code) const override { return fmt::format("libgit2 error {}", code); }
};

}  // namespace

const std::error_category& gitCategory() {
  static const GitCategory category;
  return category;
}

Error gitError(int code, std::string_view prefix) {
  // errno is read before any other call can overwrite it.
  const int err = errno;
  const git_error* last = git_error_last();
  std::string text;
  if (last && last->message && *last->message)
    text = last->message;
  else if (err != 0)
    text = std::strerror(err);  // libgit2 failed on a system call without saying so
  else
    text = fmt::format("libgit2 error {}", code);
  Error error = makeError(std::move(text), std::error_code(code, gitCategory()));
  return prefix.empty() ? error : wrap(prefix, std::move(error));
}

Status gitCall(std::string_view prefix, const std::function<int()>& call) {
  git_error_clear();
  errno = 0;
  int code = call();
  if (code >= 0) return {};
  return fail(gitError(code, prefix));
}

bool isGitCode(const Error& error, int code) {
  for (const Error* e = &error; e; e = e->cause.get())
    if (e->code.category() == gitCategory() && e->code.value() == code) return true;
  return false;
}

Result<GitLibrary> GitLibrary::start() {
  int rc = git_libgit2_init();
  if (rc < 0) return fail(gitError(rc, "start libgit2"));
  GitLibrary guard;
  // Set right after a successful init, so a later search-path failure destroys this guard and its
  // destructor balances the init.
  guard.active_ = true;
  for (int level : {GIT_CONFIG_LEVEL_PROGRAMDATA, GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG,
                    GIT_CONFIG_LEVEL_GLOBAL}) {
    rc = git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
    if (rc < 0) return fail(gitError(rc, "start libgit2"));
  }
  return guard;
}

GitLibrary::~GitLibrary() {
  if (active_) git_libgit2_shutdown();
}

}  // namespace oakhoard
