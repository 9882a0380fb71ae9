/*
 * Decodes one multi-byte UTF-8 sequence: the lead byte fixes the length and the range allowed for
 * the second byte, then each continuation byte adds six bits.
 */
#include "common/utf8.h"

namespace tarvik {

size_t decodeUTF8(std::string_view s, char32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char cc = b(i);
    if (i == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return 0;
    // For C3 A9, 3 shifted by six plus 0x29 gives 0xE9. A later bad byte leaves cp partly built.
    cp = (cp << 6) | (cc & 0x3F);
  }
  return len;
}

}  // namespace tarvik
