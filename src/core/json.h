// The JSON value used throughout the application: members keep their insertion order, so
// records are written with their fields in the documented order.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.h"

namespace zentrova {

using Json = nlohmann::ordered_json;

// Parses text; nothing when it is not exactly one JSON value.
std::optional<Json> parse_json(std::string_view text);

// Strict reading of files we keep: exactly one JSON value, no key given twice within one object
// (the plain reader would silently keep one of them), objects and arrays nested at most 64 deep.
// The error names the repeated key ("duplicate field `k`") or the reader's complaint.
Result<Json> parse_json_strict(std::string_view text);

// A JSON value, or null when the optional is empty.
template <class T>
Json json_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace zentrova
