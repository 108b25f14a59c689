#include "platform/foreground_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

bool has_class(Display* d, Window w, std::string_view wm_class) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  const bool same = hint.res_class && wm_class == hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return same;
}

// The window of the class among the root's children and their children (a window manager's
// frame holds the client one level down).
Window find_class(Display* d, Window parent, std::string_view wm_class, int depth) {
  Window root = None, up = None;
  Window* kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, parent, &root, &up, &kids, &n)) return None;
  Window found = None;
  for (unsigned int i = 0; i < n && found == None; ++i) {
    if (has_class(d, kids[i], wm_class)) found = kids[i];
    else if (depth > 0) found = find_class(d, kids[i], wm_class, depth - 1);
  }
  if (kids) XFree(kids);
  return found;
}

}  // namespace

bool activate_window_of_class(std::string_view wm_class) {
  Display* d = open_display();
  if (!d) return false;
  bool asked = false;
  {
    // A window may vanish while it is looked for; its error must not end the process.
    XErrorTrap trap(d);
    const Window root = DefaultRootWindow(d);
    const Window w = find_class(d, root, wm_class, 1);
    if (w != None) {
      auto active = cardinal_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
      if (!active || *active != w) {
        XMapRaised(d, w);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;  // asked for by the user's tools, as a pager does
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XSync(d, False);
        asked = trap.sync() == 0;
      }
    }
  }
  close_display(d);
  return asked;
}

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
