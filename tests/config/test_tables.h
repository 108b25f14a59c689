// Helpers of the configuration tests: source files and in-memory tables.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "assetgen/table_builder.h"

namespace zentrova::config::testing {

// Bytes that compress partly: runs of text mixed with pseudo-random noise, so the compressed
// stream spans many 4096-byte pieces in and out.
inline std::string mixed_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size);
  const std::string words = "function render(props) { return props.children; } /* zentrova */ ";
  while (out.size() < size) {
    if (rng() % 3 == 0) {
      for (int i = 0; i < 512 && out.size() < size; ++i) out.push_back(static_cast<char>(rng() & 0xff));
    } else {
      out.append(words, 0, std::min(words.size(), size - out.size()));
    }
  }
  return out;
}

inline assetgen::BuiltTable build_or_die(const std::vector<assetgen::SourceFile>& files, int quality = 5) {
  auto t = assetgen::build_table(files, quality);
  if (!t) throw std::runtime_error(t.error());
  return std::move(t).value();
}

}  // namespace zentrova::config::testing
