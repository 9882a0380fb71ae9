/*
 * Works out which routes an interface needs and writes the difference as a batch of route
 * commands. parseAllowedIPs reads the wanted prefixes and parseRouteList the present ones, both
 * through parsePrefix, which clears host bits so that equal networks compare equal. planRoutes
 * then compares the two sets and takes its deletions only from routes not marked as the kernel's.
 * Nothing here runs a command; it works on text alone.
 */
#include "agent/routes.h"

#include <arpa/inet.h>

#include <algorithm>

namespace tarvik {

namespace {

// Example for length 20: bytes 0 and 1 keep 8 bits, byte 2 keeps 4 (the low byte of 0xff00 >> 4 is
// 0xf0), and the rest become zero. Bytes past an IPv4 address are zeroed too.
void clearHostBits(prefix& p) {
  const int bits = p.v6 ? 128 : 32;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(p.len - i * 8, 0, 8);
    if (i * 8 >= bits) keep = 0;
    p.addr[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  // A line feed at the very end starts no extra empty line, but blank lines elsewhere do reach fn.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// wg-quick's order: longest prefix first.
bool addOrder(const prefix& a, const prefix& b) {
  if (a.len != b.len) return a.len > b.len;
  return a < b;
}

}  // namespace

// out is written only on success.
bool parsePrefix(std::string_view text, bool v6Default, prefix& out) {
  prefix p;
  if (text == "default") {
    p.v6 = v6Default;
    out = p;
    return true;
  }
  std::string_view addr = text, len;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    len = text.substr(slash + 1);
    // At most three digits, so the sum below stays under 1000 and cannot overflow; a slash with
    // nothing after it is refused.
    if (len.empty() || len.size() > 3) return false;
  }
  p.v6 = addr.find(':') != std::string_view::npos;
  if (addr.empty() || addr.size() > 45 ||
      ::inet_pton(p.v6 ? AF_INET6 : AF_INET, std::string(addr).c_str(), p.addr.data()) != 1)
    return false;
  const int bits = p.v6 ? 128 : 32;
  // Without a slash, the address stands for itself alone: /32 or /128.
  p.len = bits;
  if (!len.empty()) {
    p.len = 0;
    for (char c : len) {
      if (c < '0' || c > '9') return false;
      p.len = p.len * 10 + (c - '0');
    }
    if (p.len > bits) return false;
  }
  clearHostBits(p);
  out = p;
  return true;
}

std::string prefixText(const prefix& p) {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(p.v6 ? AF_INET6 : AF_INET, p.addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(p.len);
}

bool covers(const prefix& outer, const prefix& inner) {
  if (outer.v6 != inner.v6 || outer.len > inner.len) return false;
  prefix masked = inner;
  masked.len = outer.len;
  clearHostBits(masked);
  return masked == outer;
}

std::vector<prefix> parseAllowedIPs(std::string_view wgOutput) {
  std::vector<prefix> out;
  forEachLine(wgOutput, [&](std::string_view line) {
    std::vector<std::string_view> f = fields(line);
    for (size_t i = 1; i < f.size(); ++i) {
      prefix p;
      // wg-quick routes only what reads as address/length, so not "(none)".
      if (f[i].find('/') != std::string_view::npos && parsePrefix(f[i], false, p)) out.push_back(p);
    }
  });
  return out;
}

// Appends to out without clearing it, so an IPv4 and an IPv6 call can gather their results in one
// ifaceRoutes.
void parseRouteList(std::string_view ipOutput, bool v6, ifaceRoutes& out) {
  forEachLine(ipOutput, [&](std::string_view line) {
    // Lines that start blank continue a multipath route above them.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return;
    std::vector<std::string_view> f = fields(line);
    prefix p;
    if (f.empty() || !parsePrefix(f[0], v6, p) || p.v6 != v6) return;
    bool kernel = false;
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "proto" && f[i + 1] == "kernel") kernel = true;
    }
    (kernel ? out.kernel : out.added).push_back(p);
  });
}

routePlan planRoutes(const std::string& iface, const ifaceRoutes& present,
                     const std::vector<prefix>& allowed) {
  std::vector<prefix> want;
  for (const prefix& p : allowed) {
    bool covered = std::any_of(present.kernel.begin(), present.kernel.end(),
                               [&](const prefix& k) { return covers(k, p); });
    if (!covered) want.push_back(p);
  }
  std::sort(want.begin(), want.end(), addOrder);
  want.erase(std::unique(want.begin(), want.end()), want.end());
  // Duplicates must go: set_difference counts copies, so a prefix present twice but wanted once
  // would land in del, and a wanted route would be removed.
  std::vector<prefix> have = present.added;
  std::sort(have.begin(), have.end(), addOrder);
  have.erase(std::unique(have.begin(), have.end()), have.end());

  std::vector<prefix> add, del;
  std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(add),
                      addOrder);
  std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(del),
                      addOrder);
  routePlan plan;
  for (const prefix& p : add)
    plan.batch += "route add " + prefixText(p) + " dev " + iface + "\n";
  for (const prefix& p : del)
    plan.batch += "route del " + prefixText(p) + " dev " + iface + "\n";
  plan.added = add.size();
  plan.deleted = del.size();
  return plan;
}

}  // namespace tarvik
