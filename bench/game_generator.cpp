/*
 * Writes a reproducible fake game folder for the benchmarks. A splitmix64 generator with a fixed
 * seed drives makers of text, SavedVariables, texture, audio and font content, and a writer turns
 * each relative path and its content into a file while counting files and bytes. wtfFolder runs
 * before interfaceFolder on the same generator, so every draw and its order fix all later bytes,
 * and any added or reordered draw changes the whole tree. changeFiveMegabyteFile reuses the
 * SavedVariables maker with a per-round seed to rewrite one file.
 */
#include "game_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fsutil.h"

namespace oakhoard::bench {
namespace {

// splitmix64: small, fast and the same everywhere.
struct rng {
  // The whole generator state; each next() advances it by a fixed step, so one 64-bit value seeds
  // the full sequence.
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Modulo reduction of a full 64-bit draw, so n must be positive.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Both ends are included: between(2, 9) yields one of 8 values.
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  // Log-uniform: many small values, a few large ones.
  std::size_t logBetween(std::size_t lo, std::size_t hi) {
    // u is a uniform fraction in [0,1) taken from the top 53 bits of a draw. The result is exp of
    // a point between log(lo) and log(hi), so with 1024 and 204800 about half the values fall
    // below roughly 14.5 KB, their geometric mean; the cast truncates.
    double u = static_cast<double>(next() >> 11) / 9007199254740992.0;
    return static_cast<std::size_t>(std::exp(std::log(static_cast<double>(lo)) +
                                             u * (std::log(static_cast<double>(hi)) - std::log(static_cast<double>(lo)))));
  }
};

constexpr const char* kWords[] = {
    "local", "function", "end", "return", "if", "then", "else", "for", "in", "pairs", "ipairs", "nil", "true",
    "false", "self", "frame", "button", "texture", "SetPoint", "CreateFrame", "OnEvent", "RegisterEvent", "unit",
    "player", "target", "spell", "aura", "cooldown", "health", "power", "db", "profile", "options", "width",
    "height", "anchor", "TOPLEFT", "BOTTOMRIGHT", "color", "alpha", "font", "size", "GetTime", "UnitName",
    "table.insert", "string.format", "math.floor", "events", "handler", "update", "timer", "quest", "item", "bag"};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

std::string luaText(rng& r, std::size_t size) {
  std::string out;
  out.reserve(size + 128);
  int indent = 0;
  while (out.size() < size) {
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
    std::size_t n = r.between(2, 9);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out.push_back(r.below(5) == 0 ? '.' : ' ');
      out += kWords[r.below(kWordCount)];
      if (r.below(7) == 0) out += fmt::format("({})", r.below(1000));
    }
    out.push_back('\n');
    // The new indent is clamp(indent + 0..2, 1, 6) - 1, so it moves at most one step per line and
    // stays in 0..5. From 5, a draw of 2 gives 7, which is clamped to 6, so the indent stays 5.
    indent = static_cast<int>(std::clamp<std::size_t>(static_cast<std::size_t>(indent) + r.below(3), 1, 6)) - 1;
  }
  // The last line may run past size, so the text is cut to exactly size bytes, usually inside a
  // line.
  out.resize(size);
  return out;
}

std::string savedVariables(rng& r, std::size_t size) {
  std::string out = "\nAddonDB = {\n";
  out.reserve(size + 256);
  while (out.size() < size) {
    out += fmt::format("\t[\"{}-{}\"] = {{\n\t\t[\"{}\"] = {},\n\t\t[\"{}\"] = \"{}\",\n\t\t[\"{}\"] = {},\n\t}},\n",
                       kWords[r.below(kWordCount)], r.below(100000), kWords[r.below(kWordCount)], r.below(1000000),
                       kWords[r.below(kWordCount)], kWords[r.below(kWordCount)], kWords[r.below(kWordCount)],
                       r.below(2) ? "true" : "false");
  }
  // The header counts toward size, and the cut to exactly size bytes normally lands inside a
  // record.
  out.resize(size);
  return out;
}

// Block-compressed texture data: smooth colour endpoints, random indices. Deflate saves
// about a quarter, like real BLP files.
std::string texture(rng& r, std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t colour = static_cast<std::uint32_t>(r.next());
  // Only whole 8-byte blocks are filled: 4 colour bytes, low byte first, then the low 4 bytes of a
  // fresh draw. Any remainder of size % 8 bytes stays zero.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    // On about one block in four the colour drifts by less than 64, which keeps neighbouring
    // endpoints close.
    if (r.below(4) == 0) colour += static_cast<std::uint32_t>(r.below(0x40));
    std::uint64_t idx = r.next();
    for (int k = 0; k < 4; ++k) out[i + static_cast<std::size_t>(k)] = static_cast<char>(colour >> (8 * k));
    for (int k = 0; k < 4; ++k) out[i + 4 + static_cast<std::size_t>(k)] = static_cast<char>(idx >> (8 * k));
  }
  return out;
}

// Compressed audio: nothing to gain from deflate.
std::string noise(rng& r, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = r.next();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// Fonts: half tables of small numbers, half outlines that look random.
std::string font(rng& r, std::size_t size) {
  std::string out = noise(r, size);
  // In each 64-byte stretch, the first 32 bytes become the repeating pattern 0,1,2,3 and the other
  // 32 stay random.
  for (std::size_t i = 0; i < size; i += 64)
    for (std::size_t k = 0; k < 32 && i + k < size; ++k) out[i + k] = static_cast<char>(k & 3);
  return out;
}

struct writer {
  std::string root;
  generatedGame result;

  // Creates missing parent folders, then creates or truncates the file and writes it in one call;
  // a short write counts as failure. Files and Bytes grow only after a complete write, and a
  // folder exists on disk only where some file was put.
  Status put(const std::string& rel, const std::string& data) {
    std::string path = root + "/" + rel;
    OAK_TRY("", makeDirs(parentPath(path)));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail(sysError("open", path, errno));
    if (::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      return fail(sysError("write", path, errno));
    ++result.Files;
    result.Bytes += data.size();
    return {};
  }
};

// Rounds to nearest and never returns 0: scaled(250, 0.01) is lround(2.5) = 3, and scaled(3, 0.1)
// is 0, raised to 1.
std::size_t scaled(double base, double scale) { return std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(base * scale))); }

Status interfaceFolder(writer& w, rng& r, double scale) {
  const std::size_t addons = scaled(250, scale);
  for (std::size_t a = 0; a < addons; ++a) {
    // The three-digit index keeps add-on names distinct even when the same word is drawn.
    std::string name = fmt::format("Interface/AddOns/{}{:03}", kWords[r.below(kWordCount)], a);
    std::size_t files = r.between(20, 300);
    // Folders 1-5 levels below the add-on, so files lie 2-6 levels below AddOns.
    std::vector<std::string> dirs = {name};
    // Plans files / 12 + 1 folders, so 300 files give 26. Each extends a random earlier folder, or
    // the add-on root once the candidate has 7 slashes.
    for (std::size_t d = 0, n = files / 12 + 1; d < n; ++d) {
      std::string dir = dirs[r.below(dirs.size())];
      if (std::count(dir.begin(), dir.end(), '/') >= 7) dir = name;
      dirs.push_back(fmt::format("{}/{}{}", dir, kWords[r.below(kWordCount)], d));
    }
    OAK_TRY("", w.put(name + "/" + name.substr(name.rfind('/') + 1) + ".toc", luaText(r, r.between(200, 2000))));
    for (std::size_t f = 0; f < files; ++f) {
      std::string dir = dirs[r.below(dirs.size())];
      // Out of 1000 draws: 920 text files (three .lua to one .xml), 65 textures, 5 sound or font
      // files, 5 .bak files and 5 .DS_Store files.
      std::size_t kind = r.below(1000);
      if (kind < 920) {
        static constexpr const char* kExt[] = {".lua", ".lua", ".lua", ".xml"};
        OAK_TRY("", w.put(fmt::format("{}/{}{}{}", dir, kWords[r.below(kWordCount)], f, kExt[r.below(4)]),
                          luaText(r, r.between(1024, 20 * 1024))));
      } else if (kind < 985) {
        OAK_TRY("", w.put(fmt::format("{}/tex{}.blp", dir, f), texture(r, r.between(50 * 1024, 700 * 1024))));
      } else if (kind < 990) {
        std::size_t size = r.between(100 * 1024, 3 * 1024 * 1024);
        OAK_TRY("", r.below(2) ? w.put(fmt::format("{}/sound{}.ogg", dir, f), noise(r, size))
                               : w.put(fmt::format("{}/font{}.ttf", dir, f), font(r, size)));
      } else if (kind < 995) {
        OAK_TRY("", w.put(fmt::format("{}/{}{}.lua.bak", dir, kWords[r.below(kWordCount)], f), luaText(r, 2048)));
      } else {
        // A later .DS_Store in the same folder replaces the earlier one, yet each put still adds
        // to Files and Bytes.
        OAK_TRY("", w.put(dir + "/.DS_Store", noise(r, 6148)));
      }
    }
  }
  return {};
}

Status wtfFolder(writer& w, rng& r, double scale) {
  OAK_TRY("", w.put("WTF/Config.wtf", luaText(r, 4096)));
  OAK_TRY("", w.put("WTF/Config-cache.wtf", luaText(r, 8192)));
  // These counts grow with the square root of scale: scale 4 gives 6 accounts of 16 characters,
  // and scale 0.01 gives 1 of 1.
  const std::size_t accounts = scaled(3, std::sqrt(scale)), characters = scaled(8, std::sqrt(scale));
  for (std::size_t a = 1; a <= accounts; ++a) {
    std::string account = fmt::format("WTF/Account/ACCOUNT{}", a);
    OAK_TRY("", w.put(account + "/config-cache.wtf", luaText(r, 16384)));
    OAK_TRY("", w.put(account + "/bags-cache-account.txt", luaText(r, 30000)));
    OAK_TRY("", w.put(account + "/macros-cache.txt", luaText(r, 2000)));
    for (std::size_t f = 0, n = scaled(150, scale); f < n; ++f)
      OAK_TRY("", w.put(fmt::format("{}/SavedVariables/{}{}.lua", account, kWords[r.below(kWordCount)], f),
                        savedVariables(r, r.logBetween(1024, 200 * 1024))));
    for (std::size_t f = 0, n = scaled(3, scale); f < n; ++f)
      OAK_TRY("", w.put(fmt::format("{}/SavedVariables/Big{}.lua", account, f),
                        savedVariables(r, r.between(5, 40) * 1024 * 1024)));
    for (std::size_t c = 1; c <= characters; ++c) {
      std::string character = fmt::format("{}/Realm{}/Char{}", account, c % 3, c);
      OAK_TRY("", w.put(character + "/AddOns.txt", luaText(r, 4096)));
      OAK_TRY("", w.put(character + "/chat-frontend-cache.txt", luaText(r, 4096)));
      for (std::size_t f = 0, n = scaled(40, scale); f < n; ++f)
        OAK_TRY("", w.put(fmt::format("{}/SavedVariables/{}{}.lua", character, kWords[r.below(kWordCount)], f),
                          savedVariables(r, r.logBetween(1024, 200 * 1024))));
    }
  }
  w.result.FiveMegabyteFile = "WTF/Account/ACCOUNT1/SavedVariables/FiveMegabytes.lua";
  return w.put(w.result.FiveMegabyteFile, savedVariables(r, 5 * 1024 * 1024));
}

}  // namespace

// Each call uses a fresh writer and seed 42, so the same scale reproduces the same paths and
// bytes.
Result<generatedGame> generateGame(const std::string& root, double scale) {
  writer w{root, {}};
  rng r{42};
  OAK_TRY("", wtfFolder(w, r, scale));
  OAK_TRY("", interfaceFolder(w, r, scale));
  return w.result;
}

Status changeFiveMegabyteFile(const std::string& root, const std::string& rel, int round) {
  // Seed 1000 + round never equals 42 for rounds 0 and up; each round gives its own repeatable 5
  // MB content.
  rng r{static_cast<std::uint64_t>(1000 + round)};
  writer w{root, {}};
  return w.put(rel, savedVariables(r, 5 * 1024 * 1024));
}

}  // namespace oakhoard::bench
