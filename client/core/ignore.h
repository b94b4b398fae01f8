// Which parts of the game folder snapshots cover (`snapDirs`) and which files never
// become part of a snapshot (`ignored`).
//
// Pure functions over their arguments and constant tables; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace oakhoard {

// The game-folder subfolders that snapshots cover, in walk order.
inline constexpr std::array<std::string_view, 2> snapDirs = {"WTF", "Interface"};

// Lower-case file names let through before the WTF cache rule applies.
inline constexpr std::array<std::string_view, 1> keepNames = {"macros-cache.txt"};

// Whether the file or folder at `rel` (relative to the game folder, "/"-separated) is
// left out of snapshots: ".DS_Store" anywhere; a ".bak", ".md5", ".old" or ".tmp"
// extension in any letter case; inside "WTF/" the game's cache files, except the
// names in keepNames. Names are compared lower-cased with Unicode case mapping.
bool ignored(std::string_view rel);

// Whether a lower-cased file name is one of the cache files dropped inside WTF.
bool isWTFJunk(std::string_view lowerName);

// `text` with every character mapped to its Unicode lower-case form; invalid UTF-8
// bytes are kept as they are.
std::string toLowerUnicode(std::string_view text);

}  // namespace oakhoard
