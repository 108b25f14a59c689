/*
 * Turns the X display into a list of monitors and picks one to capture. list_monitors opens its
 * own connection to the display named by x_display_name and reads the active RandR monitors in the
 * server's order. When that yields nothing it lists the whole default screen instead, then closes
 * the connection; pick_monitor works only on the returned list.
 */
#include "platform/monitors.h"
#include "platform/x_errors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <cstdlib>

namespace zentrova::platform {

Json MonitorInfo::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["width"] = width;
  j["height"] = height;
  j["primary"] = primary;
  return j;
}

std::string x_display_name() {
  const char* d = std::getenv("DISPLAY");
  return d && *d ? d : ":0";
}

namespace {
// Maps a signed size to its magnitude, so a negative value becomes positive instead of wrapping to
// a huge unsigned number.
std::uint32_t abs_u32(long v) { return static_cast<std::uint32_t>(v < 0 ? -v : v); }
}  // namespace

std::vector<MonitorInfo> list_monitors() {
  std::vector<MonitorInfo> out;
  Display* dpy = open_display(x_display_name().c_str());
  if (!dpy) return out;
  Window root = DefaultRootWindow(dpy);
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    int count = 0;
    // True asks for active monitors only; mons may be null, which the loop condition and the free
    // below both allow.
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, True, &count);
    for (int i = 0; mons && i < count; ++i) {
      MonitorInfo m;
      if (char* name = XGetAtomName(dpy, mons[i].name)) {
        m.id = name;
        XFree(name);
      }
      m.width = abs_u32(mons[i].width);
      m.height = abs_u32(mons[i].height);
      m.left = mons[i].x;
      m.top = mons[i].y;
      // The position in the returned list, so the first monitor gets 0, the second 1.
      m.output_index = static_cast<std::uint32_t>(out.size());
      m.primary = m.left == 0 && m.top == 0;
      out.push_back(std::move(m));
    }
    if (mons) XRRFreeMonitors(mons);
  }
  // Reached both when the extension is absent and when it lists no monitor.
  if (out.empty()) {
    int screen = DefaultScreen(dpy);
    MonitorInfo m;
    m.id = "screen";
    m.width = abs_u32(DisplayWidth(dpy, screen));
    m.height = abs_u32(DisplayHeight(dpy, screen));
    m.primary = true;
    out.push_back(std::move(m));
  }
  close_display(dpy);
  return out;
}

std::optional<MonitorInfo> pick_monitor(const std::vector<MonitorInfo>& monitors,
                                        const std::optional<std::string>& saved_id) {
  if (saved_id) {
    for (const auto& m : monitors) {
      if (m.id == *saved_id) return m;
    }
  }
  for (const auto& m : monitors) {
    if (m.primary) return m;
  }
  if (!monitors.empty()) return monitors.front();
  return std::nullopt;
}

}  // namespace zentrova::platform

namespace zentrova::platform {

bool display_reachable() {
  Display* dpy = open_display(x_display_name().c_str());
  if (!dpy) return false;
  close_display(dpy);
  return true;
}

}  // namespace zentrova::platform
