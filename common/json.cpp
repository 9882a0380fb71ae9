#include "common/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/hex.h"

// The SSE2 path where the compiler offers it, the portable one elsewhere
// (arm64 nodes); TARVIK_JSON_PORTABLE picks the portable one on x86 too, so
// both answer to the same tests.
#if defined(__SSE2__) && !defined(TARVIK_JSON_PORTABLE)
#define TARVIK_JSON_SSE2 1
#include <emmintrin.h>
#endif

namespace tarvik {

namespace {

// ---------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence starting at `p`, or 0 when the byte
// at `p` does not start one. Overlong forms, encoded surrogates and code points
// above U+10FFFF are not well-formed, so each of their bytes counts on its own.
size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = *p;
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;  // continuation byte, or overlong C0/C1
  if (b0 < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (avail < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F: overlong
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // ED A0..BF: surrogates
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (avail < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;  // F0 80..8F: overlong
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // F4 90..: above U+10FFFF
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;  // F5..FF never occur in UTF-8
}

void appendUTF8(std::string& out, uint32_t cp) {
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

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------
// Writer

// Bytes the writer must look at: controls, " \ < > &, and everything from
// 0x80 up (UTF-8 checking). All others are copied in runs.
constexpr std::array<bool, 256> makeWriteSpecial() {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x20; ++b)
    t[b] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  for (int b = 0x80; b < 0x100; ++b)
    t[b] = true;
  return t;
}
// Read by the portable path only; the SSE2 one finds the same bytes by compares.
[[maybe_unused]] constexpr std::array<bool, 256> kWriteSpecial = makeWriteSpecial();

constexpr char kHexLower[] = "0123456789abcdef";

// Output goes straight into the string's buffer: the writer sizes the string
// ahead, writes through a pointer, and trims the string to what it wrote when
// done (also when unwinding). Every write first makes room for its worst case,
// so the copying itself needs no checks.
struct Sink {
  std::string& out;
  char* cur;
  char* lim;

  Sink(std::string& o, size_t expected) : out(o) {
    const size_t base = out.size();
    out.resize(base + expected);
    cur = out.data() + base;
    lim = out.data() + out.size();
  }
  ~Sink() { out.resize(static_cast<size_t>(cur - out.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  [[gnu::always_inline]] void room(size_t n) {
    if (static_cast<size_t>(lim - cur) < n) [[unlikely]]
      grow(n);
  }

  [[gnu::noinline]] void grow(size_t n) {
    const size_t used = static_cast<size_t>(cur - out.data());
    out.resize(std::max(out.size() * 2, used + n + 256));
    cur = out.data() + used;
    lim = out.data() + out.size();
  }

  // A constant fragment: the size is known at compile time, so the copy
  // becomes a few moves.
  template <size_t N>
  [[gnu::always_inline]] void lit(const char (&s)[N]) {
    room(N - 1);
    std::memcpy(cur, s, N - 1);
    cur += N - 1;
  }
};

// No byte grows to more than six ("\u00XX", "\ufffd").
constexpr size_t kMaxEscapeGrowth = 6;

void putEscapedASCII(char*& d, unsigned char b) {
  char c = 0;
  switch (b) {
    case '"':
      c = '"';
      break;
    case '\\':
      c = '\\';
      break;
    case '\b':
      c = 'b';
      break;
    case '\t':
      c = 't';
      break;
    case '\n':
      c = 'n';
      break;
    case '\f':
      c = 'f';
      break;
    case '\r':
      c = 'r';
      break;
  }
  if (c) {
    d[0] = '\\';
    d[1] = c;
    d += 2;
    return;
  }
  // Other control bytes, and < > & so that a body stays inert when some
  // reader pastes it into HTML.
  const char u[6] = {'\\', 'u', '0', '0', kHexLower[b >> 4], kHexLower[b & 0xF]};
  std::memcpy(d, u, 6);
  d += 6;
}

#if defined(TARVIK_JSON_SSE2)
// Bit i set when byte i of `v` needs the writer's attention. A signed compare
// against 0x20 catches the control bytes and the bytes from 0x80 up (negative
// as signed) at once.
[[gnu::always_inline]] inline unsigned specialMask(__m128i v) {
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

template <class T>
[[gnu::always_inline]] inline T loadUnaligned(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The `n` (1 to 15) bytes at `p` in the low lanes, zeros above, built in
// registers: reading past the text is not ours to do, and a trip through a
// stack buffer would stall on store forwarding.
[[gnu::always_inline]] inline __m128i loadShort(const unsigned char* p, size_t n) {
  uint64_t lo;
  uint64_t hi = 0;
  if (n >= 8) {
    lo = loadUnaligned<uint64_t>(p);
    if (n > 8) hi = loadUnaligned<uint64_t>(p + n - 8) >> (8 * (16 - n));
  } else if (n >= 4) {
    // Two overlapping words; the shared bytes are equal, so OR keeps them.
    lo = loadUnaligned<uint32_t>(p) |
         (static_cast<uint64_t>(loadUnaligned<uint32_t>(p + n - 4)) << (8 * (n - 4)));
  } else {
    lo = p[0] | (static_cast<uint64_t>(p[n / 2]) << (8 * (n / 2))) |
         (static_cast<uint64_t>(p[n - 1]) << (8 * (n - 1)));
  }
  return _mm_set_epi64x(static_cast<int64_t>(hi), static_cast<int64_t>(lo));
}
#endif

// Copies the bytes from `p` up to the first one that needs attention (or
// `end`), advancing both pointers.
[[gnu::always_inline]] inline void copyPlainRun(const unsigned char*& p, const unsigned char* end,
                                                char*& d) {
#if defined(TARVIK_JSON_SSE2)
  // Sixteen bytes per step, stored whole before looking: the sink has room
  // for 16 bytes beyond the worst case, and `d` only moves past the bytes
  // that needed nothing.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    const unsigned mask = specialMask(v);
    if (mask) {
      const int n = std::countr_zero(mask);
      p += n;
      d += n;
      return;
    }
    p += 16;
    d += 16;
  }
  const auto left = static_cast<size_t>(end - p);
  if (left == 0) return;
  const __m128i v = loadShort(p, left);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
  // The lanes from `left` up are zero, which counts as special: the search
  // stops at the end of the text at the latest.
  const int n = std::countr_zero(specialMask(v));
  p += n;
  d += n;
#else
  while (p < end && !kWriteSpecial[*p])
    *d++ = static_cast<char>(*p++);
#endif
}

// From the first byte that needs attention up to `stop`: escapes and UTF-8
// checks. A sequence that starts before `stop` is judged against `end` and may
// run past `stop`; returns where the input was left.
[[gnu::noinline]] const unsigned char* putEscapedRest(const unsigned char* p,
                                                      const unsigned char* stop,
                                                      const unsigned char* end, char*& d) {
  while (true) {
    if (*p < 0x80) {
      putEscapedASCII(d, *p++);
    } else if (const size_t n = utf8SequenceLength(p, end); n == 0) {
      std::memcpy(d, "\\ufffd", 6);
      d += 6;
      ++p;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 end lines in some JavaScript parsers.
      std::memcpy(d, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      d += 6;
      p += n;
    } else {
      std::memcpy(d, p, n);
      d += n;
      p += n;
    }
    if (p >= stop) return p;
    copyPlainRun(p, stop, d);
    if (p >= stop) return p;
  }
}

// Escapes [p, stop) after making room for its worst case.
[[gnu::always_inline]] inline const unsigned char* putEscapedPart(Sink& sink,
                                                                  const unsigned char* p,
                                                                  const unsigned char* stop,
                                                                  const unsigned char* end) {
  // 16 for the block copy's spill, and the last sequence may run 3 bytes on.
  sink.room(static_cast<size_t>(stop - p) * kMaxEscapeGrowth + 32);
  char* d = sink.cur;
  copyPlainRun(p, stop, d);
  if (p < stop) [[unlikely]]
    p = putEscapedRest(p, stop, end, d);
  sink.cur = d;
  return p;
}

// Long texts go in parts, so the room made for the worst case stays small.
constexpr size_t kEscapePart = 64 * 1024;

[[gnu::noinline]] void putEscapedLong(Sink& sink, const unsigned char* p,
                                      const unsigned char* end) {
  while (p < end) {
    const auto* stop = static_cast<size_t>(end - p) > kEscapePart ? p + kEscapePart : end;
    p = putEscapedPart(sink, p, stop, end);
  }
}

// The escaped bytes of `s`, without the surrounding quotes. Inlined for the
// common case of a short text with nothing to escape.
[[gnu::always_inline]] inline void putEscaped(Sink& sink, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  if (s.size() > kEscapePart) [[unlikely]] {
    putEscapedLong(sink, p, end);
    return;
  }
  putEscapedPart(sink, p, end, end);
}

void putTextList(Sink& sink, const std::vector<std::string>& list) {
  if (list.empty()) {
    sink.lit("null");
    return;
  }
  sink.lit("[\"");
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) sink.lit("\",\"");
    putEscaped(sink, list[i]);
  }
  sink.lit("\"]");
}

void putInt(Sink& sink, int64_t v) {
  sink.room(24);
  sink.cur = std::to_chars(sink.cur, sink.cur + 24, v).ptr;
}

// Sizes for the common case of nothing to escape; more is made room for
// when needed.
size_t textListSize(const std::vector<std::string>& list) {
  size_t n = 4 + list.size() * 3;
  for (const auto& s : list)
    n += s.size();
  return n;
}

size_t peerSize(const Peer& p) {
  return 80 + p.Name.size() + p.PublicKey.size() + p.OverlayIP.size() + textListSize(p.Endpoints) +
         textListSize(p.AllowedIPs);
}

// Each constant fragment carries the quotes around the text values next to
// it, so a field costs one fragment for its key and one run for its value.
void putPeer(Sink& sink, const Peer& p) {
  sink.lit(R"({"name":")");
  putEscaped(sink, p.Name);
  sink.lit(R"(","public_key":")");
  putEscaped(sink, p.PublicKey);
  sink.lit(R"(","overlay_ip":")");
  putEscaped(sink, p.OverlayIP);
  sink.lit(R"(","endpoints":)");
  putTextList(sink, p.Endpoints);
  sink.lit(R"(,"allowed_ips":)");
  putTextList(sink, p.AllowedIPs);
  sink.lit("}");
}

// ---------------------------------------------------------------------------
// Reader

constexpr size_t kMaxSkipDepth = 10000;

// The byte classes the string reader stops at: quote, backslash, control
// bytes (a syntax error when raw) and bytes that need UTF-8 checking.
constexpr std::array<bool, 256> makeStringStop() {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x20; ++b)
    t[b] = true;
  t['"'] = t['\\'] = true;
  for (int b = 0x80; b < 0x100; ++b)
    t[b] = true;
  return t;
}
// Read by the portable path only; the SSE2 one finds the same bytes by compares.
[[maybe_unused]] constexpr std::array<bool, 256> kStringStop = makeStringStop();

// The first byte at or after `p` where the string reader must stop, or `end`.
[[gnu::always_inline]] inline const char* findStringStop(const char* p, const char* end) {
#if defined(TARVIK_JSON_SSE2)
  auto stops = [](__m128i v) {
    __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));  // also 0x80 and up
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const auto* uend = reinterpret_cast<const unsigned char*>(end);
  while (uend - u >= 16) {
    const unsigned mask = stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u)));
    if (mask) return reinterpret_cast<const char*>(u + std::countr_zero(mask));
    u += 16;
  }
  const auto left = static_cast<size_t>(uend - u);
  if (left == 0) return end;
  // Zero lanes past the end count as stops, so this ends at `end` at the latest.
  return reinterpret_cast<const char*>(u + std::countr_zero(stops(loadShort(u, left))));
#else
  while (p < end && !kStringStop[static_cast<unsigned char>(*p)])
    ++p;
  return p;
#endif
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A byte of input for an error text: printable ASCII as itself, anything else
// as \xNN, so that error texts never carry raw input into the log.
std::string describeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b == '\'' || b == '\\') return std::string("'\\") + c + "'";
  if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
  const char s[] = {'\'', '\\', 'x', kHexLower[b >> 4], kHexLower[b & 0xF], '\'', 0};
  return s;
}

// Unicode simple case folding of the byte at `key` against the lower-case
// ASCII letter or underscore `want`. Beyond ASCII case only two characters
// fold onto ASCII letters: U+212A KELVIN SIGN onto k and U+017F LONG S onto s.
// Returns the number of key bytes matched, 0 for none.
size_t foldMatch(std::string_view key, size_t i, char want) {
  const char c = key[i];
  if (c == want) return 1;
  if (want >= 'a' && want <= 'z' && c == want - 'a' + 'A') return 1;
  if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") return 3;
  if (want == 's' && key.substr(i, 2) == "\xC5\xBF") return 2;
  return 0;
}

bool equalFold(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char want : field) {
    if (i >= key.size()) return false;
    const size_t n = foldMatch(key, i, want);
    if (n == 0) return false;
    i += n;
  }
  return i == key.size();
}

// Matches an object key to a field: exact text first, then case-folded.
template <size_t N>
int findField(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (size_t i = 0; i < N; ++i)
    if (keys[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < N; ++i)
    if (equalFold(key, keys[i])) return static_cast<int>(i);
  return -1;
}

const char* valueKind(char c) {
  switch (c) {
    case '"':
      return "a string";
    case '{':
      return "an object";
    case '[':
      return "an array";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
  }
  return "a number";
}

// A single pass over the body. Every read returns false on failure and leaves
// the reason in `err`; the records nest only a few levels, so the record
// readers recurse by record type, never by input depth.
struct Parser {
  const char* begin;
  const char* p;
  const char* end;
  Error err;
  std::string keyScratch;
  std::string valueScratch;

  size_t offset() const { return static_cast<size_t>(p - begin); }

  bool fail(std::string what) { return failAt(std::move(what), offset()); }
  bool failAt(std::string what, size_t at) {
    err = Error("json: " + what + " at offset " + std::to_string(at));
    return false;
  }
  bool unexpected(const char* context) {
    if (p >= end) return fail(std::string("unexpected end of input ") + context);
    return fail("invalid character " + describeByte(*p) + " " + context);
  }

  void skipSpace() {
    while (p < end && isSpace(*p))
      ++p;
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (p >= end || *p != c) return unexpected("in literal");
      ++p;
    }
    return true;
  }

  // Reads the string whose opening quote is at `p`. The result points into
  // the body when nothing needed decoding, otherwise into `scratch`.
  bool string(std::string& scratch, std::string_view& result) {
    ++p;  // opening quote
    const char* run = p;
    p = findStringStop(p, end);
    if (p < end && *p == '"') {
      result = std::string_view(run, static_cast<size_t>(p - run));
      ++p;
      return true;
    }
    scratch.assign(run, p);
    while (true) {
      run = p;
      p = findStringStop(p, end);
      scratch.append(run, p);
      if (p >= end) return unexpected("in string literal");
      const auto b = static_cast<unsigned char>(*p);
      if (b == '"') {
        ++p;
        result = scratch;
        return true;
      }
      if (b == '\\') {
        if (!escape(scratch)) return false;
        continue;
      }
      if (b < 0x20) return unexpected("in string literal");
      const size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                          reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        scratch.append(kReplacementUTF8);
        ++p;
      } else {
        scratch.append(p, n);
        p += n;
      }
    }
  }

  // Four hex digits after "\u" at `at`, or -1.
  int hex4(const char* at) const {
    if (end - at < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(at[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  bool escape(std::string& out) {
    ++p;  // backslash
    if (p >= end) return unexpected("in string escape code");
    char c = *p;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        ++p;
        return true;
      case 'b':
        out.push_back('\b');
        ++p;
        return true;
      case 'f':
        out.push_back('\f');
        ++p;
        return true;
      case 'n':
        out.push_back('\n');
        ++p;
        return true;
      case 'r':
        out.push_back('\r');
        ++p;
        return true;
      case 't':
        out.push_back('\t');
        ++p;
        return true;
      case 'u':
        break;
      default:
        return unexpected("in string escape code");
    }
    ++p;
    const int u = hex4(p);
    if (u < 0) {
      // Point at the first byte that is not a hex digit.
      while (p < end && hexValue(*p) >= 0)
        ++p;
      return unexpected("in \\u hexadecimal character escape");
    }
    p += 4;
    if (u >= 0xD800 && u < 0xDC00) {
      // A high surrogate counts only when a low surrogate escape follows;
      // otherwise it alone becomes U+FFFD and the next escape stands alone.
      if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        const int lo = hex4(p + 2);
        if (lo >= 0xDC00 && lo < 0xE000) {
          p += 6;
          appendUTF8(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                              (static_cast<uint32_t>(lo) - 0xDC00));
          return true;
        }
      }
      out.append(kReplacementUTF8);
      return true;
    }
    if (u >= 0xDC00 && u < 0xE000) {
      out.append(kReplacementUTF8);
      return true;
    }
    appendUTF8(out, static_cast<uint32_t>(u));
    return true;
  }

  // Scans a number at `p` by the JSON grammar.
  struct NumberScan {
    bool negative = false;
    const char* digits = nullptr;
    size_t ndigits = 0;
    bool integral = true;
  };
  bool number(NumberScan& n) {
    if (p < end && *p == '-') {
      n.negative = true;
      ++p;
    }
    n.digits = p;
    if (p < end && *p == '0') {
      ++p;
    } else if (p < end && *p >= '1' && *p <= '9') {
      while (p < end && isDigit(*p))
        ++p;
    } else {
      return unexpected("in numeric literal");
    }
    n.ndigits = static_cast<size_t>(p - n.digits);
    if (p < end && *p == '.') {
      n.integral = false;
      ++p;
      if (p >= end || !isDigit(*p)) return unexpected("after decimal point in numeric literal");
      while (p < end && isDigit(*p))
        ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      n.integral = false;
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p >= end || !isDigit(*p)) return unexpected("in exponent of numeric literal");
      while (p < end && isDigit(*p))
        ++p;
    }
    return true;
  }

  // Validates and steps over any one JSON value. Containers are tracked on an
  // explicit stack so hostile nesting costs memory bounded by the depth limit,
  // never call stack.
  bool skipValue() {
    std::vector<char> stack;  // '{' or '['
    while (true) {
      // Expect a value here.
      skipSpace();
      if (p >= end) return unexpected("looking for beginning of value");
      switch (*p) {
        case '{':
        case '[': {
          if (stack.size() >= kMaxSkipDepth)
            return fail("nesting deeper than " + std::to_string(kMaxSkipDepth));
          const char open = *p++;
          stack.push_back(open);
          skipSpace();
          if (p < end && *p == (open == '{' ? '}' : ']')) {
            ++p;
            stack.pop_back();
            break;
          }
          if (open == '{') {
            if (!objectKey()) return false;
          }
          continue;  // the first value of the container
        }
        case '"': {
          std::string_view ignored;
          if (!string(valueScratch, ignored)) return false;
          break;
        }
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default: {
          if (*p != '-' && !isDigit(*p)) return unexpected("looking for beginning of value");
          NumberScan n;
          if (!number(n)) return false;
        }
      }
      // A value is complete: close containers, or move to the next member.
      while (true) {
        if (stack.empty()) return true;
        skipSpace();
        if (p >= end) return unexpected("after value");
        const char open = stack.back();
        const char close = open == '{' ? '}' : ']';
        if (*p == close) {
          ++p;
          stack.pop_back();
          continue;
        }
        if (*p != ',')
          return unexpected(open == '{' ? "after object key:value pair" : "after array element");
        ++p;
        if (open == '{') {
          skipSpace();
          if (!objectKey()) return false;
        }
        break;
      }
    }
  }

  // Reads an object key and the colon after it; `p` at the key's quote.
  bool objectKey() {
    if (p >= end || *p != '"') return unexpected("looking for beginning of object key string");
    std::string_view key;
    if (!string(keyScratch, key)) return false;
    skipSpace();
    if (p >= end || *p != ':') return unexpected("after object key");
    ++p;
    return true;
  }

  // A value of the wrong JSON type for a field, told by its first byte; a
  // byte that starts no JSON value at all is reported as the syntax error.
  bool typeError(const char* fieldKind, std::string_view field) {
    const char c = *p;
    if (c != '"' && c != '{' && c != '[' && c != 't' && c != 'f' && c != 'n' && c != '-' &&
        !isDigit(c))
      return unexpected("looking for beginning of value");
    if (field.empty()) return fail(std::string("expected an object, found ") + valueKind(c));
    return fail(std::string("cannot read ") + valueKind(c) + " into " + fieldKind + " field \"" +
                std::string(field) + "\"");
  }

  // Field readers: `p` at the first byte of the value, after white space.
  bool text(std::string& out, std::string_view field) {
    if (p < end && *p == '"') {
      std::string_view s;
      if (!string(valueScratch, s)) return false;
      out.assign(s);
      return true;
    }
    if (p < end && *p == 'n') return literal("null");  // null keeps what was there
    if (p >= end) return unexpected("looking for beginning of value");
    return typeError("text", field);
  }

  bool integer(int64_t& out, std::string_view field) {
    if (p >= end) return unexpected("looking for beginning of value");
    if (*p == 'n') return literal("null");
    if (*p != '-' && !isDigit(*p)) return typeError("integer", field);
    const size_t start = offset();
    NumberScan n;
    if (!number(n)) return false;
    if (!n.integral)
      return failAt("cannot read a number with a fraction or exponent into integer field \"" +
                        std::string(field) + "\"",
                    start);
    // Magnitude up to 2^63 so that the most negative value fits.
    const uint64_t limit = n.negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t v = 0;
    for (size_t i = 0; i < n.ndigits; ++i) {
      const uint64_t d = static_cast<uint64_t>(n.digits[i] - '0');
      if (v > (limit - d) / 10)
        return failAt("number out of range for integer field \"" + std::string(field) + "\"",
                      start);
      v = v * 10 + d;
    }
    out = n.negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
  }

  // Walks the elements of an array at `p`, calling `element` with `p` at each.
  template <class F>
  bool array(F&& element) {
    ++p;  // [
    skipSpace();
    if (p < end && *p == ']') {
      ++p;
      return true;
    }
    while (true) {
      skipSpace();
      if (p >= end) return unexpected("looking for beginning of value");
      if (!element()) return false;
      skipSpace();
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      if (p < end && *p == ']') {
        ++p;
        return true;
      }
      return unexpected("after array element");
    }
  }

  bool textList(std::vector<std::string>& out, std::string_view field) {
    if (p >= end) return unexpected("looking for beginning of value");
    if (*p == 'n') {
      if (!literal("null")) return false;
      out.clear();
      return true;
    }
    if (*p != '[') return typeError("list", field);
    out.clear();
    return array([&] {
      if (*p == 'n') {
        if (!literal("null")) return false;
        out.emplace_back();
        return true;
      }
      if (*p != '"') return typeError("text list", field);
      std::string_view s;
      if (!string(valueScratch, s)) return false;
      out.emplace_back(s);
      return true;
    });
  }

  // Reads the members of an object at `p` into `r`; `member(r, index)` reads
  // the value of the field with that index.
  template <class R, size_t N, class M>
  bool object(R& r, const std::array<std::string_view, N>& keys, M&& member) {
    ++p;  // {
    skipSpace();
    if (p < end && *p == '}') {
      ++p;
      return true;
    }
    while (true) {
      skipSpace();
      if (p >= end || *p != '"') return unexpected("looking for beginning of object key string");
      std::string_view key;
      if (!string(keyScratch, key)) return false;
      const int index = findField(keys, key);
      skipSpace();
      if (p >= end || *p != ':') return unexpected("after object key");
      ++p;
      skipSpace();
      if (index < 0) {
        if (!skipValue()) return false;
      } else {
        if (p >= end) return unexpected("looking for beginning of value");
        if (!member(r, index)) return false;
      }
      skipSpace();
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      if (p < end && *p == '}') {
        ++p;
        return true;
      }
      return unexpected("after object key:value pair");
    }
  }

  bool record(RegisterRequest& r);
  bool record(RegisterResponse& r);
  bool record(Peer& r);
  bool record(MeshSnapshot& r);

  // A nested record field: an object is read over what is there, null keeps it.
  template <class R>
  bool nested(R& r, const char* kind, std::string_view field) {
    if (*p == '{') return record(r);
    if (*p == 'n') return literal("null");
    return typeError(kind, field);
  }
};

constexpr std::array<std::string_view, 7> kRegisterRequestKeys = {
    "join_key", "name", "public_key", "endpoints", "routes", "listen_port", "profile"};
constexpr std::array<std::string_view, 5> kRegisterResponseKeys = {
    "overlay_ip", "overlay_cidr", "hub_public_key", "hub_endpoint", "token"};
constexpr std::array<std::string_view, 5> kPeerKeys = {"name", "public_key", "overlay_ip",
                                                       "endpoints", "allowed_ips"};
constexpr std::array<std::string_view, 4> kMeshSnapshotKeys = {"self", "peers", "hub_allowed_ips",
                                                               "epoch"};

bool Parser::record(RegisterRequest& r) {
  return object(r, kRegisterRequestKeys, [this](RegisterRequest& rec, int i) {
    const std::string_view k = kRegisterRequestKeys[static_cast<size_t>(i)];
    switch (i) {
      case 0:
        return text(rec.JoinKey, k);
      case 1:
        return text(rec.Name, k);
      case 2:
        return text(rec.PublicKey, k);
      case 3:
        return textList(rec.Endpoints, k);
      case 4:
        return textList(rec.Routes, k);
      case 5:
        return integer(rec.ListenPort, k);
      default:
        return text(rec.Profile, k);
    }
  });
}

bool Parser::record(RegisterResponse& r) {
  return object(r, kRegisterResponseKeys, [this](RegisterResponse& rec, int i) {
    const std::string_view k = kRegisterResponseKeys[static_cast<size_t>(i)];
    switch (i) {
      case 0:
        return text(rec.OverlayIP, k);
      case 1:
        return text(rec.OverlayCIDR, k);
      case 2:
        return text(rec.HubPublicKey, k);
      case 3:
        return text(rec.HubEndpoint, k);
      default:
        return text(rec.Token, k);
    }
  });
}

bool Parser::record(Peer& r) {
  return object(r, kPeerKeys, [this](Peer& rec, int i) {
    const std::string_view k = kPeerKeys[static_cast<size_t>(i)];
    switch (i) {
      case 0:
        return text(rec.Name, k);
      case 1:
        return text(rec.PublicKey, k);
      case 2:
        return text(rec.OverlayIP, k);
      case 3:
        return textList(rec.Endpoints, k);
      default:
        return textList(rec.AllowedIPs, k);
    }
  });
}

bool Parser::record(MeshSnapshot& r) {
  return object(r, kMeshSnapshotKeys, [this](MeshSnapshot& rec, int i) {
    const std::string_view k = kMeshSnapshotKeys[static_cast<size_t>(i)];
    switch (i) {
      case 0:
        return nested(rec.Self, "object", k);
      case 1: {
        if (*p == 'n') {
          if (!literal("null")) return false;
          rec.Peers.clear();
          return true;
        }
        if (*p != '[') return typeError("list", k);
        rec.Peers.clear();
        return array([&] {
          rec.Peers.emplace_back();  // a null element stays an empty Peer
          return nested(rec.Peers.back(), "object list", k);
        });
      }
      case 2:
        return textList(rec.HubAllowedIPs, k);
      default:
        return integer(rec.Epoch, k);
    }
  });
}

template <class R>
Error readRecord(std::string_view body, R& out) {
  out = R{};
  Parser ps{body.data(), body.data(), body.data() + body.size(), Error(), {}, {}};
  ps.skipSpace();
  if (ps.p >= ps.end) return Error("json: empty body");
  const char c = *ps.p;
  if (c == 'n') {
    if (!ps.literal("null")) return ps.err;
    return Error();
  }
  if (c != '{') {
    ps.typeError("object", "");
    return ps.err;
  }
  if (!ps.record(out)) return ps.err;
  // Whatever follows the first value is not ours to read.
  return Error();
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  Sink sink(out, s.size() + 2);
  sink.lit("\"");
  putEscaped(sink, s);
  sink.lit("\"");
}

void appendJSON(std::string& out, const RegisterRequest& r) {
  Sink sink(out, 140 + r.JoinKey.size() + r.Name.size() + r.PublicKey.size() +
                     textListSize(r.Endpoints) + textListSize(r.Routes) + r.Profile.size());
  sink.lit(R"({"join_key":")");
  putEscaped(sink, r.JoinKey);
  sink.lit(R"(","name":")");
  putEscaped(sink, r.Name);
  sink.lit(R"(","public_key":")");
  putEscaped(sink, r.PublicKey);
  sink.lit(R"(","endpoints":)");
  putTextList(sink, r.Endpoints);
  sink.lit(R"(,"routes":)");
  putTextList(sink, r.Routes);
  sink.lit(R"(,"listen_port":)");
  putInt(sink, r.ListenPort);
  sink.lit(R"(,"profile":")");
  putEscaped(sink, r.Profile);
  sink.lit(R"("})");
}

void appendJSON(std::string& out, const RegisterResponse& r) {
  Sink sink(out, 100 + r.OverlayIP.size() + r.OverlayCIDR.size() + r.HubPublicKey.size() +
                     r.HubEndpoint.size() + r.Token.size());
  sink.lit(R"({"overlay_ip":")");
  putEscaped(sink, r.OverlayIP);
  sink.lit(R"(","overlay_cidr":")");
  putEscaped(sink, r.OverlayCIDR);
  sink.lit(R"(","hub_public_key":")");
  putEscaped(sink, r.HubPublicKey);
  sink.lit(R"(","hub_endpoint":")");
  putEscaped(sink, r.HubEndpoint);
  sink.lit(R"(","token":")");
  putEscaped(sink, r.Token);
  sink.lit(R"("})");
}

void appendJSON(std::string& out, const Peer& p) {
  Sink sink(out, peerSize(p));
  putPeer(sink, p);
}

void appendJSON(std::string& out, const MeshSnapshot& s) {
  size_t expected = 80 + peerSize(s.Self) + textListSize(s.HubAllowedIPs);
  for (const auto& p : s.Peers)
    expected += peerSize(p);
  Sink sink(out, expected);
  sink.lit(R"({"self":)");
  putPeer(sink, s.Self);
  sink.lit(R"(,"peers":)");
  if (s.Peers.empty()) {
    sink.lit("null");
  } else {
    sink.lit("[");
    for (size_t i = 0; i < s.Peers.size(); ++i) {
      if (i) sink.lit(",");
      putPeer(sink, s.Peers[i]);
    }
    sink.lit("]");
  }
  sink.lit(R"(,"hub_allowed_ips":)");
  putTextList(sink, s.HubAllowedIPs);
  sink.lit(R"(,"epoch":)");
  putInt(sink, s.Epoch);
  sink.lit("}");
}

Error fromJSON(std::string_view body, RegisterRequest& out) {
  return readRecord(body, out);
}
Error fromJSON(std::string_view body, RegisterResponse& out) {
  return readRecord(body, out);
}
Error fromJSON(std::string_view body, Peer& out) {
  return readRecord(body, out);
}
Error fromJSON(std::string_view body, MeshSnapshot& out) {
  return readRecord(body, out);
}

}  // namespace tarvik
