#include "platform/foreground_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/x_errors.h"

namespace zentrova::platform {

namespace {

std::optional<unsigned long> cardinal_property(Display* d, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return std::nullopt;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(d, w, prop, 0, 1, False, type, &actual, &format, &count, &after, &data);
  std::optional<unsigned long> out;
  if (rc == Success && data && actual == type && format == 32 && count == 1) {
    out = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::optional<int> foreground_window_pid() {
  Display* d = open_display();
  if (!d) return std::nullopt;
  std::optional<int> pid;
  {
    // A window may vanish between the two queries; its error must not end the process.
    XErrorTrap trap(d);
    auto active = cardinal_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active && *active != None) {
      auto p = cardinal_property(d, static_cast<Window>(*active), "_NET_WM_PID", XA_CARDINAL);
      if (trap.sync() == 0 && p && *p > 0 && *p < 0x7fffffffUL) pid = static_cast<int>(*p);
    }
  }
  close_display(d);
  return pid;
}

}  // namespace zentrova::platform
