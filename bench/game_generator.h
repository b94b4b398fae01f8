// A deterministic, realistic game folder for the snapshot benchmark: a heavy user's
// Interface (about 250 add-ons, 40,000 files) and WTF (3 accounts of 8 characters),
// scaled by a factor; plus the change the benchmark applies between runs.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"

namespace oakhoard::bench {

struct generatedGame {
  std::size_t Files = 0;       // files written, ignored ones included
  std::uint64_t Bytes = 0;     // their total size
  std::string FiveMegabyteFile;  // relative path of the 5 MB SavedVariables file
};

// Writes the game folder at `root` (which must not exist yet). Same scale, same bytes.
Result<generatedGame> generateGame(const std::string& root, double scale);

// Rewrites the 5 MB SavedVariables file with other content of the same kind; `round`
// picks the content.
Status changeFiveMegabyteFile(const std::string& root, const std::string& rel, int round);

}  // namespace oakhoard::bench
