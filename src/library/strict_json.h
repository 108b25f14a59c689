// Strict reading of sidecar files: one JSON value, only white space after it, and no key given
// twice within one object (the plain reader would silently keep one of them).
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace zentrova::library {

std::optional<Json> parse_json_strict(std::string_view text);

}  // namespace zentrova::library
