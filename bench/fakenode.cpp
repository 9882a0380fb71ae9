#include "bench/fakenode.h"

namespace tarvik {

namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::string base64(const uint8_t* p, size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    for (int s = 18; s >= 0; s -= 6)
      out += alphabet[(v >> s) & 63];
  }
  if (n - i == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  } else if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  }
  return out;
}

std::string dottedQuad(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

}  // namespace

std::string fakeKey(uint64_t seed) {
  // The first word is splitmix64's first output, a bijection of the seed, so
  // no two seeds share a key.
  uint64_t state = seed;
  uint8_t bytes[32];
  for (int w = 0; w < 4; w++) {
    uint64_t v = splitmix64(state);
    for (int b = 0; b < 8; b++)
      bytes[w * 8 + b] = uint8_t(v >> (56 - 8 * b));
  }
  return base64(bytes, sizeof bytes);
}

RegisterRequest fakeNode(uint64_t i, std::string_view joinKey, int variant) {
  RegisterRequest r;
  r.JoinKey = joinKey;
  r.Name = "site-" + std::to_string(i / 100) + "-node-" + std::to_string(i % 100);
  r.PublicKey = fakeKey(i);
  uint32_t lan = (192u << 24 | 168u << 16) + uint32_t(i % 65000) + 1;
  uint32_t wan = (198u << 24 | 51u << 16 | 100u << 8) + uint32_t(i % 250) + 1;
  r.Endpoints = {dottedQuad(lan) + ":" + std::to_string(51820 + variant)};
  if (i % 2 == 1) r.Endpoints.push_back(dottedQuad(wan) + ":51820");
  if (i % 3 == 0)
    r.Routes = {"10." + std::to_string(i % 250) + "." + std::to_string(i / 250 % 250) + ".0/24"};
  r.ListenPort = 51820;
  r.Profile = i % 4 == 0 ? "resilience" : "both";
  return r;
}

std::string pollPath(uint64_t i) {
  return "/poll?pubkey=" + queryEscape(fakeKey(i));
}

}  // namespace tarvik
