// A reader for Steam's text KeyValues files (registry.vdf, libraryfolders.vdf): quoted or bare
// keys, string values or nested blocks, "//" comments, "[$COND]" tags. It checks every length
// and caps the nesting depth; anything malformed is an error, never a partial tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zentrova::gsi {

struct VdfNode {
  std::string key;
  std::string value;               // for a string entry
  std::vector<VdfNode> children;   // for a block, in file order
  bool is_block = false;

  // The first child with that key, compared without regard to ASCII case; null when none.
  const VdfNode* child(std::string_view name) const;
  // Follows a chain of keys; null when any step is missing.
  const VdfNode* path(std::initializer_list<std::string_view> keys) const;
};

inline constexpr std::size_t kVdfMaxBytes = 16u << 20;
inline constexpr std::size_t kVdfMaxDepth = 64;

// The file's top-level entries as the children of an unnamed block.
Result<VdfNode> parse_vdf(std::string_view text);

}  // namespace zentrova::gsi
