// libgit2 support shared by everything that touches a repository: owning handles for
// the library's objects, failed calls turned into Error values, and the per-process
// library set-up that keeps every user, system and XDG git configuration out.
//
// The helpers take no locks. gitError must run on the thread of the failed call, right
// after it: libgit2 keeps its last error per thread, and the next call replaces it.
#pragma once

#include <git2.h>

#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "error.h"

namespace oakhoard {

// A deleter that calls one of libgit2's free functions.
template <auto FreeFn>
struct GitFree {
  template <class T>
  void operator()(T* p) const {
    FreeFn(p);
  }
};

using GitRepository = std::unique_ptr<git_repository, GitFree<git_repository_free>>;
using GitIndex = std::unique_ptr<git_index, GitFree<git_index_free>>;
using GitOdb = std::unique_ptr<git_odb, GitFree<git_odb_free>>;
using GitTree = std::unique_ptr<git_tree, GitFree<git_tree_free>>;
using GitTreeEntry = std::unique_ptr<git_tree_entry, GitFree<git_tree_entry_free>>;
using GitCommit = std::unique_ptr<git_commit, GitFree<git_commit_free>>;
using GitObject = std::unique_ptr<git_object, GitFree<git_object_free>>;
using GitSignature = std::unique_ptr<git_signature, GitFree<git_signature_free>>;
using GitReference = std::unique_ptr<git_reference, GitFree<git_reference_free>>;
using GitRemote = std::unique_ptr<git_remote, GitFree<git_remote_free>>;
using GitStatusList = std::unique_ptr<git_status_list, GitFree<git_status_list_free>>;
using GitDiff = std::unique_ptr<git_diff, GitFree<git_diff_free>>;
using GitConfig = std::unique_ptr<git_config, GitFree<git_config_free>>;
using GitBranchIterator = std::unique_ptr<git_branch_iterator, GitFree<git_branch_iterator_free>>;
using GitRevwalk = std::unique_ptr<git_revwalk, GitFree<git_revwalk_free>>;
using GitOdbStream = std::unique_ptr<git_odb_stream, GitFree<git_odb_stream_free>>;

// The error category of libgit2's return codes (GIT_ENOTFOUND, GIT_EAUTH, ...).
const std::error_category& gitCategory();

// The error of a libgit2 call that returned `code` (< 0): libgit2's own message, else
// the system's wording of errno when set, else "libgit2 error N", with `prefix` in front when not empty. The code
// is `code` in gitCategory.
Error gitError(int code, std::string_view prefix = {});

// Success for code >= 0, otherwise gitError(code, prefix): OAK_TRY("", gitCheck(...)).
inline Status gitCheck(int code, std::string_view prefix = {}) {
  if (code >= 0) return {};
  return fail(gitError(code, prefix));
}

// Runs one libgit2 call with its error state cleared first, so that a failure libgit2
// does not describe is not reported with an older call's message; the text falls back
// to the system's wording of errno. For writes, where that matters most.
Status gitCall(std::string_view prefix, const std::function<int()>& call);

// Whether `error` came from libgit2 with this return code.
bool isGitCode(const Error& error, int code);

// libgit2 initialised for as long as the guard lives. Made once in each program's main
// (and in each test program), before any repository is opened. It also empties the
// configuration search path of every level, so no ~/.gitconfig, XDG git configuration
// or system gitconfig (and no core.excludesFile, init.defaultBranch or user identity
// named there) ever applies: repositories see only their own .git/config.
class GitLibrary {
 public:
  static Result<GitLibrary> start();
  GitLibrary(GitLibrary&& other) noexcept : active_(other.active_) { other.active_ = false; }
  GitLibrary& operator=(GitLibrary&&) = delete;
  GitLibrary(const GitLibrary&) = delete;
  ~GitLibrary();

 private:
  GitLibrary() = default;
  bool active_ = false;
};

}  // namespace oakhoard
