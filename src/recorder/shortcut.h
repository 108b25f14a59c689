// The text form of global shortcuts: modifier names and one key joined by "+", letter case
// ignored ("F8", "Ctrl+Shift+S", "alt+1"). The hotkey layer registers what this parses, and the
// settings use it to decide whether a configured hotkey is usable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zentrova::recorder {

enum Modifier : std::uint8_t {
  kShift = 1,
  kControl = 2,
  kAlt = 4,
  kSuper = 8,
};

struct Shortcut {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string key;             // canonical key code: "KeyA", "Digit1", "F8", "Space", ...

  bool operator==(const Shortcut&) const = default;
  // "F1" to "F24".
  bool is_function_key() const;
};

// Parses a shortcut; the error names what was wrong.
Result<Shortcut> parse_shortcut(std::string_view text);

}  // namespace zentrova::recorder
