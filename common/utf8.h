// UTF-8 as the JSON reader and writer, the option parser, the agent's reply
// checks and the log's quoting all see it. Inline: the JSON writer calls it
// once per non-ASCII character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik {

// U+FFFD, which stands for bytes that are not well-formed UTF-8.
inline constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// Length of the well-formed multi-byte UTF-8 sequence at the start of `s` and
// its code point, or 0 when the first byte does not begin one: ASCII bytes,
// continuation bytes, overlong forms, encoded surrogates and code points above
// U+10FFFF all give 0. `s` must not be empty.
inline size_t decodeUTF8(std::string_view s, char32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // E0 80..9F: overlong
    if (c == 0xED) hi = 0x9F;  // ED A0..BF: surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // F0 80..8F: overlong
    if (c == 0xF4) hi = 0x8F;  // F4 90..: above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char cc = b(i);
    if (i == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  return len;
}

// Appends the UTF-8 encoding of `cp` (at most U+10FFFF, not a surrogate).
inline void appendUTF8(std::string& out, char32_t cp) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

}  // namespace tarvik
