// ASCII case folding for protocol words (header names, keys, process names): only A-Z fold, every
// other byte compares as it is, whatever the locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace zentrova {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace zentrova
