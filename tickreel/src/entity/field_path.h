// Field paths and the Huffman code of the 40 field-path operations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace tickreel {

inline constexpr int kFieldPathComponents = 7;

struct FieldPath {
  std::array<std::int16_t, kFieldPathComponents> components{-1, 0, 0, 0, 0, 0, 0};
  std::uint32_t last = 0;  // index of the last used component, 0..6

  static FieldPath root() { return FieldPath{}; }
  std::size_t size() const { return last + 1; }
  std::int16_t operator[](std::size_t i) const { return components[i]; }

  // Whole-record comparison: the last index and all seven components.
  friend bool operator==(const FieldPath& a, const FieldPath& b) {
    return a.last == b.last && a.components == b.components;
  }
};

struct FieldPathHash {
  std::size_t operator()(const FieldPath& p) const {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::memcpy(&lo, p.components.data(), 8);
    std::memcpy(&hi, p.components.data() + 4, 6);
    std::uint64_t h = lo * 0x9E3779B97F4A7C15ull;
    h ^= (hi + p.last) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// Components 0..last as unsigned 16-bit decimals joined by "/" (the root path prints as 65535).
std::string fmt_field_path(const FieldPath& p);

inline constexpr int kFieldPathOps = 40;
inline constexpr int kFieldPathOpEnd = 39;

// The code of the field-path operations: a tree kept as a flat node array and a 256-entry table for the
// codes of at most 8 bits. Built once, then only read; holders share it.
class FieldPathCodec {
 public:
  struct Node {
    std::uint32_t weight = 0;
    std::int32_t op = -1;       // leaf: the op; inner node: -1
    std::int32_t child[2]{-1, -1};
  };
  struct LookupEntry {
    std::uint8_t op = 255;      // 255: code longer than 8 bits, walk the tree
    std::uint8_t length = 0;
  };

  const std::array<LookupEntry, 256>& lookup() const { return lookup_; }
  const std::array<Node, 2 * kFieldPathOps - 1>& nodes() const { return nodes_; }
  int root() const { return root_; }
  std::uint32_t root_weight() const { return nodes_[root_].weight; }
  // Code of an op, first bit of the stream in bit 0, and its length.
  std::uint32_t code(int op) const { return codes_[op]; }
  std::uint8_t code_length(int op) const { return lengths_[op]; }

 private:
  friend std::shared_ptr<const FieldPathCodec> build_field_path_decoder();
  std::array<Node, 2 * kFieldPathOps - 1> nodes_{};
  int root_ = 0;
  std::array<LookupEntry, 256> lookup_{};
  std::array<std::uint32_t, kFieldPathOps> codes_{};
  std::array<std::uint8_t, kFieldPathOps> lengths_{};
};

// The op weights in op order (a stored weight of 0 counts as 1 when the code is built).
extern const std::array<std::uint32_t, kFieldPathOps> kFieldPathOpWeights;

std::shared_ptr<const FieldPathCodec> build_field_path_decoder();

}  // namespace tickreel
