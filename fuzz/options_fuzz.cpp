// Fuzzes the option parser with both programs' own tables; it sits here,
// above both programs, as it needs the two. The first byte picks
// the table, the rest is split at NUL bytes into the argument list. Besides
// not crashing, every outcome must be one the parser is allowed to give, and
// an integer it accepts must be the value its digits spell.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/flags.h"
#include "common/options.h"
#include "common/quote.h"
#include "coordinator/flags.h"

namespace {

using namespace tarvik;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The value the text spells, worked out the long way in 128 bits; false when
// a character is not a digit of the base. Underscore placement is not judged.
bool spelled(std::string_view s, __int128& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 3 && s[0] == '0' &&
      std::string_view("xXoObB").find(s[1]) != std::string_view::npos) {
    base = (s[1] | 0x20) == 'x' ? 16 : (s[1] | 0x20) == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (!s.empty() && s[0] == '0') {
    base = 8;
  }
  __int128 v = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    if (digit(c) >= base) return false;
    any = true;
    v = v * base + digit(c);
    if (v > (__int128(1) << 64)) v = __int128(1) << 64;  // far enough out of range
  }
  out = negative ? -v : v;
  return any;
}

// Runs one parse with fresh targets holding the program's defaults.
void run(bool agent, const std::vector<std::string>& args) {
  coordinatorFlags coordinator;
  agentFlags agentSet;
  auto coordinatorTable = coordinatorOptions(coordinator);
  auto agentTable = agentOptions(agentSet);
  std::span<const option> options =
      agent ? std::span<const option>(agentTable) : std::span<const option>(coordinatorTable);
  const std::string usage = usageText("prog", options);

  parseOutcome out = parseOptions("prog", args, options);
  switch (out.exitStatus) {
    case -1: {
      if (!out.errorOutput.empty()) fail("output without an error", out.errorOutput);
      if (out.rest.size() > args.size()) fail("more left over than given", "");
      for (size_t i = 0; i < out.rest.size(); i++)
        if (out.rest[i] != args[args.size() - out.rest.size() + i])
          fail("left-over arguments are not the tail", out.rest[i]);
      break;
    }
    case 0:
      if (out.errorOutput != usage) fail("help is not the usage text", out.errorOutput);
      break;
    case 2: {
      // The message and a line feed, then the usage with the declared
      // defaults. An option name is shown as typed, line feeds and all.
      if (!out.errorOutput.ends_with("\n" + usage))
        fail("error output is not message and usage", out.errorOutput);
      std::string_view msg = std::string_view(out.errorOutput);
      msg.remove_suffix(usage.size() + 1);
      bool known = false;
      for (std::string_view p : {"flag provided but not defined: -", "flag needs an argument: -",
                                 "bad flag syntax: ", "invalid value \""})
        known = known || msg.starts_with(p);
      if (!known) fail("unknown message", msg);
      if (msg.starts_with("invalid value ") && !msg.ends_with(": parse error") &&
          !msg.ends_with(": value out of range"))
        fail("unknown reason", msg);
      // Out of range is said only of well-formed digits beyond 64 bits.
      constexpr std::string_view head = "invalid value \"",
                                 tail = "\" for flag -port: value out of range";
      if (agent && msg.starts_with(head) && msg.ends_with(tail)) {
        std::string_view text = msg.substr(head.size(), msg.size() - head.size() - tail.size());
        __int128 v;
        // Digits, signs, letters and underscores are quoted as they are.
        if (text.find('\\') == std::string_view::npos && spelled(text, v) && v >= INT64_MIN &&
            v <= INT64_MAX)
          fail("in-range value called out of range", text);
      }
      break;
    }
    default:
      fail("unknown exit status", std::to_string(out.exitStatus));
  }

  // An accepted -port must hold exactly the value of the last text given for it.
  if (agent && out.exitStatus == -1) {
    std::string last;
    bool given = false;
    size_t end = args.size() - out.rest.size();
    for (size_t i = 0; i < end; i++) {
      std::string_view a = args[i];
      if (a == "--") break;
      std::string_view n = a.substr(a.size() > 1 && a[1] == '-' ? 2 : 1);
      std::string_view v;
      bool inline_ = false;
      if (size_t eq = n.find('='); eq != std::string_view::npos) {
        v = n.substr(eq + 1);
        n = n.substr(0, eq);
        inline_ = true;
      }
      if (!inline_) {
        // Every option of the table but a boolean takes a value: the next
        // argument.
        auto opt = std::find_if(agentTable.begin(), agentTable.end(),
                                [&](const option& o) { return o.name == n; });
        if (opt != agentTable.end() && std::holds_alternative<bool*>(opt->target)) continue;
        if (n == "port" && i + 1 < end) {
          last = args[i + 1];
          given = true;
        }
        i++;
        continue;
      }
      if (n == "port") {
        last = std::string(v);
        given = true;
      }
    }
    __int128 want = agentFlags{}.cfg.listenPort;
    if (given && !spelled(last, want)) fail("accepted a value with a foreign character", last);
    if (want != agentSet.cfg.listenPort) fail("accepted value differs from its digits", last);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> args;
  while (!in.empty() && args.size() < 64) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  run(data[0] & 1, args);

  // %q output can hold no raw control byte, whatever it quotes.
  std::string q = quote(std::string_view(reinterpret_cast<const char*>(data), size));
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') fail("quote lost its quotes", q);
  for (unsigned char c : q)
    if (c < 0x20 || c == 0x7F) fail("raw control byte in quoted text", q);
  return 0;
}
