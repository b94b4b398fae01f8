// Staging for snapshots: brings a repository's index into line with its work tree the
// way "git add --all" does, either over the whole work tree or over the paths a mirror
// run reported, writing new file contents as loose objects on several threads; and the
// marker that tells a later run whether the index can be trusted to be in step. The
// objects go through our own loose-object writer (loose.h).
//
// Runs inside the snapshot step, under its lock. stageAll and stagePaths start worker
// threads for the object writes and join them before returning; the repository and
// index are used on the calling thread only.
#pragma once

#include <git2.h>

#include <string>
#include <vector>

#include "error.h"

namespace oakhoard {

// How loose objects are deflated. Git reads all of them; they differ in time and size.
enum class looseCompression {
  stored,    // zlib level 0: no time spent, no space saved
  fastest,   // zlib level 1, git's own default for loose objects
  standard,  // zlib level 6
  adaptive,  // level 1, or level 0 for files of 64 KB and more whose first 32 KB do not
             // shrink by a tenth (compressed sounds and images, archives)
};

struct stagingOptions {
  looseCompression Compression = looseCompression::adaptive;
  unsigned Workers = 0;  // threads writing objects; 0 means one per processor
};

// Stages the whole work tree: every file is added or updated, index entries whose file
// is gone are removed. Files whose status (size, times, inode, mode) matches their index
// entry are not read again. Untracked files that a .gitignore inside the work tree or
// .git/info/exclude excludes are left out. Nothing inside a folder named ".git" (at any
// depth, in any letter case and the spellings git treats alike) is ever staged; the
// files beside it are. Paths that libgit2 refuses for an index are passed over.
Status stageAll(git_repository* repo, git_index* index, const stagingOptions& options);

// Stages only `written` (files that changed in the work tree) and `deleted` (files gone
// from it), by the same rules as stageAll. Correct only when the index was otherwise in
// step with the work tree; returns false without touching the index when the paths
// include a .gitignore file, whose change can affect any path (stage everything then).
Result<bool> stagePaths(git_repository* repo, git_index* index, const std::vector<std::string>& written,
                        const std::vector<std::string>& deleted, const stagingOptions& options);

// Whether a relative path has a component that git treats as ".git".
bool hasGitDirComponent(std::string_view rel);

// The state of HEAD and of the index file on disk, as one line. Two equal states mean
// that neither changed in between.
Result<std::string> stagedState(git_repository* repo);

// Records `state` as the state after a run that left index, HEAD and work tree in step.
Status writeStagedMarker(const std::string& gitDir, const std::string& state);

// The recorded state, removed from disk at once so that a run that fails or crashes
// after this call leaves no record behind; empty when there was none.
Result<std::string> takeStagedMarker(const std::string& gitDir);

}  // namespace oakhoard
