/*
 * Parses the text form of a shortcut into a `Shortcut`. `parse_shortcut` splits the text at each
 * '+', then trims and upper-cases every token. It tries each token first as a modifier
 * (`modifier_of`) and then as a key (`key_of`). Modifier bits are or-ed together, and exactly one
 * key must appear. `key_of` turns every accepted spelling into one canonical code, so different
 * spellings of the same shortcut parse to equal records. `Shortcut::is_function_key` then tests
 * that canonical code for F1 to F24.
 */
#include "recorder/shortcut.h"

#include <cctype>
#include <utility>

namespace zentrova::recorder {

namespace {

// Goes through unsigned char so that bytes above 127 never reach `std::toupper` as negative
// values, which it does not accept.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Strips white space at both ends; a token of only spaces becomes empty, and `parse_shortcut`
// reports that as an empty token.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Expects an already upper-cased token, so "ctrl", "Ctrl" and "CTRL" all match; every alias maps
// to a single `Modifier` bit.
std::optional<std::uint8_t> modifier_of(const std::string& up) {
  if (up == "SHIFT") return kShift;
  if (up == "CONTROL" || up == "CTRL") return kControl;
  if (up == "ALT" || up == "OPTION") return kAlt;
  if (up == "SUPER" || up == "META" || up == "COMMAND" || up == "CMD") return kSuper;
  // "CommandOrControl" is Control everywhere but on a Mac.
  if (up == "COMMANDORCONTROL" || up == "COMMANDORCTRL" || up == "CMDORCTRL" || up == "CMDORCONTROL") return kControl;
  return std::nullopt;
}

// Named keys: accepted spellings (upper case) and the canonical code.
constexpr std::pair<std::string_view, std::string_view> kNamedKeys[] = {
    {"BACKQUOTE", "Backquote"},     {"`", "Backquote"},
    {"BACKSLASH", "Backslash"},     {"\\", "Backslash"},
    {"BRACKETLEFT", "BracketLeft"}, {"[", "BracketLeft"},
    {"BRACKETRIGHT", "BracketRight"}, {"]", "BracketRight"},
    {"COMMA", "Comma"},             {",", "Comma"},
    {"EQUAL", "Equal"},             {"=", "Equal"},
    {"MINUS", "Minus"},             {"-", "Minus"},
    {"PERIOD", "Period"},           {".", "Period"},
    {"QUOTE", "Quote"},             {"'", "Quote"},
    {"SEMICOLON", "Semicolon"},     {";", "Semicolon"},
    {"SLASH", "Slash"},             {"/", "Slash"},
    {"BACKSPACE", "Backspace"},     {"CAPSLOCK", "CapsLock"},
    {"ENTER", "Enter"},             {"RETURN", "Enter"},
    {"SPACE", "Space"},             {"TAB", "Tab"},
    {"DELETE", "Delete"},           {"DEL", "Delete"},
    {"END", "End"},                 {"HOME", "Home"},
    {"INSERT", "Insert"},           {"PAGEDOWN", "PageDown"},
    {"PAGEUP", "PageUp"},           {"PRINTSCREEN", "PrintScreen"},
    {"SCROLLLOCK", "ScrollLock"},   {"ARROWDOWN", "ArrowDown"},
    {"DOWN", "ArrowDown"},          {"ARROWLEFT", "ArrowLeft"},
    {"LEFT", "ArrowLeft"},          {"ARROWRIGHT", "ArrowRight"},
    {"RIGHT", "ArrowRight"},        {"ARROWUP", "ArrowUp"},
    {"UP", "ArrowUp"},              {"NUMLOCK", "NumLock"},
    {"NUMPADADD", "NumpadAdd"},     {"NUMPADDECIMAL", "NumpadDecimal"},
    {"NUMPADDIVIDE", "NumpadDivide"}, {"NUMPADENTER", "NumpadEnter"},
    {"NUMPADEQUAL", "NumpadEqual"}, {"NUMPADMULTIPLY", "NumpadMultiply"},
    {"NUMPADSUBTRACT", "NumpadSubtract"}, {"ESCAPE", "Escape"},
    {"ESC", "Escape"},              {"PAUSE", "Pause"},
    {"AUDIOVOLUMEDOWN", "AudioVolumeDown"}, {"AUDIOVOLUMEUP", "AudioVolumeUp"},
    {"AUDIOVOLUMEMUTE", "AudioVolumeMute"}, {"MEDIAPLAY", "MediaPlay"},
    {"MEDIAPAUSE", "MediaPause"},   {"MEDIAPLAYPAUSE", "MediaPlayPause"},
    {"MEDIASTOP", "MediaStop"},     {"MEDIATRACKNEXT", "MediaTrackNext"},
};

// Tried only after `modifier_of` has failed, so "ALT" or "CMD" never get here. Lone letters and
// digits get the "Key" or "Digit" prefix. The spelled-out forms ("keya", "Digit1", "numpad7") are
// matched by exact length, so "KEYAB" falls through to the table and is refused.
std::optional<std::string> key_of(const std::string& up) {
  if (up.size() == 1 && up[0] >= 'A' && up[0] <= 'Z') return "Key" + up;
  if (up.size() == 1 && up[0] >= '0' && up[0] <= '9') return "Digit" + up;
  if (up.size() == 4 && up.rfind("KEY", 0) == 0 && up[3] >= 'A' && up[3] <= 'Z') return "Key" + up.substr(3);
  if (up.size() == 6 && up.rfind("DIGIT", 0) == 0 && up[5] >= '0' && up[5] <= '9') return "Digit" + up.substr(5);
  if (up.size() == 7 && up.rfind("NUMPAD", 0) == 0 && up[6] >= '0' && up[6] <= '9') return "Numpad" + up.substr(6);
  // Two or three characters starting with F: "F8" gives n = 8 and the code "F8". "F25" is past 24,
  // and "F0" or "F08" start with a zero, so all three are refused. A lone "F" is size 1 and has
  // already become "KeyF" above.
  if (up.size() >= 2 && up.size() <= 3 && up[0] == 'F') {
    int n = 0;
    for (std::size_t i = 1; i < up.size(); ++i) {
      if (up[i] < '0' || up[i] > '9') return std::nullopt;
      n = n * 10 + (up[i] - '0');
    }
    // Refusing a leading zero keeps one canonical code per key; otherwise "F08" and "F8" would
    // both parse.
    if (up[1] != '0' && n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  // Everything else must match one of the table's upper-case spellings exactly: "esc" and "Escape"
  // both give "Escape".
  for (const auto& [name, code] : kNamedKeys) {
    if (up == name) return std::string(code);
  }
  return std::nullopt;
}

}  // namespace

// Reads the canonical code, so "F8" and "F24" give true, while "F25", "Fx" and "KeyF" give false.
bool Shortcut::is_function_key() const {
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return false;
  int n = 0;
  for (std::size_t i = 1; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
    n = n * 10 + (key[i] - '0');
  }
  return n >= 1 && n <= 24;
}

// Handles one '+'-separated token per pass; the token with no '+' after it ends the loop.
// "Ctrl+Shift+S" gives modifiers kControl|kShift = 3 and key "KeyS". Order is free, so "S+Ctrl"
// parses too.
Result<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut out;
  bool have_key = false;
  std::string_view rest = text;
  // Checked before the loop so that an all-blank text gets its own message instead of "empty
  // token".
  if (trim(text).empty()) return error("empty shortcut");
  for (;;) {
    std::size_t plus = rest.find('+');
    std::string_view token = trim(rest.substr(0, plus));
    // A '+' at either end, or two in a row, leaves an empty token, so "Ctrl+" and "Ctrl++S" fail
    // here.
    if (token.empty()) return error("empty token in shortcut \"" + std::string(text) + "\"");
    std::string up = upper(token);
    if (auto m = modifier_of(up)) {
      // Or-ing makes repeated or aliased modifiers harmless: "Ctrl+Control+A" still gives kControl
      // alone.
      out.modifiers |= *m;
    } else if (auto k = key_of(up)) {
      // A second key is refused even when it is the same key, so "A+A" fails.
      if (have_key) return error("more than one key in shortcut \"" + std::string(text) + "\"");
      out.key = *k;
      have_key = true;
    } else {
      return error("unknown key \"" + std::string(token) + "\"");
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // Modifiers alone ("Ctrl+Shift") give no key and are refused.
  if (!have_key) return error("no key in shortcut \"" + std::string(text) + "\"");
  return out;
}

}  // namespace zentrova::recorder
