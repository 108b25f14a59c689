// Reading values out of posted game-state documents: a path is a chain of object keys, and a
// step into anything but an object, a missing key or a value of the wrong type gives nothing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zentrova::gsi {

const Json* json_at(const Json& doc, std::initializer_list<std::string_view> path);
const Json* json_object_at(const Json& doc, std::initializer_list<std::string_view> path);
std::optional<std::string> json_str_at(const Json& doc, std::initializer_list<std::string_view> path);

// A non-negative integer (no fraction or exponent), capped at 4,294,967,295.
std::optional<std::uint32_t> json_u32(const Json* v);
std::optional<std::uint32_t> json_u32_at(const Json& doc, std::initializer_list<std::string_view> path);

}  // namespace zentrova::gsi
