#include "snapshot.h"

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>
#include <set>

#include "config.h"
#include "gitutil.h"
#include "loose.h"

namespace oakhoard {
namespace {

// The snapshot lock: held by takeSnapshot from its first step to its last.
std::mutex& snapshotMutex() {
  static std::mutex m;
  return m;
}

constexpr const char* kAuthorName = "Oakhoard";
constexpr const char* kAuthorEmail = "oakhoard@localhost";

Result<GitRepository> openOrCreate(const std::string& folder) {
  git_repository* raw = nullptr;
  std::string gitDir = folder + "/.git";
  int rc = git_repository_open_ext(&raw, gitDir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc == 0) return GitRepository(raw);
  if (rc != GIT_ENOTFOUND) return fail(gitError(rc, "open repository " + folder));
  git_error_clear();
  git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  opts.flags = GIT_REPOSITORY_INIT_MKPATH;
  // Named here so that no init.defaultBranch setting anywhere can change it.
  opts.initial_head = "master";
  errno = 0;
  rc = git_repository_init_ext(&raw, folder.c_str(), &opts);
  if (rc < 0) return fail(gitError(rc, "create repository " + folder));
  return GitRepository(raw);
}

struct counts {
  std::size_t changed = 0;
  std::size_t removed = 0;
};

// Differences between HEAD's tree (none before the first commit) and the index, over
// the whole index.
Result<counts> countAll(git_repository* repo, git_tree* head, git_index* index) {
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  git_diff* raw = nullptr;
  OAK_TRY("", gitCheck(git_diff_tree_to_index(&raw, repo, head, index, &opts), "compare index with HEAD"));
  GitDiff diff(raw);
  counts c;
  c.changed = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < c.changed; ++i)
    if (git_diff_get_delta(diff.get(), i)->status == GIT_DELTA_DELETED) ++c.removed;
  return c;
}

// A path the mirror touched, as HEAD's tree and the index have it.
struct touchedPath {
  std::string rel;
  bool inHead = false;
  const git_index_entry* staged = nullptr;  // valid until the index changes
};

// The paths the mirror touched, and the counts over them. Correct for an index that
// matched HEAD's tree everywhere else.
Result<std::vector<touchedPath>> touchedPaths(git_tree* head, git_index* index, const mirrorChanges& changes,
                                              counts& c) {
  std::set<std::string> paths;
  for (const auto* list : {&changes.Copied, &changes.Removed})
    for (const std::string& rel : *list)
      if (!hasGitDirComponent(rel)) paths.insert(rel);
  std::vector<touchedPath> touched;
  for (const std::string& rel : paths) {
    GitTreeEntry before;
    if (head) {
      git_tree_entry* raw = nullptr;
      int rc = git_tree_entry_bypath(&raw, head, rel.c_str());
      if (rc < 0 && rc != GIT_ENOTFOUND) return fail(gitError(rc, "read HEAD " + rel));
      before.reset(raw);
    }
    const git_index_entry* after = git_index_get_bypath(index, rel.c_str(), 0);
    if (before && after) {
      if (!git_oid_equal(git_tree_entry_id(before.get()), &after->id) ||
          static_cast<unsigned>(git_tree_entry_filemode(before.get())) != after->mode)
        ++c.changed;
    } else if (before) {
      ++c.changed;
      ++c.removed;
    } else if (after) {
      ++c.changed;
    }
    touched.push_back({rel, before != nullptr, after});
  }
  return touched;
}

// The new tree as HEAD's tree with only the touched paths changed: only the trees along
// those paths are written, where writing it from the index would read every tree back.
// Empty when that shortcut does not apply (no HEAD yet, or a file and a folder trading
// places), and the caller writes the tree from the index.
Result<std::optional<git_oid>> updatedTree(git_repository* repo, git_tree* head,
                                           const std::vector<touchedPath>& touched) {
  if (!head) return std::optional<git_oid>();
  std::set<std::string_view> names;
  for (const touchedPath& t : touched) names.insert(t.rel);
  for (const touchedPath& t : touched)
    for (auto slash = t.rel.find('/'); slash != std::string::npos; slash = t.rel.find('/', slash + 1))
      if (names.contains(std::string_view(t.rel).substr(0, slash))) return std::optional<git_oid>();
  std::vector<git_tree_update> updates;
  for (const touchedPath& t : touched) {
    git_tree_update u{};
    u.path = t.rel.c_str();
    if (t.staged) {
      u.action = GIT_TREE_UPDATE_UPSERT;
      u.id = t.staged->id;
      u.filemode = static_cast<git_filemode_t>(t.staged->mode);
    } else if (t.inHead) {
      u.action = GIT_TREE_UPDATE_REMOVE;
    } else {
      continue;
    }
    updates.push_back(u);
  }
  git_oid id{};
  OAK_TRY("", gitCall("write tree", [&] {
    return git_tree_create_updated(&id, repo, head, updates.size(), updates.data());
  }));
  return std::optional<git_oid>(id);
}

Result<std::string> createCommit(git_repository* repo, const git_oid& treeId, git_commit* parent, std::time_t now) {
  struct tm local{};
  if (!::localtime_r(&now, &local)) return fail("read local time: out of range");
  std::string message = fmt::format("snapshot {:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900,
                                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  git_signature* rawSig = nullptr;
  OAK_TRY("", gitCheck(git_signature_new(&rawSig, kAuthorName, kAuthorEmail, static_cast<git_time_t>(now),
                                         static_cast<int>(local.tm_gmtoff / 60))));
  GitSignature sig(rawSig);
  git_tree* rawTree = nullptr;
  OAK_TRY("", gitCheck(git_tree_lookup(&rawTree, repo, &treeId), "read tree"));
  GitTree tree(rawTree);
  const git_commit* parents[] = {parent};
  git_oid id{};
  OAK_TRY("", gitCall("", [&] {
    return git_commit_create(&id, repo, "HEAD", sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                             parent ? 1 : 0, parents);
  }));
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, &id);
  return std::string(hex, 7);
}

// Records that index, HEAD and work tree are in step. Losing the record costs only a
// full staging walk next time, so a failure is dropped rather than failing a snapshot
// whose commit is already made.
void recordInStep(git_repository* repo) {
  Result<std::string> state = stagedState(repo);
  if (!state) {
    consumeError(std::move(state));
    return;
  }
  consumeError(writeStagedMarker(git_repository_path(repo), *state));
}

}  // namespace

Result<std::string> repoPath() {
  OAK_TRY_ASSIGN(std::string dir, "", dataDir());
  return dir + "/repo";
}

Result<commitResult> commitRepo(const std::string& folder) { return commitRepo(folder, commitOptions{}); }

Result<commitResult> commitRepo(const std::string& folder, const commitOptions& options) {
  OAK_TRY_ASSIGN(GitRepository repo, "", openOrCreate(folder));
  // Trees and the commit: small, and they shrink well.
  OAK_TRY("", useSafeLooseWrites(repo.get(), 1));
  bool limited = false;
  if (options.Changes && !options.RecordedState.empty()) {
    OAK_TRY_ASSIGN(std::string state, "", stagedState(repo.get()));
    limited = state == options.RecordedState;
    if (limited && options.Changes->Copied.empty() && options.Changes->Removed.empty()) {
      recordInStep(repo.get());
      return commitResult{};
    }
  }

  git_index* rawIndex = nullptr;
  OAK_TRY("", gitCall("read index", [&] { return git_repository_index(&rawIndex, repo.get()); }));
  GitIndex index(rawIndex);
  GitCommit parent;
  GitTree headTree;
  git_oid headId{};
  if (int rc = git_reference_name_to_id(&headId, repo.get(), "HEAD"); rc == 0) {
    git_commit* rawCommit = nullptr;
    OAK_TRY("", gitCheck(git_commit_lookup(&rawCommit, repo.get(), &headId), "read HEAD"));
    parent.reset(rawCommit);
    git_tree* rawTree = nullptr;
    OAK_TRY("", gitCheck(git_commit_tree(&rawTree, parent.get()), "read HEAD"));
    headTree.reset(rawTree);
  } else if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) {
    return fail(gitError(rc, "read HEAD"));
  }

  if (limited) {
    OAK_TRY_ASSIGN(limited, "", stagePaths(repo.get(), index.get(), options.Changes->Copied, options.Changes->Removed,
                                           options.Staging));
  }
  if (!limited) OAK_TRY("", stageAll(repo.get(), index.get(), options.Staging));
  counts c;
  std::vector<touchedPath> touched;
  if (limited) {
    OAK_TRY_ASSIGN(touched, "", touchedPaths(headTree.get(), index.get(), *options.Changes, c));
  } else {
    OAK_TRY_ASSIGN(c, "", countAll(repo.get(), headTree.get(), index.get()));
  }

  // The index is written before the commit, as git does: a failed commit then leaves
  // the work staged, and a failed index write leaves no commit that the caller would
  // not hear of.
  std::optional<git_oid> treeId;
  if (c.changed > 0 && limited) {
    OAK_TRY_ASSIGN(treeId, "", updatedTree(repo.get(), headTree.get(), touched));
  }
  if (c.changed > 0 && !treeId) {
    // Before the index is written, so that the index keeps the tree cache, which spares
    // later commits from rewriting unchanged folders.
    git_oid id{};
    OAK_TRY("", gitCall("write tree", [&] { return git_index_write_tree(&id, index.get()); }));
    treeId = id;
  }
  OAK_TRY("", gitCall("write index", [&] { return git_index_write(index.get()); }));
  commitResult result;
  if (treeId) {
    std::time_t now = options.Now ? *options.Now : std::time(nullptr);
    OAK_TRY_ASSIGN(result.ShortID, "", createCommit(repo.get(), *treeId, parent.get(), now));
    result.Changed = c.changed;
    result.Removed = c.removed;
  }
  recordInStep(repo.get());
  return result;
}

Result<snapshotResult> snapshotFolder(const std::string& game, const std::string& repo, const stagingOptions& staging) {
  // Taken (and so removed) before the mirror touches the work tree: a run that fails
  // from here on leaves no record, and the next one stages everything.
  OAK_TRY_ASSIGN(std::string recorded, "commit", takeStagedMarker(repo + "/.git"));
  mirrorChanges changes;
  OAK_TRY_ASSIGN(std::size_t total, "mirror", mirror(game, repo, &changes));
  commitOptions options;
  options.Staging = staging;
  options.Changes = &changes;
  options.RecordedState = std::move(recorded);
  OAK_TRY_ASSIGN(commitResult c, "commit", commitRepo(repo, options));
  return snapshotResult{c.ShortID, total, c.Changed, c.Removed};
}

Result<snapshotResult> takeSnapshot() {
  std::lock_guard lock(snapshotMutex());
  OAK_TRY_ASSIGN(std::string game, "no WoW folder configured", loadFolder());
  OAK_TRY_ASSIGN(std::string repo, "", repoPath());
  return snapshotFolder(game, repo);
}

}  // namespace oakhoard
