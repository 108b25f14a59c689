// Little bit writer for entity fixtures: bits least significant first, like the demo streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "entity/field_path.h"

namespace tickreel::test {

// Appends bits to a growing byte vector, least significant bit first within each byte, and every
// method returns the writer so a fixture is built as one chain of calls. Every encoder goes
// through bit(), which opens a new zero byte whenever the count is a multiple of eight.
// bit_count() tells how many bits of the last byte are real.
class BitWriter {
 public:
  BitWriter& bits(std::uint64_t value, unsigned n) {
    // Only the low n bits of value are written, lowest first; higher bits are dropped.
    for (unsigned i = 0; i < n; ++i) bit((value >> i) & 1);
    return *this;
  }
  BitWriter& bit(bool b) {
    // Example: after eight bits count_ is 8, so the ninth bit opens byte 1 and lands in its bit 0.
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(1u << (count_ % 8));
    ++count_;
    return *this;
  }
  // Seven bits per byte, low group first, top bit set while more follow: 300 gives 0xAC then 0x02,
  // and zero still writes one byte.
  BitWriter& varint(std::uint64_t v) {
    do {
      std::uint64_t byte = v & 0x7F;
      v >>= 7;
      if (v) byte |= 0x80;
      bits(byte, 8);
    } while (v);
    return *this;
  }
  // Maps -1 to 1, 1 to 2 and -2 to 3, so small magnitudes of either sign stay short.
  BitWriter& zigzag(std::int64_t v) { return varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  BitWriter& text(const std::string& s, bool terminate = true) {
    for (unsigned char c : s) bits(c, 8);
    if (terminate) bits(0, 8);
    return *this;
  }
  // Field-path varint with the shortest prefix.
  BitWriter& fp_varint(std::uint32_t v) {
    if (v < 4) return bit(1).bits(v, 2);
    if (v < 16) return bit(0).bit(1).bits(v, 4);
    if (v < 1024) return bit(0).bit(0).bit(1).bits(v, 10);
    if (v < (1u << 17)) return bit(0).bit(0).bit(0).bit(1).bits(v, 17);
    return bit(0).bit(0).bit(0).bit(0).bits(v, 31);
  }
  // Selector-prefixed integer, shortest form.
  BitWriter& ubitvar(std::uint32_t v) {
    if (v < 16) return bits(v, 6);
    // Low four bits and a two-bit selector share the first six bits: 100 writes 4 | 16 in six
    // bits, then 6 in four.
    if (v < 256) return bits((v & 15) | (1u << 4), 6).bits(v >> 4, 4);
    if (v < 4096) return bits((v & 15) | (2u << 4), 6).bits(v >> 4, 8);
    return bits((v & 15) | (3u << 4), 6).bits(v >> 4, 28);
  }
  BitWriter& op(const FieldPathCodec& codec, int op) { return bits(codec.code(op), codec.code_length(op)); }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t bit_count() const { return count_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t count_ = 0;
};

}  // namespace tickreel::test
