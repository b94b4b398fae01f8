/*
 * Decides from a relative path's last component whether to leave it out. It skips .DS_Store,
 * backup and temporary extensions compared case-insensitively, and certain cache files under WTF/.
 * keepNames overrides only the WTF rule, because the extension test runs first. toLowerUnicode
 * lowers ASCII directly and other characters by ICU's simple mapping.
 */
#include "ignore.h"

#include <algorithm>
#include <string>

#include <unicode/uchar.h>

#include "utf8.h"

namespace oakhoard {

std::string toLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {  // the common case: ASCII
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t c = utf8::decode(text, pos);
    // A one-byte U+FFFD means an invalid byte; a real U+FFFD spans three bytes and is lowered
    // normally.
    if (c == utf8::kReplacement && pos - start == 1) {
      out.push_back(text[start]);  // not UTF-8: keep the byte
      continue;
    }
    // ICU's simple (one-to-one) mapping, as a per-character lower-casing does.
    utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return out;
}

bool isWTFJunk(std::string_view lowerName) {
  constexpr std::string_view kAccountCache = "-cache-account.txt";
  return lowerName == "config-cache.wtf" || lowerName == "chat-frontend-cache.txt" ||
         lowerName.ends_with(kAccountCache);
}

bool ignored(std::string_view rel) {
  while (rel.size() > 1 && rel.back() == '/') rel.remove_suffix(1);
  // For "WTF/Account/X/" the trailing slash is trimmed first, giving base "X".
  std::string_view base = rel.substr(rel.find_last_of('/') == std::string_view::npos ? 0 : rel.find_last_of('/') + 1);
  if (base == ".DS_Store") return true;

  auto dot = base.find_last_of('.');
  if (dot != std::string_view::npos) {
    // The extension keeps its dot: "Save.BAK" gives ".bak", and a name that is only ".bak" matches
    // too.
    std::string ext = toLowerUnicode(base.substr(dot));
    if (ext == ".bak" || ext == ".md5" || ext == ".old" || ext == ".tmp") return true;
  }

  std::string lower = toLowerUnicode(base);
  if (std::find(keepNames.begin(), keepNames.end(), lower) != keepNames.end()) return false;
  // The "WTF/" prefix is case-sensitive; only the base name was lowered.
  return rel.starts_with("WTF/") && isWTFJunk(lower);
}

}  // namespace oakhoard
