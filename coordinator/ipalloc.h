// The overlay address allocator: hands out the lowest free address of the
// overlay range, never the network address or the range's last address, and
// takes addresses back for reuse.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "coordinator/overlay.h"

namespace tarvik {

// Guarded by the coordinator lock, as the nodes it gives addresses to are.
struct ipAllocator {
  explicit ipAllocator(const cidr& overlay);

  ipv4 base{};    // the range's network address
  int ones = 32;  // prefix length of the mask
  int bits = 32;  // total bits of the mask

  // Offsets from base that are taken, held as maximal runs [start, end) so
  // that the lowest free offset is found without walking the used ones and
  // memory follows the number of runs, not the size of the range.
  std::map<uint32_t, uint64_t> used;

  // The free address with the lowest offset, now marked used; none when the
  // range has no assignable offset left.
  std::optional<ipv4> next();

  // Marks the offset of ip used.
  void reserve(const ipv4& ip) { reserve(std::span<const uint8_t>(ip)); }
  void reserve(std::span<const uint8_t> ip);

  // Marks ip used when it is an address next could hand out (inside the
  // range, neither its first nor its last) and is free now; false otherwise.
  bool take(const ipv4& ip);

  // Makes the offset of ip free again; a free offset stays free.
  void release(std::span<const uint8_t> ip);

  // The first offset past those next hands out: the range's last address
  // is never handed out.
  uint64_t limit() const;

  // Addresses next could still hand out.
  uint64_t freeCount() const;
};

// The 4-byte form of ip (IPv4, or IPv4-mapped IPv6) read big-endian; 0 for an
// address without a 4-byte form.
uint32_t ipToU32(std::span<const uint8_t> ip);

// ip minus base, modulo 2^32.
uint32_t ipOffset(std::span<const uint8_t> base, std::span<const uint8_t> ip);

// base plus off, modulo 2^32.
ipv4 offsetIP(std::span<const uint8_t> base, uint32_t off);

}  // namespace tarvik
