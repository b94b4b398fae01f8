// UTF-8 decoding and encoding, rune by rune. Hand-written because the two uses here
// need byte-exact control that no library in our set exposes: invalid input becomes
// one U+FFFD per offending byte (the settings writer and reader), and names are
// walked character by character (the ignore rules).
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace oakhoard::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `pos` and advances `pos` past it. An invalid or cut-short
// sequence, an overlong form, a surrogate or a value above U+10FFFF decodes as
// kReplacement and advances by one byte. `pos` must be < text.size().
char32_t decode(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c` (which must be a valid scalar value).
void append(std::string& out, char32_t c);

// The text with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view text);

}  // namespace oakhoard::utf8
