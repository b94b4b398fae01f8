// The snapshot step: the repository that holds the snapshots, and taking one snapshot
// (mirror the game folder into its work tree, stage everything, commit if anything
// differs).
//
// takeSnapshot may be called from any number of threads at once: one process-wide lock
// (not re-entrant, taken by nothing else) runs them one after the other, each seeing
// what the previous one committed. commitRepo and snapshotFolder take no lock; only the
// snapshot step and the benchmark call them.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

#include "error.h"
#include "mirror.h"
#include "staging.h"

namespace oakhoard {

// What one snapshot did. ShortID is the first 7 lower-case hex digits of the new
// commit's name, empty when nothing was committed (then Changed and Removed are 0).
struct snapshotResult {
  std::string ShortID;
  std::size_t Total = 0;    // files in the snapshot: the mirror's total
  std::size_t Changed = 0;  // paths the commit adds, modifies or deletes
  std::size_t Removed = 0;  // of those, the deleted ones
};

// What commitRepo did: as snapshotResult, without the total.
struct commitResult {
  std::string ShortID;
  std::size_t Changed = 0;
  std::size_t Removed = 0;
};

struct commitOptions {
  stagingOptions Staging;
  // What the mirror changed since the last run that left the index in step, and the
  // staged state recorded by that run (takeStagedMarker); used only when the state still
  // matches. Without them the whole work tree is staged.
  const mirrorChanges* Changes = nullptr;
  std::string RecordedState;
  std::optional<std::time_t> Now;  // the commit's time; the clock when empty
};

// The repository folder: the data folder (see dataDir) + "/repo". Creates nothing.
Result<std::string> repoPath();

// Opens the repository whose metadata is exactly `folder`/.git (parent folders are not
// searched), or creates it there with HEAD on refs/heads/master; stages the whole work
// tree as "git add --all" does (see stageAll) and commits it on HEAD when it differs
// from HEAD's commit. The message is "snapshot YYYY-MM-DD HH:MM:SS" in local time; the
// author and committer are "Oakhoard <oakhoard@localhost>" at that instant with the
// local offset. Never makes an empty commit.
Result<commitResult> commitRepo(const std::string& folder);
Result<commitResult> commitRepo(const std::string& folder, const commitOptions& options);

// Mirrors `game` into the work tree `repo` and commits it; errors read "mirror: ..." or
// "commit: ...". Keeps the staged-state marker in repo/.git, so that after a run that
// succeeded the next one stages only what its mirror changed.
Result<snapshotResult> snapshotFolder(const std::string& game, const std::string& repo,
                                      const stagingOptions& staging = {});

// The snapshot step, under the snapshot lock: the configured game folder (an error
// reads "no WoW folder configured: ..."), the repository folder (its lookup error
// unchanged), then snapshotFolder.
Result<snapshotResult> takeSnapshot();

}  // namespace oakhoard
