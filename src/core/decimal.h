// Decimal numbers as the front end and outside files write them.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace zentrova {

// An unsigned decimal number of at most `max`: an optional '+', then digits only (no blanks, no
// other sign); nothing when the text is anything else or the number is larger.
inline std::optional<std::uint64_t> parse_decimal(std::string_view s,
                                                  std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || ptr != end || v > max) return std::nullopt;
  return v;
}

}  // namespace zentrova
