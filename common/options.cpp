/*
 * Parses command-line options into variables the caller points to, and renders the usage text.
 * parseOptions first copies the targets' values as the defaults, then walks the arguments from
 * left to right, splitting off an =value, finding the option by name and writing its target
 * through parseBool, parseInt or a plain assignment. The first error or a help request ends the
 * walk, and targets written before it keep their new values. parseOptionsOrExit wraps this for a
 * main function: it prints the output and turns a set exit status into the end of the process.
 */
#include "common/options.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/digits.h"
#include "common/fdio.h"
#include "common/quote.h"

namespace tarvik {

namespace {

using optionValue = std::variant<std::string, int64_t, bool>;

// The usage text shows the defaults the program declared, not values already
// parsed when an error stops the parse half way.
std::string usageFrom(std::string_view program, std::span<const option> options,
                      const std::vector<optionValue>& defaults) {
  // Sorts indexes instead of the options, which are read-only here, so that defaults[i] still
  // belongs to options[i].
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
    const optionValue& def = defaults[i];
    out.append("  -");
    out.append(opt.name);
    if (std::holds_alternative<std::string>(def)) out.append(" string");
    if (std::holds_alternative<int64_t>(def)) out.append(" int");
    out.append("\n    \t");
    out.append(opt.help);
    // An empty string, 0 and false are shown without a default.
    if (const auto* s = std::get_if<std::string>(&def)) {
      if (!s->empty()) out.append(" (default " + quote(*s) + ")");
    } else if (const auto* v = std::get_if<int64_t>(&def)) {
      if (*v != 0) out.append(" (default " + std::to_string(*v) + ")");
    } else if (std::get<bool>(def)) {
      out.append(" (default true)");
    }
    out.push_back('\n');
  }
  return out;
}

std::vector<optionValue> currentValues(std::span<const option> options) {
  // Copies in table order: values[i] is the value behind options[i], and its alternative tells the
  // option's kind.
  std::vector<optionValue> values;
  values.reserve(options.size());
  for (const option& opt : options) {
    std::visit([&](auto* target) { values.emplace_back(*target); }, opt.target);
  }
  return values;
}

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoresOK(std::string_view s, bool afterPrefix) {
  // The prefix counts as a digit, so 0x_1F passes; in 1__0 the second underscore finds sawDigit
  // cleared and fails.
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
    // Setting bit 0x20 folds X, O and B to lower case. A prefix needs a character after it: 0x
    // alone falls to base 8, where x is no digit.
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
    } else if (int d = hexValue(c); d >= 0 && d < base) {
      ++digits;
    } else {
      return parseError;
    }
  }
  if (digits == 0 || (underscores && !underscoresOK(s, prefixed))) return parseError;

  // The magnitude is built unsigned; a negative number may reach 2^63, one more than a positive
  // one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') continue;
    auto d = static_cast<uint64_t>(hexValue(c));
    // Tests before multiplying, so n cannot wrap. For limit 9223372036854775807 and n
    // 922337203685477580, a last digit 7 gives (limit - 7) / 10 = n and passes, while 8 gives one
    // less than n and is refused.
    if (n > (limit - d) / static_cast<uint64_t>(base)) return Error("value out of range");
    n = n * static_cast<uint64_t>(base) + d;
  }
  // Negating while unsigned lets 2^63 become the smallest int64_t without signed overflow.
  out = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return Error();
}

Error parseBool(std::string_view s, bool& out) {
  // Exact spellings: tRUE matches none of them and is an error, which leaves out untouched.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) {
      out = true;
      return Error();
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) {
      out = false;
      return Error();
    }
  }
  return Error("parse error");
}

}  // namespace

std::string usageText(std::string_view program, std::span<const option> options) {
  return usageFrom(program, options, currentValues(options));
}

parseOutcome parseOptions(std::string_view program, const std::vector<std::string>& args,
                          std::span<const option> options) {
  const std::vector<optionValue> defaults = currentValues(options);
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
    // Once one or two dashes are removed, ---x still starts with a dash and -=x has no name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    std::optional<std::string_view> value;
    // Splits at the first =, so -s=a=b gives the value a=b, and -s= gives an empty value, which
    // differs from none.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto opt = std::find_if(options.begin(), options.end(),
                            [&](const option& o) { return o.name == name; });
    if (opt == options.end()) {
      // Reached only when the table has no option of that name, so a program's own h or help takes
      // precedence.
      if (name == "h" || name == "help") {
        outcome.exitStatus = 0;
        outcome.errorOutput = usageFrom(program, options, defaults);
        return outcome;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    // A boolean's value is only ever after "=": the argument after it is the
    // next option or the first positional one.
    if (auto* const* b = std::get_if<bool*>(&opt->target)) {
      bool on = true;
      if (Error err = value ? parseBool(*value, on) : Error()) {
        return fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                    err.message());
      }
      **b = on;
      continue;
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Taken whatever it looks like, so that -port -1 reads a negative number and -s -x sets s to
      // -x.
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

  // i is at the first positional argument, just past a --, or at the end, which leaves rest empty.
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
