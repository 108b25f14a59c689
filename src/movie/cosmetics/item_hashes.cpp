/*
 * Computes the two word-mixing hashes that the header declares. The 32-bit hash runs one lane over
 * 4-byte words. The 64-bit hash alternates two lanes over 8-byte blocks and returns h1 as the high
 * half and h2 as the low half. Both read words through word_at, fold the last 1 to 3 bytes in with
 * tail, and end with shift, xor and multiply rounds.
 */
#include "movie/cosmetics/item_hashes.h"

#include <cstddef>

namespace zentrova::movie {

namespace {

constexpr std::uint32_t kMultiplier = 0x5BD1E995u;
constexpr int kShift = 24;

// Reads a little-endian word whatever the host's byte order; the caller keeps at + 3 inside the
// view.
std::uint32_t word_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// One word mixed into a lane.
void mix(std::uint32_t& lane, std::uint32_t k) {
  k *= kMultiplier;
  k ^= k >> kShift;
  k *= kMultiplier;
  lane *= kMultiplier;
  lane ^= k;
}

// The last 1 to 3 bytes into a lane.
void tail(std::uint32_t& lane, std::string_view bytes, std::size_t at) {
  // Callers have already taken every whole word, so left is 0 to 3 here. The bytes are folded in
  // highest first, followed by one multiply. With left 0 nothing happens, so an input made only of
  // whole words skips that multiply.
  const std::size_t left = bytes.size() - at;
  if (left == 0) return;
  if (left >= 3) lane ^= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16;
  if (left >= 2) lane ^= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  lane ^= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  lane *= kMultiplier;
}

}  // namespace

std::uint64_t murmur64b(std::string_view bytes, std::uint64_t seed) {
  // The length goes into the low half of the seed only; e.g. seed 0x00000001_00000002 and 5 bytes
  // start h1 at 2 ^ 5 = 7 and h2 at 1.
  std::uint32_t h1 = static_cast<std::uint32_t>(seed) ^ static_cast<std::uint32_t>(bytes.size());
  std::uint32_t h2 = static_cast<std::uint32_t>(seed >> 32);
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    mix(h1, word_at(bytes, at));
    mix(h2, word_at(bytes, at + 4));
    at += 8;
  }
  // A leftover whole word goes to h1 and the tail always to h2; e.g. 13 bytes make one block, then
  // one word into h1, then one byte into h2.
  if (bytes.size() - at >= 4) {
    mix(h1, word_at(bytes, at));
    at += 4;
  }
  tail(h2, bytes, at);
  // Each finishing round xors one lane with a shifted copy of the other, so neither half of the
  // result rests on its own lane alone.
  h1 ^= h2 >> 18;
  h1 *= kMultiplier;
  h2 ^= h1 >> 22;
  h2 *= kMultiplier;
  h1 ^= h2 >> 17;
  h1 *= kMultiplier;
  h2 ^= h1 >> 19;
  h2 *= kMultiplier;
  return static_cast<std::uint64_t>(h1) << 32 | h2;
}

std::uint32_t murmur2(std::string_view bytes, std::uint32_t seed) {
  std::uint32_t h = seed ^ static_cast<std::uint32_t>(bytes.size());
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    mix(h, word_at(bytes, at));
    at += 4;
  }
  tail(h, bytes, at);
  h ^= h >> 13;
  h *= kMultiplier;
  h ^= h >> 15;
  return h;
}

}  // namespace zentrova::movie
