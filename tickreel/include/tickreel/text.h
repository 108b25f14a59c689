#pragma once
// Text helpers shared by the readers: UTF-8 checks and lossy conversion.
#include <string>
#include <string_view>

namespace tickreel {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tickreel
