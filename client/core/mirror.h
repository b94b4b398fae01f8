// The mirror: brings the copy of the game folder's covered subtrees (snapDirs) in the
// snapshot repository's work tree into line with the game folder. New and changed
// files are copied in, files the game folder no longer has (or that the ignore rules
// now leave out) are deleted, and folders left empty are removed.
//
// Runs only inside the snapshot step, under its lock; starts no threads. Errors carry
// the system's wording and name the path ("lstat /games/wow/WTF/x: Permission denied").
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "error.h"

namespace oakhoard {

// What one run changed in the work tree, as paths relative to it. Staging uses this to
// look at only these paths instead of the whole work tree.
struct mirrorChanges {
  std::vector<std::string> Copied;   // files written, in walk order
  std::vector<std::string> Removed;  // files deleted
};

// Mirrors game/WTF and game/Interface into the work tree `repo` and returns how many
// files the snapshot holds (copied or already up to date). A subtree missing from the
// game folder is emptied from the work tree. The first error ends the run: files
// copied before it stay copied and the next run carries on from there. When `repo`
// does not exist and nothing was copied, the run fails with its not-found error.
// `changes`, when given, receives what the run changed, also when it fails.
Result<std::size_t> mirror(const std::string& game, const std::string& repo, mirrorChanges* changes = nullptr);

// Copies `src` to `dst` unless `dst` has the same size and modification time (to the
// nanosecond) as `src`; content is not compared. A copy is written in place with the
// default permissions for new files (never the source's), gets the source's
// modification time as both of its times, and creates missing parent folders (0755).
// A link is read through; a link to a folder fails at the read.
Status copyIfChanged(const std::string& src, const std::string& dst);

// Deletes from the work tree `repo` every file whose relative path is not in `seen`,
// then every folder left empty. The top-level ".git" is never entered and `repo` itself
// is never removed. Deleted paths are appended to `removed` when given.
Status prune(const std::string& repo, const std::unordered_set<std::string>& seen,
             std::vector<std::string>* removed = nullptr);

}  // namespace oakhoard
