/*
 * Implements the UTF-8 routines declared in utf8.h. decode checks each continuation byte against a
 * range, append writes a scalar value as one to four bytes, and sanitize runs decode over the text
 * and keeps every byte that decodes cleanly.
 */
#include "utf8.h"

namespace oakhoard::utf8 {

char32_t decode(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t c;
  // Second-byte bounds exclude overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0xC0 and 0xC1 can only begin overlong forms, so they fall to the else branch, as do
  // stray continuation bytes and 0xF5 to 0xFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + len > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      ++pos;
      return kReplacement;
    }
    // For "\xC3\xA9", c starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, and pos moves on by
    // 2.
    c = (c << 6) | (b & 0x3Fu);
  }
  pos += len;
  return c;
}

void append(std::string& out, char32_t c) {
  auto put = [&](unsigned v) { out.push_back(static_cast<char>(static_cast<unsigned char>(v))); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // A replacement counts as an error only when decode used up one byte of 0x80 or more. A
    // well-formed U+FFFD in the input takes three bytes and is copied as it is, so "a\xFFb"
    // becomes "a", EF BF BD, "b".
    char32_t c = decode(text, pos);
    if (c == kReplacement && pos - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80)
      append(out, kReplacement);
    else
      out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace oakhoard::utf8
