// Global hotkeys: key combinations grabbed on the X11 root window, so that they reach the
// application whichever window has the focus. Each combination is grabbed with the NumLock
// and CapsLock variants, so those locks do not swallow it. A combination that another client
// has grabbed already is reported as "unavailable".
//
// Threads: register and unregister from any thread; the press handler runs on the hotkey
// thread, which owns its own X connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

namespace zentrova::platform {

struct Shortcut {
  unsigned long keysym = 0;
  unsigned modifiers = 0;  // X11 modifier bits: ShiftMask, ControlMask, Mod1Mask (Alt), Mod4Mask (Super)
  bool operator==(const Shortcut&) const = default;
};

// Parses "F8", "Ctrl+Shift+F9", "Alt+S": modifiers (Ctrl, Control, Shift, Alt, Super, Meta)
// and one key name, joined by "+", case-insensitive for the modifiers.
Result<Shortcut> parse_shortcut(std::string_view text);

class GlobalHotkeys {
 public:
  enum class Edge { pressed, released };
  using Handler = std::function<void(int id, Edge edge)>;

  // Opens its own connection to the X server named by DISPLAY.
  static Result<std::unique_ptr<GlobalHotkeys>> open(Handler handler);
  ~GlobalHotkeys();

  // Grabs the combination; answers its id, or "unavailable" when another client holds it.
  Result<int> register_shortcut(const Shortcut& shortcut);
  Status unregister(int id);
  void unregister_all();

 private:
  struct Impl;
  explicit GlobalHotkeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrova::platform
