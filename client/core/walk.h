// Folder walks for the mirror and for staging: pre-order, each folder before its
// contents, the entries of a folder in ascending byte order of their names, links never
// followed, stopping at the first error.
//
// May run on any thread; takes no locks.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "error.h"

namespace oakhoard {

// What a walk calls for each entry, with the entry's full path and its path relative to
// the walk's base ("/"-separated, no leading "./"). `dir` is called for a folder before
// its contents and returns whether to descend into it. `file` is called for everything
// else (links included) with its link status. Without `statFiles` only the type in
// st_mode is filled in, where the folder listing tells it, which saves a system call per
// file.
struct walkVisitor {
  std::function<Result<bool>(const std::string& path, const std::string& rel)> dir;
  std::function<Status(const std::string& path, const std::string& rel, const struct stat& st)> file;
  bool statFiles = true;
  // When set, called after a folder's contents were visited, with how many entries it
  // listed.
  std::function<void(const std::string& path, const std::string& rel, std::size_t entries)> leave;
};

// Walks the tree at `root` (whose relative path is `rootRel`), the root included. A
// failure to read a folder or to query an entry ends the walk with the system's error
// naming the path ("open /x: Permission denied", "lstat /x/y: ..."), as does the first
// error a visitor returns.
Status walkTree(const std::string& root, const std::string& rootRel, const walkVisitor& visit);

}  // namespace oakhoard
