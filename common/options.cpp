#include "common/options.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/digits.h"
#include "common/fdio.h"
#include "common/utf8.h"

namespace tarvik {

namespace {

using Value = std::variant<std::string, int64_t>;

// The usage text shows the defaults the program declared, not values already
// parsed when an error stops the parse half way.
std::string usageFrom(std::string_view program, std::span<const option> options,
                      const std::vector<Value>& defaults) {
  std::vector<size_t> order(options.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return options[a].name < options[b].name; });

  std::string out = "Usage of ";
  out.append(program);
  out.append(":\n");
  for (size_t i : order) {
    const option& opt = options[i];
    const Value& def = defaults[i];
    out.append("  -");
    out.append(opt.name);
    out.append(std::holds_alternative<std::string>(def) ? " string" : " int");
    out.append("\n    \t");
    out.append(opt.help);
    if (const auto* s = std::get_if<std::string>(&def)) {
      if (!s->empty()) out.append(" (default " + quote(*s) + ")");
    } else if (int64_t v = std::get<int64_t>(def); v != 0) {
      out.append(" (default " + std::to_string(v) + ")");
    }
    out.push_back('\n');
  }
  return out;
}

std::vector<Value> currentValues(std::span<const option> options) {
  std::vector<Value> values;
  values.reserve(options.size());
  for (const option& opt : options) {
    if (auto* const* s = std::get_if<std::string*>(&opt.target)) {
      values.emplace_back(**s);
    } else {
      values.emplace_back(*std::get<int64_t*>(opt.target));
    }
  }
  return values;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoresOK(std::string_view s, bool afterPrefix) {
  bool sawDigit = afterPrefix;
  bool sawUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      if (!sawDigit) return false;
      sawDigit = false;
      sawUnderscore = true;
    } else {
      sawDigit = true;
      sawUnderscore = false;
    }
  }
  return !sawUnderscore;
}

// A malformed value is a parse error however long it is; only a well-formed
// one can be out of range.
Error parseInt(std::string_view s, int64_t& out) {
  const Error parseError("parse error");
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parseError;

  int base = 10;
  bool prefixed = false;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      prefixed = true;
      s.remove_prefix(2);
    } else {
      base = 8;  // the leading 0 is itself a digit, so "0" alone is zero
    }
  }

  bool underscores = false;
  size_t digits = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
    } else if (digitValue(c) < base) {
      ++digits;
    } else {
      return parseError;
    }
  }
  if (digits == 0 || (underscores && !underscoresOK(s, prefixed))) return parseError;

  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') continue;
    auto d = static_cast<uint64_t>(digitValue(c));
    if (n > (limit - d) / static_cast<uint64_t>(base)) return Error("value out of range");
    n = n * static_cast<uint64_t>(base) + d;
  }
  out = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return Error();
}

// Characters that would be invisible or would move the cursor: controls,
// separators other than the ASCII blank, format characters, private use.
bool printable(char32_t cp) {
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

std::string usageText(std::string_view program, std::span<const option> options) {
  return usageFrom(program, options, currentValues(options));
}

parseOutcome parseOptions(std::string_view program, const std::vector<std::string>& args,
                          std::span<const option> options) {
  const std::vector<Value> defaults = currentValues(options);
  parseOutcome outcome;
  auto fail = [&](const std::string& message) {
    outcome.exitStatus = 2;
    outcome.errorOutput = message + "\n" + usageFrom(program, options, defaults);
    return outcome;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a positional argument or a lone "-"
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = arg;
    name.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto opt = std::find_if(options.begin(), options.end(),
                            [&](const option& o) { return o.name == name; });
    if (opt == options.end()) {
      if (name == "h" || name == "help") {
        outcome.exitStatus = 0;
        outcome.errorOutput = usageFrom(program, options, defaults);
        return outcome;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }

    if (auto* const* s = std::get_if<std::string*>(&opt->target)) {
      (*s)->assign(*value);
    } else {
      int64_t n = 0;
      if (Error err = parseInt(*value, n)) {
        return fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                    err.message());
      }
      *std::get<int64_t*>(opt->target) = n;
    }
  }

  outcome.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome;
}

std::vector<std::string> parseOptionsOrExit(int argc, char** argv,
                                            std::span<const option> options) {
  std::string_view program = argc > 0 ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  parseOutcome outcome = parseOptions(program, args, options);
  // Standard error is where a failure to write would be reported.
  (void)writeAll(2, outcome.errorOutput);
  if (outcome.exitStatus >= 0) std::exit(outcome.exitStatus);
  return std::move(outcome.rest);
}

}  // namespace tarvik
