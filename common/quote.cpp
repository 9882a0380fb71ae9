/*
 * Builds the quoted text front to back, removing from the view what each step has handled. ASCII
 * bytes go through a switch, while the rest go to decodeUTF8, whose result decides between a byte
 * escape, a code point escape and a plain copy. Each path consumes at least one byte, so the loop
 * ends on any input.
 */
#include "common/quote.h"

#include "common/digits.h"
#include "common/utf8.h"

namespace tarvik {

namespace {

// Characters that would be invisible or would move the cursor: controls,
// separators other than the ASCII blank, format characters, private use.
bool printable(char32_t cp) {
  // quote asks only about code points from 0x80 up, so for it this line rejects the controls 0x80
  // to 0x9F.
  if (cp <= 0x9F) return cp >= 0x20 && cp < 0x7F;
  switch (cp) {
    case 0xA0:
    case 0xAD:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
  }
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces, zero-width, direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return false;  // line and paragraph separators, embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xF0000) return false;  // supplementary private use
  return true;
}

void appendCodePointEscape(std::string& out, char32_t cp) {
  // The width is fixed, so a hex digit following in the text is not taken for part of the escape.
  // U+2028 gets width 4, and shifts 12, 8, 4 and 0 yield 2, 0, 2, 8.
  int width = cp <= 0xFFFF ? 4 : 8;
  out.append(cp <= 0xFFFF ? "\\u" : "\\U");
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHexLower[(cp >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out.append("\\x");
            out.push_back(kHexLower[c >> 4]);
            out.push_back(kHexLower[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    size_t len = decodeUTF8(s, cp);
    // Only the first byte is escaped and decoding resumes right after it, so C3 followed by "("
    // gives \xc3 and a plain parenthesis.
    if (len == 0) {
      out.append("\\x");
      out.push_back(kHexLower[c >> 4]);
      out.push_back(kHexLower[c & 0xF]);
      s.remove_prefix(1);
    } else {
      if (printable(cp)) {
        out.append(s.substr(0, len));
      } else {
        appendCodePointEscape(out, cp);
      }
      s.remove_prefix(len);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tarvik
