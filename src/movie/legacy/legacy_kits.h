// The paint kits that count as legacy finishes (a legacy finish switches a gun to its legacy model): the
// embedded "legacy_kits.json", sorted, built once on the first look-up.
//
// Threads: any thread; the first callers wait for the one build, then all share the list.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zentrova::movie {

std::span<const std::uint32_t> legacy_kits();
bool is_legacy_kit(std::uint32_t paint_kit);

// The embedded text, and the parse of any such text into a sorted list.
std::string_view legacy_kits_json();
Result<std::vector<std::uint32_t>> parse_legacy_kits(std::string_view json);

}  // namespace zentrova::movie
