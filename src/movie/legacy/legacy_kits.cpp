/*
 * Turns the embedded JSON array of paint-kit numbers into a sorted list of 32-bit values and
 * answers membership with a binary search. The list is built once, by a function-local static, on
 * first use. If the embedded text does not parse, the error is logged and the process aborts, so
 * every look-up sees a complete list.
 */
#include "movie/legacy/legacy_kits.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/json.h"
#include "core/log.h"

extern const unsigned char zentrova_legacy_kits_json[];
extern const std::size_t zentrova_legacy_kits_json_size;

namespace zentrova::movie {

std::string_view legacy_kits_json() {
  return {reinterpret_cast<const char*>(zentrova_legacy_kits_json), zentrova_legacy_kits_json_size};
}

Result<std::vector<std::uint32_t>> parse_legacy_kits(std::string_view json) {
  auto parsed = parse_json_strict(json);
  if (!parsed) return error(parsed.error());
  if (!parsed.value().is_array()) return error("expected an array of paint kits");
  std::vector<std::uint32_t> kits;
  kits.reserve(parsed.value().size());
  for (const Json& kit : parsed.value()) {
    // Negative, fractional and non-number entries fail, as does any value above the 32-bit
    // maximum. One bad entry rejects the whole array; it is not skipped.
    if (!kit.is_number_unsigned() || kit.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return error("a paint kit is not a 32-bit number");
    }
    kits.push_back(static_cast<std::uint32_t>(kit.get<std::uint64_t>()));
  }
  // Sorting here is what lets is_legacy_kit use binary_search; duplicate entries are kept.
  std::sort(kits.begin(), kits.end());
  return kits;
}

std::span<const std::uint32_t> legacy_kits() {
  static const std::vector<std::uint32_t> list = [] {
    auto parsed = parse_legacy_kits(legacy_kits_json());
    if (!parsed) {
      log_line("skins", "legacy_kits.json is valid: " + parsed.error());
      std::abort();
    }
    return std::move(parsed).value();
  }();
  return list;
}

bool is_legacy_kit(std::uint32_t paint_kit) {
  const auto kits = legacy_kits();
  return std::binary_search(kits.begin(), kits.end(), paint_kit);
}

}  // namespace zentrova::movie
