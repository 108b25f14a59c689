/*
 * Parses textual shortcuts into X keysyms and modifier masks, and grabs them on the root window of
 * a private X connection. `open` sets up that connection and starts a thread whose `loop` polls it
 * and maps key events back to registered ids. `register_shortcut` and `unregister` change the
 * grabs and the `grabs` map under the mutex that the thread also holds while it drains events, so
 * Xlib calls on the display do not overlap. Handlers are called outside that lock.
 */
#include "platform/hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include "platform/x_errors.h"

// Xlib defines Status as a macro; ours is the result type.
#undef Status

#include <algorithm>
#include <cctype>
#include <map>

namespace zentrova::platform {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut s;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    // A trailing "+" alone is the plus key: "Ctrl++".
    if (plus == start && plus + 1 == text.size()) {
      parts.emplace_back("plus");
      break;
    }
    // When no '+' remains, `plus` is npos and substr takes the rest of the text; an empty part
    // such as the one in "Ctrl+" is later refused as a key or a modifier.
    parts.emplace_back(text.substr(start, plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty()) return error("invalid shortcut");
  // Every part except the last must be a modifier: "Ctrl+Shift+F9" ORs in ControlMask and
  // ShiftMask and leaves "F9" as the key.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    if (m == "ctrl" || m == "control" || m == "commandorcontrol" || m == "cmdorctrl") {
      s.modifiers |= ControlMask;
    } else if (m == "shift") {
      s.modifiers |= ShiftMask;
    } else if (m == "alt" || m == "option") {
      s.modifiers |= Mod1Mask;
    } else if (m == "super" || m == "meta" || m == "cmd" || m == "command") {
      s.modifiers |= Mod4Mask;
    } else {
      return error("invalid shortcut modifier: " + parts[i]);
    }
  }
  std::string key = parts.back();
  if (key.empty()) return error("invalid shortcut");
  KeySym sym = XStringToKeysym(key.c_str());
  // A single character with no keysym of its own is tried again in lower case.
  if (sym == NoSymbol && key.size() == 1) {
    std::string l = lower(key);
    sym = XStringToKeysym(l.c_str());
  }
  if (sym == NoSymbol) {
    // Names as the page writes them: "f8" for F8, "Space" for space.
    std::string k = key;
    if (!k.empty()) k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
    sym = XStringToKeysym(k.c_str());
    // Last, the whole name is tried in lower case: "SPACE" fails both as written and with its
    // first letter raised, then is found as "space".
    if (sym == NoSymbol) sym = XStringToKeysym(lower(key).c_str());
  }
  if (sym == NoSymbol) return error("invalid shortcut key: " + key);
  s.keysym = sym;
  return s;
}

struct GlobalHotkeys::Impl {
  Display* display = nullptr;
  Window root = 0;
  Handler handler;
  std::mutex mu;  // every Xlib call on `display`
  struct Grab {
    KeyCode code;
    unsigned modifiers;
  };
  // Maps a registration id to its grabbed keycode and modifiers; the same combination may appear
  // under several ids.
  std::map<int, Grab> grabs;
  int next_id = 1;
  std::atomic<bool> stopping{false};
  std::thread thread;
  // Mod2Mask until `open` finds the actual NumLock bit in the modifier map.
  unsigned numlock = Mod2Mask;

  // Returns the four states a grab must cover: Ctrl with NumLock on Mod2 gives Ctrl, Ctrl|Lock,
  // Ctrl|Mod2 and Ctrl|Lock|Mod2.
  std::vector<unsigned> variants(unsigned mods) const {
    return {mods, mods | LockMask, mods | numlock, mods | LockMask | numlock};
  }

  void loop() {
    int fd = ConnectionNumber(display);
    while (!stopping) {
      if (display_lost(display)) return;  // nothing more can come; the owner still joins us
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
      std::vector<std::pair<int, Edge>> fired;
      {
        std::lock_guard lock(mu);
        while (XPending(display) > 0) {
          XEvent ev;
          XNextEvent(display, &ev);
          if (ev.type != KeyPress && ev.type != KeyRelease) continue;
          // Lock and the other unused bits are masked off, so an event from any grabbed variant
          // matches the plain modifiers stored at registration.
          unsigned mods = ev.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
          for (const auto& [id, g] : grabs) {
            if (g.code == ev.xkey.keycode && g.modifiers == mods) {
              fired.emplace_back(id, ev.type == KeyPress ? Edge::pressed : Edge::released);
            }
          }
        }
      }
      // Handlers run after the mutex is released, so a handler may register or unregister.
      for (auto& [id, edge] : fired) {
        if (handler) handler(id, edge);
      }
    }
  }
};

GlobalHotkeys::GlobalHotkeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<GlobalHotkeys>> GlobalHotkeys::open(Handler handler) {
  Display* d = open_display();
  if (!d) return error("no X display");
  auto impl = std::make_unique<Impl>();
  impl->display = d;
  impl->root = DefaultRootWindow(d);
  impl->handler = std::move(handler);
  // Without detectable auto-repeat a held key would report release and press again and again.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  // The modifier bit that NumLock sits on.
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    KeyCode num = XKeysymToKeycode(d, XK_Num_Lock);
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        // A modifier row m that contains the NumLock keycode gives bit 1<<m: NumLock on row 4
        // gives Mod2Mask.
        if (num != 0 && map->modifiermap[m * map->max_keypermod + k] == num) impl->numlock = 1u << m;
      }
    }
    XFreeModifiermap(map);
  }
  XSelectInput(d, impl->root, KeyPressMask | KeyReleaseMask);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<GlobalHotkeys>(new GlobalHotkeys(std::move(impl)));
}

GlobalHotkeys::~GlobalHotkeys() {
  // Grabs are dropped while the thread still runs; the join must come before the display is
  // closed, because the thread uses it.
  unregister_all();
  impl_->stopping = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  close_display(impl_->display);
}

Result<int> GlobalHotkeys::register_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(impl_->mu);
  if (display_lost(impl_->display)) return error(ErrorCode::unavailable);
  KeyCode code = XKeysymToKeycode(impl_->display, static_cast<KeySym>(shortcut.keysym));
  if (code == 0) return error(ErrorCode::unavailable);
  int failed = 0;
  {
    // A grab another client holds fails with BadAccess, reported through the error handler.
    XErrorTrap trap(impl_->display);
    for (unsigned mods : impl_->variants(shortcut.modifiers)) {
      XGrabKey(impl_->display, code, mods, impl_->root, False, GrabModeAsync, GrabModeAsync);
    }
    // A nonzero sync means a grab failed, and then every variant of the combination is undone.
    failed = trap.sync();
    if (failed != 0) {
      // Release the variants that did succeed; errors of that are expected and dropped.
      for (unsigned mods : impl_->variants(shortcut.modifiers)) XUngrabKey(impl_->display, code, mods, impl_->root);
      (void)trap.sync();
    }
  }
  if (failed != 0) return error(ErrorCode::unavailable);
  int id = impl_->next_id++;
  impl_->grabs[id] = Impl::Grab{code, shortcut.modifiers};
  return id;
}

Status GlobalHotkeys::unregister(int id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->grabs.find(id);
  if (it == impl_->grabs.end()) return error("unknown hotkey");
  // Another registration of the same combination keeps the grab.
  bool shared = std::any_of(impl_->grabs.begin(), impl_->grabs.end(), [&](const auto& g) {
    return g.first != id && g.second.code == it->second.code && g.second.modifiers == it->second.modifiers;
  });
  if (!shared) {
    for (unsigned mods : impl_->variants(it->second.modifiers)) {
      XUngrabKey(impl_->display, it->second.code, mods, impl_->root);
    }
    // Flush sends the ungrabs right away instead of at the next Xlib call.
    XFlush(impl_->display);
  }
  impl_->grabs.erase(it);
  return {};
}

void GlobalHotkeys::unregister_all() {
  std::vector<int> ids;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, g] : impl_->grabs) ids.push_back(id);
  }
  // Ids are unregistered one at a time outside the lock, because `unregister` takes the
  // non-recursive mutex itself.
  for (int id : ids) (void)unregister(id);
}

}  // namespace zentrova::platform
