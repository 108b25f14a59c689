// The keyed hash of the embedded asset tables, shared by the build-time table generator
// (tools/assetgen) and the run-time lookup. SipHash-1-3 with a 128-bit output, keyed by the
// table's seed; the output is cut into the three 32-bit numbers that place a key: g picks the
// displacement pair, f1 and f2 place the key inside the entries.
//
// Header only and free of dependencies, so the generator can use it before the configuration
// library exists. Threads: any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zentrova::config {

struct PhfHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

namespace detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  constexpr void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  constexpr void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  constexpr std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

}  // namespace detail

// SipHash-1-3, 128-bit output (low, high), keys k0 and k1.
constexpr void siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, std::uint64_t& lo,
                             std::uint64_t& hi) {
  detail::SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL ^ 0xeeULL, k0 ^ 0x6c7967656e657261ULL,
                     k1 ^ 0x7465646279746573ULL};
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
    s.absorb(m);
  }
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (int b = 0; i + b < n; ++b) last |= std::uint64_t(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
  s.absorb(last);
  s.v2 ^= 0xee;
  for (int r = 0; r < 3; ++r) s.round();
  lo = s.fold();
  s.v1 ^= 0xdd;
  for (int r = 0; r < 3; ++r) s.round();
  hi = s.fold();
}

// The three placing numbers of a key under a table's seed.
constexpr PhfHashes phf_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t lo = 0, hi = 0;
  siphash13_128(0, seed, key, lo, hi);
  return PhfHashes{static_cast<std::uint32_t>(lo >> 32), static_cast<std::uint32_t>(lo),
                   static_cast<std::uint32_t>(hi)};
}

// The entry index a key lands on, given its displacement pair; wrapping 32-bit arithmetic.
constexpr std::uint32_t phf_index(const PhfHashes& h, std::uint32_t d1, std::uint32_t d2, std::uint32_t n_entries) {
  return (d2 + h.f1 * d1 + h.f2) % n_entries;
}

}  // namespace zentrova::config
