// Protocol Buffers wire bytes for tests: varints, keys and fields, written by hand.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace zentrova::testing {

// Writes base-128 groups with the low 7 bits first, setting bit 7 on every byte but the last; 300
// gives 0xAC 0x02, and 0 still gives one 0x00 byte because of the do-while.
inline std::string varint(std::uint64_t v) {
  std::string out;
  do {
    auto b = static_cast<unsigned char>(v & 0x7f);
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}
// The key is field << 3 with wire type 0.
inline std::string pb_varint(std::uint32_t field, std::uint64_t v) { return varint(std::uint64_t{field} << 3) + varint(v); }
inline std::string pb_bytes(std::uint32_t field, const std::string& bytes) {
  return varint((std::uint64_t{field} << 3) | 2) + varint(bytes.size()) + bytes;
}
// Packs every value into one length-delimited field; an empty list still writes the key and a zero
// length, while pb_repeated writes nothing.
inline std::string pb_packed(std::uint32_t field, std::initializer_list<std::uint64_t> values) {
  std::string inner;
  for (auto v : values) inner += varint(v);
  return pb_bytes(field, inner);
}
inline std::string pb_repeated(std::uint32_t field, std::initializer_list<std::uint64_t> values) {
  std::string out;
  for (auto v : values) out += pb_varint(field, v);
  return out;
}

}  // namespace zentrova::testing
