/*
 * Turns addresses into 32-bit offsets from base and keeps the taken ones as sorted runs that
 * neither overlap nor touch. next and take look for a free offset before marking it through
 * addOffset, while reserve marks without a range check; release undoes any of them through
 * removeOffset. Nothing here locks, so callers must serialize access to the map.
 */
#include "coordinator/ipalloc.h"

#include <algorithm>
#include <iterator>

#include "common/address.h"

namespace tarvik {

namespace {

bool hasFourByteForm(std::span<const uint8_t> ip) {
  return ip.size() == 4 || (ip.size() == 16 && isV4Mapped(ip.data()));
}

// Only the run starting at or before off can hold it or end at it. Adding 3 to [1,3) and [4,6)
// grows the first to [1,4), then joins both into [1,6).
void addOffset(std::map<uint32_t, uint64_t>& used, uint32_t off) {
  auto after = used.upper_bound(off);
  if (after != used.begin()) {
    auto before = std::prev(after);
    if (before->second > off) return;
    if (before->second == off) {
      before->second = uint64_t(off) + 1;
      if (after != used.end() && after->first == before->second) {
        before->second = after->second;
        used.erase(after);
      }
      return;
    }
  }
  if (after != used.end() && after->first == uint64_t(off) + 1) {
    auto run = used.extract(after);
    // Map keys are const, so the node is taken out to move its start down by one; its end stays.
    run.key() = off;
    used.insert(std::move(run));
    return;
  }
  // Ends are 64-bit because the run of offset 0xffffffff ends at 2^32.
  used.emplace(off, uint64_t(off) + 1);
}

// Freeing 3 in [1,6) leaves [1,3) and [4,6).
void removeOffset(std::map<uint32_t, uint64_t>& used, uint32_t off) {
  auto after = used.upper_bound(off);
  if (after == used.begin()) return;
  auto run = std::prev(after);
  if (run->second <= off) return;
  uint64_t end = run->second;
  if (run->first == off) {
    used.erase(run);
  } else {
    run->second = off;
  }
  if (uint64_t(off) + 1 < end) used.emplace(off + 1, end);
}

}  // namespace

ipAllocator::ipAllocator(const cidr& overlay) : ones(overlay.ones) {
  // Shifting 32 bits by 32 is undefined, so /0 gets its mask separately.
  uint32_t mask = ones == 0 ? 0 : ~uint32_t(0) << (32 - ones);
  base = offsetIP(std::array<uint8_t, 4>{}, ipToU32(overlay.ip) & mask);
}

uint64_t ipAllocator::limit() const {
  int hostBits = bits - ones;
  return hostBits == 32 ? 0xffffffffu : (uint64_t(1) << hostBits) - 1;
}

uint64_t ipAllocator::freeCount() const {
  // Offsets [1, limit) are handed out; a reserved one may lie outside them.
  uint64_t end = limit();
  if (end <= 1) return 0;
  uint64_t taken = 0;
  for (const auto& [start, stop] : used) {
    // Clamping leaves out offset 0 and whatever reserve marked past the limit.
    uint64_t from = std::max<uint64_t>(start, 1), to = std::min(stop, end);
    if (from < to) taken += to - from;
  }
  return end - 1 - taken;
}

std::optional<ipv4> ipAllocator::next() {
  uint64_t limit = this->limit();
  uint64_t off = 1;
  auto after = used.upper_bound(1);
  // Runs never touch, so the end of the run covering 1 is the lowest free offset: [0,4) gives 4.
  if (after != used.begin() && std::prev(after)->second > 1) off = std::prev(after)->second;
  if (off >= limit) return std::nullopt;
  addOffset(used, uint32_t(off));
  return offsetIP(base, uint32_t(off));
}

bool ipAllocator::take(const ipv4& ip) {
  uint32_t mask = ones == 0 ? 0 : ~uint32_t(0) << (32 - ones);
  if ((ipToU32(ip) & mask) != ipToU32(base)) return false;
  uint32_t off = ipOffset(base, ip);
  if (off == 0 || off >= limit()) return false;
  auto after = used.upper_bound(off);
  if (after != used.begin() && std::prev(after)->second > off) return false;
  addOffset(used, off);
  return true;
}

// An address below base wraps to a large offset.
void ipAllocator::reserve(std::span<const uint8_t> ip) {
  if (!hasFourByteForm(ip)) return;
  addOffset(used, ipOffset(base, ip));
}

void ipAllocator::release(std::span<const uint8_t> ip) {
  if (!hasFourByteForm(ip)) return;
  removeOffset(used, ipOffset(base, ip));
}

uint32_t ipToU32(std::span<const uint8_t> ip) {
  if (!hasFourByteForm(ip)) return 0;
  auto b = ip.last(4);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

uint32_t ipOffset(std::span<const uint8_t> base, std::span<const uint8_t> ip) {
  return ipToU32(ip) - ipToU32(base);
}

ipv4 offsetIP(std::span<const uint8_t> base, uint32_t off) {
  uint32_t v = ipToU32(base) + off;
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

}  // namespace tarvik
