// Loose git objects written by us rather than by libgit2: content is hashed and deflated
// in one streaming pass into a temporary file that gets the object's name only once it
// was written whole. libgit2 1.5's own loose writer can leave a truncated object under
// its final name when a write fails (a full disk), after which that object reads as
// corrupt and is never written again.
//
// writeLooseBlob may run on any number of threads at once (it uses no libgit2 state);
// the backend is used by libgit2 on the thread that owns the repository.
#pragma once

#include <git2.h>

#include <string>

#include "error.h"

namespace oakhoard {

// Writes the `size` bytes readable from `fd` (the file `path`, named in errors) as a blob
// into `objectsDir` with zlib `level` and returns its name. `buffer` is the caller's read
// buffer (its size is the read size); nothing larger is ever held in memory. When
// `adaptiveLevel` is set, content whose first bytes do not shrink at that level is
// stored with level 0 instead. A file whose length differs from `size` is an error.
Result<git_oid> writeLooseBlob(const std::string& objectsDir, int fd, std::size_t size, const std::string& path,
                               int level, bool adaptive, std::string& buffer);

// Routes every object that libgit2 writes into the repository (trees, commits) through
// the same safe writer, at zlib `level`. Reads are unaffected.
Status useSafeLooseWrites(git_repository* repo, int level);

}  // namespace oakhoard
