// The window and web view commands on GTK and GDK: queries of the window, its monitors and the
// pointer (positions and sizes in physical pixels), and the few changes the page may make.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "shell/facilities/bodies.h"
#include "shell/facilities/facilities.h"
#include "shell/web_protocols.h"

namespace zentrova::shell {

namespace {

// The window the call names (`label`, "main" when absent); only "main" exists.
std::shared_ptr<host::WebKitWindow> window_arg(PlatformCall& call) {
  // A destroyed main window is treated the same as an unknown label.
  auto label = call.opt<std::string>("label").value_or(std::string(kMainWindow));
  auto w = label == kMainWindow ? call.window() : nullptr;
  if (!w || w->destroyed()) fail_parameter("window not found");
  return w;
}

GtkWidget* gtk_of(const std::shared_ptr<host::WebKitWindow>& w) {
  // The wrapper may have no native window, and that case is also reported as "window not found".
  auto* g = static_cast<GtkWidget*>(w->native_window());
  if (!g) fail_parameter("window not found");
  return g;
}

// GTK scale factors are whole numbers. Anything below 1 is raised to 1, so multiplying never
// zeroes or flips a size. Logical sizes become physical ones: 800×600 at scale 2 gives 1600×1200.
int scale_of(GtkWidget* w) { return std::max(1, gtk_widget_get_scale_factor(w)); }

Json point(int x, int y) { return Json{{"x", x}, {"y", y}}; }
Json extent(int w, int h) { return Json{{"width", w}, {"height", h}}; }

// GDK gives the geometry and work area in logical pixels. Each is multiplied by this monitor's own
// scale, not the window's. A 1920×1080 logical monitor at scale 2 reports a size of 3840×2160 and
// a doubled position. "name" is the model string, or null.
Json monitor_json(GdkMonitor* m) {
  GdkRectangle g{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &work);
  const int s = std::max(1, gdk_monitor_get_scale_factor(m));
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", extent(g.width * s, g.height * s)},
              {"position", point(g.x * s, g.y * s)},
              {"workArea", {{"position", point(work.x * s, work.y * s)}, {"size", extent(work.width * s, work.height * s)}}},
              {"scaleFactor", static_cast<double>(s)}};
}

// An unrealized widget has no GdkWindow, so an empty state is returned. The minimized, fullscreen
// and always-on-top queries then answer false.
GdkWindowState state_of(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  return g ? gdk_window_get_state(g) : static_cast<GdkWindowState>(0);
}

// The common shape of the read-only commands. It resolves the window and its widget, failing as
// window_arg and gtk_of do, runs f and answers ok with f's JSON.
template <class F>
host::Answer query(PlatformCall& call, F&& f) {
  auto w = window_arg(call);
  return host::Answer::ok(f(*w, gtk_of(w)));
}

}  // namespace

namespace window_cmd {

host::Answer get_all_windows(PlatformCall& call) {
  Json out = Json::array();
  // Lists at most one label, and none once the main window is destroyed.
  if (auto w = call.window(); w && !w->destroyed()) out.push_back(w->label());
  return host::Answer::ok(std::move(out));
}

host::Answer title(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) {
    const char* t = gtk_window_get_title(GTK_WINDOW(g));
    // A window without a title answers an empty string rather than null.
    return Json(t ? t : "");
  });
}

host::Answer scale_factor(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) { return Json(static_cast<double>(scale_of(g))); });
}

host::Answer inner_position(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) {
    int x = 0;
    int y = 0;
    // gdk_window_get_origin gives the client area's top-left corner in root coordinates. An
    // unrealized window answers (0, 0).
    if (GdkWindow* gw = gtk_widget_get_window(g)) gdk_window_get_origin(gw, &x, &y);
    return point(x * scale_of(g), y * scale_of(g));
  });
}

host::Answer outer_position(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) {
    GdkRectangle r{};
    // Frame extents include the window manager's decorations, so this is the outer corner. Without
    // a GdkWindow, the zeroed rectangle gives (0, 0).
    if (GdkWindow* gw = gtk_widget_get_window(g)) gdk_window_get_frame_extents(gw, &r);
    return point(r.x * scale_of(g), r.y * scale_of(g));
  });
}

host::Answer inner_size(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) {
    int w = 0;
    int h = 0;
    // gtk_window_get_size gives the client size in logical pixels, without decorations.
    gtk_window_get_size(GTK_WINDOW(g), &w, &h);
    return extent(w * scale_of(g), h * scale_of(g));
  });
}

host::Answer outer_size(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) {
    GdkRectangle r{};
    // With a GdkWindow, the frame extents include decorations. Without one, the inner size is used
    // rather than the zeroed rectangle.
    if (GdkWindow* gw = gtk_widget_get_window(g)) {
      gdk_window_get_frame_extents(gw, &r);
    } else {
      gtk_window_get_size(GTK_WINDOW(g), &r.width, &r.height);
    }
    return extent(r.width * scale_of(g), r.height * scale_of(g));
  });
}

host::Answer available_monitors(PlatformCall& call) {
  auto w = window_arg(call);
  GdkDisplay* display = gtk_widget_get_display(gtk_of(w));
  Json out = Json::array();
  // Lists every monitor of the window's display, in GDK's index order.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  }
  return host::Answer::ok(std::move(out));
}

host::Answer current_monitor(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) {
    GdkWindow* gw = gtk_widget_get_window(g);
    // The monitor GDK assigns to the window. The answer is null when the window has no GdkWindow
    // or GDK returns none.
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(gtk_widget_get_display(g), gw) : nullptr;
    return m ? monitor_json(m) : Json(nullptr);
  });
}

host::Answer primary_monitor(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) {
    // gdk_display_get_primary_monitor may return null, and the answer is then null.
    GdkMonitor* m = gdk_display_get_primary_monitor(gtk_widget_get_display(g));
    return m ? monitor_json(m) : Json(nullptr);
  });
}

host::Answer monitor_from_point(PlatformCall& call) {
  const double x = call.arg<double>("x");
  const double y = call.arg<double>("y");
  return query(call, [x, y](host::WebKitWindow&, GtkWidget* g) {
    GdkDisplay* display = gtk_widget_get_display(g);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r{};
      gdk_monitor_get_geometry(m, &r);
      const int s = std::max(1, gdk_monitor_get_scale_factor(m));
      // The point is in physical pixels, and each monitor's rectangle is scaled by that monitor's
      // own factor before the test. Edges are half-open and the first match wins. For example, a
      // monitor at x 1920 with width 1920 and scale 1 holds x from 1920 up to 3839; x 3840 belongs
      // to the next monitor or to none.
      if (x >= r.x * s && x < (r.x + r.width) * s && y >= r.y * s && y < (r.y + r.height) * s) return monitor_json(m);
    }
    return Json(nullptr);
  });
}

host::Answer cursor_position(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(g));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0;
    int y = 0;
    // With no default seat or pointer, the answer is (0, 0). The position is scaled by the
    // window's factor, not by the factor of the monitor the pointer is on.
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return point(x * scale_of(g), y * scale_of(g));
  });
}

host::Answer theme(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) {
    GtkSettings* settings = gtk_widget_get_settings(g);
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    std::string theme = name ? name : "";
    g_free(name);
    for (auto& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The theme is dark when the app prefers dark or the theme name contains "dark" in any letter
    // case. For example, "Adwaita-Dark" lowers to "adwaita-dark" and matches.
    const bool dark = prefer_dark || theme.find("dark") != std::string::npos;
    return Json(dark ? "dark" : "light");
  });
}

host::Answer is_visible(PlatformCall& call) {
  // Visibility comes from the window wrapper, not from GTK directly.
  return query(call, [](host::WebKitWindow& w, GtkWidget*) { return Json(w.is_visible()); });
}
host::Answer is_focused(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) { return Json(gtk_window_is_active(GTK_WINDOW(g)) != 0); });
}
host::Answer is_maximized(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) { return Json(gtk_window_is_maximized(GTK_WINDOW(g)) != 0); });
}
host::Answer is_minimized(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) { return Json((state_of(g) & GDK_WINDOW_STATE_ICONIFIED) != 0); });
}
host::Answer is_fullscreen(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) { return Json((state_of(g) & GDK_WINDOW_STATE_FULLSCREEN) != 0); });
}
host::Answer is_always_on_top(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) { return Json((state_of(g) & GDK_WINDOW_STATE_ABOVE) != 0); });
}
host::Answer is_decorated(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) { return Json(gtk_window_get_decorated(GTK_WINDOW(g)) != 0); });
}
host::Answer is_resizable(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) { return Json(gtk_window_get_resizable(GTK_WINDOW(g)) != 0); });
}
// GTK maximizes a window exactly when it may be resized.
host::Answer is_maximizable(PlatformCall& call) { return is_resizable(call); }
// GTK windows can always be minimized.
host::Answer is_minimizable(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget*) { return Json(true); });
}
host::Answer is_closable(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) { return Json(gtk_window_get_deletable(GTK_WINDOW(g)) != 0); });
}
host::Answer is_enabled(PlatformCall& call) {
  return query(call, [](host::WebKitWindow&, GtkWidget* g) { return Json(gtk_widget_get_sensitive(g) != 0); });
}

// Activities and scenes name windows on other systems; a GTK window has neither.
host::Answer activity_name(PlatformCall& call) {
  // The window is still resolved, so an unknown label fails as it does in the other commands. The
  // answer is always null.
  window_arg(call);
  return host::Answer::ok(nullptr);
}
host::Answer scene_identifier(PlatformCall& call) {
  window_arg(call);
  return host::Answer::ok(nullptr);
}

// Each change is made by the window wrapper, and status_answer turns the returned status into the
// answer.
host::Answer minimize(PlatformCall& call) { return status_answer(window_arg(call)->minimize()); }
host::Answer toggle_maximize(PlatformCall& call) { return status_answer(window_arg(call)->toggle_maximize()); }
host::Answer start_dragging(PlatformCall& call) { return status_answer(window_arg(call)->start_dragging()); }
// The close decision still applies: the window may hide instead. An open popup menu holds the
// pointer and keyboard and would swallow the request: it is closed first.
host::Answer close(PlatformCall& call) {
  auto w = window_arg(call);
  dismiss_popup(call.facilities().menus);
  return status_answer(w->close());
}

host::Answer destroy(PlatformCall& call) {
  window_arg(call);
  // The call is answered before the exit is requested. It then returns an empty answer, because
  // the responder has already answered.
  call.later().respond(host::Answer::ok(nullptr));
  // An exit request supplied by the context takes precedence. Without one, the app exits directly
  // with code 0.
  if (call.ctx().request_exit) {
    call.ctx().request_exit();
  } else {
    call.app().exit(0);
  }
  return {};
}

}  // namespace window_cmd

namespace webview_cmd {

namespace {

// Resolves the window first, so an unknown label fails with "window not found" before "webview not
// found" can occur.
GtkWidget* view_arg(PlatformCall& call) {
  auto w = window_arg(call);
  auto* view = static_cast<GtkWidget*>(w->native_web_view());
  if (!view) fail_parameter("webview not found");
  return view;
}

}  // namespace

host::Answer get_all_webviews(PlatformCall& call) {
  Json out = Json::array();
  // The single web view shares its window's label, so both fields carry the same value.
  if (auto w = call.window(); w && !w->destroyed()) out.push_back(Json{{"label", w->label()}, {"windowLabel", w->label()}});
  return host::Answer::ok(std::move(out));
}

host::Answer webview_position(PlatformCall& call) {
  GtkWidget* view = view_arg(call);
  GtkAllocation a{};
  // The allocation is relative to the parent and given in logical pixels. Negative values are
  // clamped to 0 before scaling.
  gtk_widget_get_allocation(view, &a);
  const int s = scale_of(view);
  return host::Answer::ok(point(std::max(0, a.x) * s, std::max(0, a.y) * s));
}

host::Answer webview_size(PlatformCall& call) {
  GtkWidget* view = view_arg(call);
  GtkAllocation a{};
  gtk_widget_get_allocation(view, &a);
  const int s = scale_of(view);
  return host::Answer::ok(extent(std::max(0, a.width) * s, std::max(0, a.height) * s));
}

// The developer tools open only where the build enabled them; the shipped build does not, and
// the toggle then does nothing.
host::Answer internal_toggle_devtools(PlatformCall& call) {
  auto* view = WEBKIT_WEB_VIEW(view_arg(call));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (webkit_settings_get_enable_developer_extras(settings)) {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // The inspector counts as open when it is attached to the window or shown in a view of its
    // own. Either case closes it; otherwise it is shown.
    if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
  }
  return host::Answer::ok(nullptr);
}

}  // namespace webview_cmd

}  // namespace zentrova::shell
