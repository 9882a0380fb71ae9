// The JSON reader: one pass over a body into a wire record, field by field
// as the record's table names them. Keys match exactly first, then without
// regard to case; unknown keys are skipped; null keeps what a field holds.
#include <charconv>

#include "common/digits.h"
#include "common/json.h"
#include "common/json_detail.h"
#include "common/utf8.h"

namespace tarvik {

using namespace json;

namespace {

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
constexpr std::array<bool, 256> kStringStop = makeStringStop();

// The first byte at or after `p` where the string reader must stop, or `end`.
[[gnu::always_inline]] inline const char* findStringStop(const char* p, const char* end) {
  while (p < end && !kStringStop[static_cast<unsigned char>(*p)])
    ++p;
  return p;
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
struct reader {
  const char* begin;
  const char* p;
  const char* end;
  Error err;
  std::string keyScratch;
  std::string valueScratch;
  readLimits limits;
  size_t texts = 0;  // texts kept so far, fields and list elements alike
  std::vector<leftOutPeer>* leftOut = nullptr;

  // The element of a list of records being read: the texts kept of it, and
  // the first bound passed inside it, which leaves it out.
  struct element {
    size_t texts = 0;
    std::string reason;
  };
  element* cur = nullptr;

  size_t offset() const { return static_cast<size_t>(p - begin); }
  size_t offsetOf(const char* at) const { return static_cast<size_t>(at - begin); }

  std::string textTooLong() const {
    return "text longer than " + std::to_string(limits.textBytes) + " bytes";
  }

  // A bound passed at `at`: inside an element that may be left out, that
  // element is, the first bound it passed being the reason, and reading goes
  // on, keeping of it only what is within bounds; anywhere else the read
  // fails.
  bool passBound(std::string what, size_t at) {
    if (!cur || !leftOut) return failAt(std::move(what), at);
    if (cur->reason.empty()) cur->reason = std::move(what);
    return true;
  }

  // Whether one more text is kept, stepped over (its element is left out)
  // or fails the read; likewise one more element of a list of `count`.
  enum class verdict { keep, skip, fail };
  verdict admitText() {
    if (cur && cur->texts >= limits.elementTexts) {
      return passBound("more than " + std::to_string(limits.elementTexts) + " texts in one entry",
                       offset())
                 ? verdict::skip
                 : verdict::fail;
    }
    if (++texts > limits.texts) {
      fail("more than " + std::to_string(limits.texts) + " texts");
      return verdict::fail;
    }
    if (cur) ++cur->texts;
    return verdict::keep;
  }
  verdict admitElement(size_t count) {
    if (count < limits.listItems) return verdict::keep;
    return passBound("list longer than " + std::to_string(limits.listItems) + " elements", offset())
               ? verdict::skip
               : verdict::fail;
  }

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
      if (result.size() > limits.textBytes) return stepOverLongText(run - 1, result);
      ++p;
      return true;
    }
    const char* open = run - 1;
    if (size_t(p - run) > limits.textBytes) return stepOverLongText(open, result);
    scratch.assign(run, p);
    while (true) {
      run = p;
      p = findStringStop(p, end);
      scratch.append(run, p);
      if (scratch.size() > limits.textBytes) return stepOverLongText(open, result);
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
      char32_t cp;
      const size_t n = decodeUTF8({p, static_cast<size_t>(end - p)}, cp);
      if (n == 0) {
        scratch.append(kReplacementUTF8);
        ++p;
      } else {
        scratch.append(p, n);
        p += n;
      }
    }
  }

  // A text whose opening quote is at `open` passed textBytes, `p` being
  // inside it: fails, or, in an element that may be left out, is read to its
  // end, checked as any other, and taken as an empty text.
  bool stepOverLongText(const char* open, std::string_view& result) {
    if (!passBound(textTooLong(), offsetOf(open))) return false;
    result = {};
    std::string discard;
    while (true) {
      p = findStringStop(p, end);
      if (p >= end) return unexpected("in string literal");
      const auto b = static_cast<unsigned char>(*p);
      if (b == '"') {
        ++p;
        return true;
      }
      if (b == '\\') {
        discard.clear();
        if (!escape(discard)) return false;
        continue;
      }
      if (b < 0x20) return unexpected("in string literal");
      ++p;  // a byte past ASCII: one that is not UTF-8 is no error either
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
    // The one-letter escapes, and what each stands for.
    static constexpr std::string_view letters = "\"\\/bfnrt";
    static constexpr std::string_view meanings = "\"\\/\b\f\n\r\t";
    const char c = *p;
    if (const size_t i = letters.find(c); i != std::string_view::npos) {
      out.push_back(meanings[i]);
      ++p;
      return true;
    }
    if (c != 'u') return unexpected("in string escape code");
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
  struct numberScan {
    bool negative = false;
    const char* digits = nullptr;
    size_t ndigits = 0;
    bool integral = true;
  };
  bool number(numberScan& n) {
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
          numberScan n;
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
      const verdict v = admitText();
      if (v == verdict::keep) out.assign(s);
      return v != verdict::fail;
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
    numberScan n;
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

  // Walks the items of an array or object at `p` (its opening byte) up to
  // `close`, calling `item` with `p` at the first byte of each.
  template <class F>
  bool items(char close, const char* afterItem, F&& item) {
    ++p;  // [ or {
    skipSpace();
    if (p < end && *p == close) {
      ++p;
      return true;
    }
    while (true) {
      skipSpace();
      if (!item()) return false;
      skipSpace();
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      if (p < end && *p == close) {
        ++p;
        return true;
      }
      return unexpected(afterItem);
    }
  }

  // Walks the elements of an array at `p`, calling `element` with `p` at each.
  template <class F>
  bool array(F&& element) {
    return items(']', "after array element", [&] {
      if (p >= end) return unexpected("looking for beginning of value");
      return element();
    });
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
      verdict v = admitElement(out.size());
      if (v == verdict::fail) return false;
      std::string_view s;  // a null element reads as an empty text
      if (*p == 'n') {
        if (!literal("null")) return false;
      } else if (*p != '"') {
        return typeError("text list", field);
      } else if (!string(valueScratch, s)) {
        return false;
      }
      if (v == verdict::keep) v = admitText();
      if (v == verdict::keep) out.emplace_back(s);
      return v != verdict::fail;
    });
  }

  // Reads the members of an object at `p`; `member(index)` reads the value
  // of the field with that index, other keys' values are stepped over.
  template <size_t N, class M>
  bool object(const std::array<std::string_view, N>& keys, M&& member) {
    return items('}', "after object key:value pair", [&] {
      if (p >= end || *p != '"') return unexpected("looking for beginning of object key string");
      std::string_view key;
      if (!string(keyScratch, key)) return false;
      const int index = findField(keys, key);
      skipSpace();
      if (p >= end || *p != ':') return unexpected("after object key");
      ++p;
      skipSpace();
      if (index < 0) return skipValue();
      if (p >= end) return unexpected("looking for beginning of value");
      return member(index);
    });
  }

  // A field's value, by the kind its member's type gives it; `p` at the
  // first byte of the value.
  template <class T>
  bool value(T& out, std::string_view field) {
    if constexpr (kindOf<T>() == kind::text) {
      return text(out, field);
    } else if constexpr (kindOf<T>() == kind::textList) {
      return textList(out, field);
    } else if constexpr (kindOf<T>() == kind::integer) {
      return integer(out, field);
    } else if constexpr (kindOf<T>() == kind::record) {
      return nested(out, "object", field);
    } else {
      if (*p == 'n') {
        if (!literal("null")) return false;
        out.clear();
        return true;
      }
      if (*p != '[') return typeError("list", field);
      out.clear();
      size_t seen = 0;  // left out or not
      return array([&] {
        const verdict v = admitElement(seen++);
        if (v != verdict::keep) return v == verdict::skip && skipValue();
        out.emplace_back();  // a null element stays an empty record
        element e;
        element* outer = std::exchange(cur, &e);
        const bool ok = nested(out.back(), "object list", field);
        cur = outer;
        if (!ok) return false;
        if (!e.reason.empty()) {
          if constexpr (std::is_same_v<typename T::value_type, Peer>)
            leftOut->push_back({std::move(out.back()), std::move(e.reason)});
          out.pop_back();
        }
        return true;
      });
    }
  }

  // A nested record: an object is read over what is there, null keeps it.
  template <class Record>
  bool nested(Record& r, const char* kind, std::string_view field) {
    if (*p == '{') return record(r);
    if (*p == 'n') return literal("null");
    return typeError(kind, field);
  }

  template <class Record>
  bool record(Record& r);
};

template <class Record>
constexpr auto fieldKeys = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{fieldAt<Record, I>.key...};
}
(std::make_index_sequence<fieldCount<Record>>{});

template <class Record>
bool reader::record(Record& r) {
  return object(fieldKeys<Record>, [&](int index) {
    bool ok = false;
    forEachField<Record>([&](auto i) {
      if (static_cast<int>(i) == index)
        ok = value(r.*fieldAt<Record, i>.member, fieldAt<Record, i>.key);
    });
    return ok;
  });
}

template <class Record>
Error readRecord(std::string_view body, Record& out, const readLimits& limits = {},
                 std::vector<leftOutPeer>* leftOut = nullptr) {
  out = Record{};
  if (leftOut) leftOut->clear();
  reader rd{body.data(), body.data(), body.data() + body.size(), Error(), {}, {}, limits};
  rd.leftOut = leftOut;
  rd.skipSpace();
  if (rd.p >= rd.end) return Error("json: empty body");
  const char c = *rd.p;
  if (c == 'n') {
    if (!rd.literal("null")) return rd.err;
    return Error();
  }
  if (c != '{') {
    rd.typeError("object", "");
    return rd.err;
  }
  if (!rd.record(out)) return rd.err;
  // Whatever follows the first value is not ours to read.
  return Error();
}

}  // namespace

Error fromJSON(std::string_view body, RegisterRequest& out) {
  return readRecord(body, out);
}
Error fromJSON(std::string_view body, RegisterResponse& out, const readLimits& limits) {
  return readRecord(body, out, limits);
}
Error fromJSON(std::string_view body, Peer& out) {
  return readRecord(body, out);
}
Error fromJSON(std::string_view body, MeshSnapshot& out, const readLimits& limits,
               std::vector<leftOutPeer>* leftOut) {
  return readRecord(body, out, limits, leftOut);
}

}  // namespace tarvik
