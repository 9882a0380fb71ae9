// The JSON writer: compact, every field in table order, empty lists as null,
// texts escaped as the agents' reader and HTML-pasting readers both accept.
#include <algorithm>
#include <charconv>

#include "common/json.h"
#include "common/json_detail.h"
#include "common/utf8.h"

namespace tarvik {

using namespace json;

namespace {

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
constexpr std::array<bool, 256> kWriteSpecial = makeWriteSpecial();

// Output goes straight into the string's buffer: the writer sizes the string
// ahead, writes through a pointer, and trims the string to what it wrote when
// done (also when unwinding). Every write first makes room for its worst case,
// so the copying itself needs no checks.
struct sink {
  std::string& out;
  char* cur;
  char* lim;

  sink(std::string& o, size_t expected) : out(o) {
    const size_t base = out.size();
    out.resize(base + expected);
    cur = out.data() + base;
    lim = out.data() + out.size();
  }
  ~sink() { out.resize(static_cast<size_t>(cur - out.data())); }
  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;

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
  [[gnu::always_inline]] void put(std::string_view s) {
    room(s.size());
    std::memcpy(cur, s.data(), s.size());
    cur += s.size();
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

// Copies the bytes from `p` up to the first one that needs attention (or
// `end`), advancing both pointers.
[[gnu::always_inline]] inline void copyPlainRun(const unsigned char*& p, const unsigned char* end,
                                                char*& d) {
  while (p < end && !kWriteSpecial[*p])
    *d++ = static_cast<char>(*p++);
}

// From the first byte that needs attention up to `stop`: escapes and UTF-8
// checks. A sequence that starts before `stop` is judged against `end` and may
// run past `stop`; returns where the input was left.
[[gnu::noinline]] const unsigned char* putEscapedRest(const unsigned char* p,
                                                      const unsigned char* stop,
                                                      const unsigned char* end, char*& d) {
  while (true) {
    char32_t cp;
    if (*p < 0x80) {
      putEscapedASCII(d, *p++);
    } else if (const size_t n =
                   decodeUTF8({reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)}, cp);
               n == 0) {
      std::memcpy(d, "\\ufffd", 6);
      d += 6;
      ++p;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // U+2028 and U+2029 end lines in some JavaScript parsers.
      std::memcpy(d, cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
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
[[gnu::always_inline]] inline const unsigned char* putEscapedPart(sink& dst, const unsigned char* p,
                                                                  const unsigned char* stop,
                                                                  const unsigned char* end) {
  // The last sequence may run 3 bytes past `stop`.
  dst.room(static_cast<size_t>(stop - p) * kMaxEscapeGrowth + 4);
  char* d = dst.cur;
  copyPlainRun(p, stop, d);
  if (p < stop) [[unlikely]]
    p = putEscapedRest(p, stop, end, d);
  dst.cur = d;
  return p;
}

// Long texts go in parts, so the room made for the worst case stays small.
constexpr size_t kEscapePart = 64 * 1024;

[[gnu::noinline]] void putEscapedLong(sink& dst, const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const auto* stop = static_cast<size_t>(end - p) > kEscapePart ? p + kEscapePart : end;
    p = putEscapedPart(dst, p, stop, end);
  }
}

// The escaped bytes of `s`, without the surrounding quotes. Inlined for the
// common case of a short text with nothing to escape.
[[gnu::always_inline]] inline void putEscaped(sink& dst, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  if (s.size() > kEscapePart) [[unlikely]] {
    putEscapedLong(dst, p, end);
    return;
  }
  putEscapedPart(dst, p, end, end);
}

void putTextList(sink& dst, const std::vector<std::string>& list) {
  if (list.empty()) {
    dst.lit("null");
    return;
  }
  dst.lit("[\"");
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) dst.lit("\",\"");
    putEscaped(dst, list[i]);
  }
  dst.lit("\"]");
}

void putInt(sink& dst, int64_t v) {
  dst.room(24);
  dst.cur = std::to_chars(dst.cur, dst.cur + 24, v).ptr;
}

// Sizes for the common case of nothing to escape; more is made room for
// when needed.
size_t textListSize(const std::vector<std::string>& list) {
  size_t n = 4 + list.size() * 3;
  for (const auto& s : list)
    n += s.size();
  return n;
}

// The text before field I's value: the closing quote of a text value before
// it, the separator, the key, and the opening quote of a text value.
template <class Record, size_t I>
[[gnu::always_inline]] inline void putFieldHead(sink& dst) {
  if constexpr (I == 0) {
    dst.lit("{\"");
  } else {
    if constexpr (fieldKind<Record, I - 1> == kind::text) dst.lit("\"");
    dst.lit(",\"");
  }
  dst.put(fieldAt<Record, I>.key);
  dst.lit("\":");
  if constexpr (fieldKind<Record, I> == kind::text) dst.lit("\"");
}

template <class Record>
[[gnu::always_inline]] inline void putRecordTail(sink& dst) {
  if constexpr (fieldKind<Record, fieldCount<Record> - 1> == kind::text) dst.lit("\"");
  dst.lit("}");
}

// What a record takes when nothing needs escaping; more is made room for
// when needed.
template <class Record>
size_t recordSize(const Record& r) {
  size_t n = 18;
  forEachField<Record>([&](auto i) {
    const auto& v = r.*fieldAt<Record, i>.member;
    n += fieldAt<Record, i>.key.size() + 6;
    if constexpr (fieldKind<Record, i> == kind::text) {
      n += v.size();
    } else if constexpr (fieldKind<Record, i> == kind::textList) {
      n += textListSize(v);
    } else if constexpr (fieldKind<Record, i> == kind::integer) {
      n += 20;
    } else if constexpr (fieldKind<Record, i> == kind::record) {
      n += recordSize(v);
    } else {
      n += 4;
      for (const auto& e : v)
        n += recordSize(e) + 1;
    }
  });
  return n;
}

template <class Record>
void putRecord(sink& dst, const Record& r);

template <class Record, size_t I>
[[gnu::always_inline]] inline void putField(sink& dst, const Record& r) {
  const auto& v = r.*fieldAt<Record, I>.member;
  putFieldHead<Record, I>(dst);
  if constexpr (fieldKind<Record, I> == kind::text) {
    putEscaped(dst, v);
  } else if constexpr (fieldKind<Record, I> == kind::textList) {
    putTextList(dst, v);
  } else if constexpr (fieldKind<Record, I> == kind::integer) {
    putInt(dst, v);
  } else if constexpr (fieldKind<Record, I> == kind::record) {
    putRecord(dst, v);
  } else if (v.empty()) {
    dst.lit("null");
  } else {
    dst.lit("[");
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) dst.lit(",");
      putRecord(dst, v[i]);
    }
    dst.lit("]");
  }
}

template <class Record>
void putRecord(sink& dst, const Record& r) {
  forEachField<Record>([&](auto i) { putField<Record, i>(dst, r); });
  putRecordTail<Record>(dst);
}

template <class Record>
void appendRecord(std::string& out, const Record& r) {
  sink dst(out, recordSize(r));
  putRecord(dst, r);
}

// The poll path sends Self and Peers from entries written earlier.
static_assert(std::is_same_v<fieldType<MeshSnapshot, 0>, Peer> &&
                  std::is_same_v<fieldType<MeshSnapshot, 1>, std::vector<Peer>>,
              "a snapshot starts with Self and Peers");

template <class Record, size_t I>
std::string fieldHeadText() {
  std::string out;
  {
    sink dst(out, 0);
    putFieldHead<Record, I>(dst);
  }
  return out;
}

const std::string kSelfHead = fieldHeadText<MeshSnapshot, 0>();
const std::string kNoPeers = fieldHeadText<MeshSnapshot, 1>() + "null";
const std::string kPeersOpen = fieldHeadText<MeshSnapshot, 1>() + "[";

}  // namespace

const snapshotFraming kSnapshotFraming{kSelfHead, kNoPeers, kPeersOpen, ',', "]"};

void appendSnapshotTail(std::string& out, const MeshSnapshot& s) {
  sink dst(out, recordSize(s));
  [&]<size_t... I>(std::index_sequence<I...>) {
    (putField<MeshSnapshot, I + 2>(dst, s), ...);
  }
  (std::make_index_sequence<fieldCount<MeshSnapshot> - 2>{});
  putRecordTail<MeshSnapshot>(dst);
}

void appendJSONString(std::string& out, std::string_view s) {
  sink dst(out, s.size() + 2);
  dst.lit("\"");
  putEscaped(dst, s);
  dst.lit("\"");
}

void appendJSON(std::string& out, const RegisterRequest& r) {
  appendRecord(out, r);
}
void appendJSON(std::string& out, const RegisterResponse& r) {
  appendRecord(out, r);
}
void appendJSON(std::string& out, const Peer& p) {
  appendRecord(out, p);
}
void appendJSON(std::string& out, const MeshSnapshot& s) {
  appendRecord(out, s);
}

}  // namespace tarvik
