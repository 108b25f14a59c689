// Bits of a buffer as text, lowest bit of each byte first, for comparing written bit streams.
#pragma once

#include <cstdint>
#include <string>

#include "tickreel/bytes.h"

namespace tickreel {

inline std::string bit_text(const Bytes& bytes, std::uint64_t bits) {
  std::string out;
  for (std::uint64_t i = 0; i < bits; ++i) out += ((bytes[i / 8] >> (i % 8)) & 1) ? '1' : '0';
  return out;
}

}  // namespace tickreel
