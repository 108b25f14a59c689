/*
 * Drives the tray icon from the recorder's state. It builds three pictures once from the
 * application icon (the plain one, plus copies with the recording and error badges), asks the
 * platform factory for a TrayIcon and keeps both in the Tray state. set_tray_state records the
 * state under shown_mu and queues apply_tray_state on the main loop, which swaps the picture and
 * tooltip and toggles the save and stop items. Labels from the page arrive as TrayLabels and
 * re-apply the shown state. Menu ids are routed to the window, the recorder links, the page or the
 * quit path.
 */
#include "shell/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>

namespace zentrova::shell {

// Idle is also the result for any value outside the enum, because the switch falls through to it.
const Picture& TrayIcons::for_state(TrayState s) const {
  switch (s) {
    case TrayState::recording: return recording;
    case TrayState::error: return error;
    case TrayState::idle: break;
  }
  return idle;
}

// Copies the picture and paints, in the bottom-right corner, a filled disc of the colour inside an
// opaque white ring; all other pixels keep their values. Sizes scale with the shorter side m: the
// disc radius r is 0.24m and the ring width w is 0.06m but at least 1. For 32×32 this gives r =
// 7.68, w = 1.92, R = 9.6 and a centre at (22.4, 22.4), so the ring's outer edge touches the right
// and bottom borders.
Picture draw_status_badge(const Picture& picture, std::uint32_t colour) {
  Picture out = picture;
  if (out.width == 0 || out.height == 0) return out;
  const float W = static_cast<float>(out.width);
  const float H = static_cast<float>(out.height);
  const float m = std::min(W, H);
  const float r = 0.24f * m;
  const float w = std::max(0.06f * m, 1.0f);
  const float R = r + w;
  const float cx = W - r - w;
  const float cy = H - r - w;
  // The channels are taken in the byte order that rgb() packs: red lowest, then green, then blue.
  const auto red = static_cast<std::uint8_t>(colour & 0xff);
  const auto green = static_cast<std::uint8_t>((colour >> 8) & 0xff);
  const auto blue = static_cast<std::uint8_t>((colour >> 16) & 0xff);
  for (std::uint32_t i = 0; i < out.height; ++i) {
    for (std::uint32_t j = 0; j < out.width; ++j) {
      // Distance is measured from the pixel's centre, hence the 0.5 offsets.
      const float dx = static_cast<float>(j) + 0.5f - cx;
      const float dy = static_cast<float>(i) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      const std::size_t at = (static_cast<std::size_t>(i) * out.width + j) * 4;
      // Pixels past the end are skipped when rgba is shorter than width × height × 4, so a short
      // buffer is only partly painted.
      if (at + 3 >= out.rgba.size()) continue;
      if (d <= r) {
        out.rgba[at] = red;
        out.rgba[at + 1] = green;
        out.rgba[at + 2] = blue;
        out.rgba[at + 3] = 255;
      } else if (d <= R) {
        out.rgba[at] = out.rgba[at + 1] = out.rgba[at + 2] = out.rgba[at + 3] = 255;
      }
    }
  }
  return out;
}

// The idle picture is the input unchanged and the other two are badged copies. Building them here
// means a state change only swaps finished pictures.
TrayIcons build_tray_icons(const Picture& picture) {
  return TrayIcons{picture, draw_status_badge(picture, kRecordingBadge), draw_status_badge(picture, kErrorBadge)};
}

// Feeds the whole byte string to a GdkPixbuf loader and accepts only 8-bit RGB results. A failed
// write or close, or any other kind of pixbuf, yields nothing.
std::optional<Picture> decode_png(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  // The loader owns this pixbuf, so it is not unreferenced by itself here; it lives until the
  // loader is released at the end.
  GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<Picture> out;
  if (pix && gdk_pixbuf_get_bits_per_sample(pix) == 8 && gdk_pixbuf_get_colorspace(pix) == GDK_COLORSPACE_RGB) {
    // Either branch yields one reference of our own (an added reference, or a new pixbuf with
    // opaque alpha), and the unref below releases it.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pix) ? GDK_PIXBUF(g_object_ref(pix)) : gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
    Picture p;
    p.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
    p.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    p.rgba.resize(static_cast<std::size_t>(p.width) * p.height * 4);
    // Rows are copied one at a time because the rowstride can be wider than width × 4, and the
    // padding is dropped. For width 3 with a stride of 16, each row copies 12 bytes and skips 4.
    for (std::uint32_t y = 0; y < p.height; ++y) {
      std::copy_n(px + static_cast<std::size_t>(y) * stride, p.width * 4, p.rgba.begin() + y * p.width * 4);
    }
    g_object_unref(rgba);
    out = std::move(p);
  }
  g_object_unref(loader);
  return out;
}

std::shared_ptr<Tray> tray_new() { return std::make_shared<Tray>(); }

// Accepts either an array in the order open, save, stop, quit, idle, recording, error, holding at
// least the four menu labels, or an object with those keys. The three tooltips may be absent or
// null; they then stay empty, and tray_set_labels keeps the current tooltip. For example,
// ["Open","Save","Stop","Quit",null] sets four labels and no tooltip. A non-string element fails
// with a description of that element's type.
Result<TrayLabels> TrayLabels::from_json(const Json& j) {
  TrayLabels l;
  std::string* required[] = {&l.open, &l.save, &l.stop, &l.quit};
  std::optional<std::string>* optional[] = {&l.idle, &l.recording, &l.error};
  const char* names[] = {"open", "save", "stop", "quit", "idle", "recording", "error"};
  auto take_required = [](const Json& v, std::string& out) -> Status {
    if (!v.is_string()) return zentrova::error("invalid type: " + describe_json_value(v) + ", expected a string");
    out = v.get<std::string>();
    return {};
  };
  auto take_optional = [](const Json& v, std::optional<std::string>& out) -> Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return zentrova::error("invalid type: " + describe_json_value(v) + ", expected a string");
    out = v.get<std::string>();
    return {};
  };
  if (j.is_array()) {
    if (j.size() < 4 || j.size() > 7) {
      return zentrova::error("invalid length " + std::to_string(j.size()) + ", expected struct TrayLabels with 7 elements");
    }
    for (std::size_t i = 0; i < j.size(); ++i) {
      Status st = i < 4 ? take_required(j[i], *required[i]) : take_optional(j[i], *optional[i - 4]);
      if (!st) return std::move(st).take_error();
    }
    return l;
  }
  if (!j.is_object()) return zentrova::error("invalid type: " + describe_json_value(j) + ", expected struct TrayLabels");
  for (std::size_t i = 0; i < 7; ++i) {
    auto it = j.find(names[i]);
    if (it == j.end()) {
      if (i < 4) return zentrova::error(std::string("missing field `") + names[i] + "`");
      continue;
    }
    Status st = i < 4 ? take_required(*it, *required[i]) : take_optional(*it, *optional[i - 4]);
    if (!st) return std::move(st).take_error();
  }
  return l;
}

// These are the defaults for platform icons that cannot serve the page's requests: each one
// reports an error and changes nothing.
Status TrayIcon::set_menu(std::vector<TrayMenuItem>) { return error("this tray icon cannot change its menu"); }
Status TrayIcon::set_title(const std::string&) { return error("this tray icon has no title"); }
Status TrayIcon::set_visible(bool) { return error("this tray icon cannot be hidden"); }
Status TrayIcon::set_menu_on_left_click(bool) { return error("this tray icon cannot change its clicks"); }

namespace {

const std::string& tooltip_for(const TrayTooltips& t, TrayState s) {
  switch (s) {
    case TrayState::recording: return t.recording;
    case TrayState::error: return t.error;
    case TrayState::idle: break;
  }
  return t.idle;
}

}  // namespace

// Entries with an empty id are separators. Save and stop start disabled, and apply_tray_state
// enables them only in the recording state.
std::vector<TrayMenuItem> default_tray_menu() {
  return {{kTrayOpen, "Open Zentrova", true}, {"", "", true},        {kTraySave, "Save clip (F8)", false},
          {kTrayStop, "Stop recording", false}, {"", "", true},      {kTrayQuit, "Quit", true}};
}

// Needs the Tray state and its factory to be in place. The spec starts with the idle picture when
// an app icon was given, and the callbacks hold their own copy of app. If the factory fails,
// handles stay unset, and later state changes find no icon to update.
Status build_tray(const host::App& app) {
  auto tray = app.state<Tray>();
  if (!tray) return error("tray state not managed");
  if (!tray->factory) return error("no tray facility");
  std::optional<TrayIcons> icons;
  if (tray->app_icon) icons = build_tray_icons(*tray->app_icon);
  TrayIconSpec spec;
  spec.menu = default_tray_menu();
  if (icons) spec.picture = icons->idle;
  spec.on_menu = [app](const std::string& id) { on_tray_menu(app, id); };
  spec.on_left_click = [app] { on_tray_icon_click(app); };
  auto icon = tray->factory(std::move(spec));
  if (!icon) return std::move(icon).take_error();
  // Handles are published under handles_mu only once the icon exists, because apply_tray_state and
  // tray_set_labels read them under the same lock.
  std::lock_guard lock(tray->handles_mu);
  tray->handles = TrayHandles{std::move(icon).value(), std::move(icons)};
  return {};
}

// Only records the state and queues apply_tray_state on the main loop, never waiting for it. A
// state equal to the one already shown returns early and queues nothing. Without a main loop the
// state is still recorded, and tray_set_labels applies it later.
void set_tray_state(const host::App& app, TrayState state) {
  auto tray = app.state<Tray>();
  if (!tray) return;
  {
    std::lock_guard lock(tray->shown_mu);
    if (tray->shown == static_cast<std::uint8_t>(state)) return;
    tray->shown = static_cast<std::uint8_t>(state);
  }
  if (auto loop = app.main_loop()) {
    loop->dispatch([app, state] { apply_tray_state(app, state); });
  }
}

// Takes handles_mu and then tooltips_mu, following the lock order shown, handles, tooltips, and
// ignores the icon's errors. Returns quietly while build_tray has stored no icon.
void apply_tray_state(const host::App& app, TrayState state) {
  auto tray = app.state<Tray>();
  if (!tray) return;
  std::lock_guard handles(tray->handles_mu);
  if (!tray->handles || !tray->handles->icon) return;
  TrayIcon& icon = *tray->handles->icon;
  // Save and stop are enabled exactly while recording and disabled in the idle and error states.
  const bool recording = state == TrayState::recording;
  (void)icon.set_item_enabled(kTraySave, recording);
  (void)icon.set_item_enabled(kTrayStop, recording);
  // tooltips_mu guards the texts that tray_set_labels may replace. The picture is swapped only
  // when build_tray had an app icon to badge.
  std::lock_guard tips(tray->tooltips_mu);
  if (tray->handles->icons) (void)icon.set_picture(tray->handles->icons->for_state(state));
  (void)icon.set_tooltip(tooltip_for(tray->tooltips, state));
}

// Tooltips present in labels replace the stored ones, and absent ones keep theirs. The four menu
// texts are always set.
void tray_set_labels(const host::App& app, Tray& tray, const TrayLabels& labels) {
  {
    std::lock_guard lock(tray.tooltips_mu);
    if (labels.idle) tray.tooltips.idle = *labels.idle;
    if (labels.recording) tray.tooltips.recording = *labels.recording;
    if (labels.error) tray.tooltips.error = *labels.error;
  }
  {
    std::lock_guard lock(tray.handles_mu);
    // Without an icon the menu texts are dropped, and only the tooltips are kept for later.
    if (tray.handles && tray.handles->icon) {
      (void)tray.handles->icon->set_item_text(kTrayOpen, labels.open);
      (void)tray.handles->icon->set_item_text(kTraySave, labels.save);
      (void)tray.handles->icon->set_item_text(kTrayStop, labels.stop);
      (void)tray.handles->icon->set_item_text(kTrayQuit, labels.quit);
    }
  }
  // Re-applies the shown state so that a new tooltip takes effect at once. shown_mu stays held
  // while apply_tray_state takes handles_mu and tooltips_mu, which keeps the lock order. Nothing
  // is applied while no state has been set (kTrayNothingShown).
  std::lock_guard lock(tray.shown_mu);
  if (tray.shown != kTrayNothingShown) apply_tray_state(app, static_cast<TrayState>(tray.shown));
}

// Brings the "main" window forward. Does nothing when that window does not exist, and ignores the
// error of each step.
void show_first_window(const host::App& app) {
  auto w = app.window("main");
  if (!w) return;
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
}

// Any id other than the four built-in ones is treated as a page menu item. An empty link makes its
// item do nothing.
void on_tray_menu(const host::App& app, const std::string& id) {
  auto tray = app.state<Tray>();
  if (id == kTrayOpen) {
    show_first_window(app);
  } else if (id == kTraySave) {
    if (tray && tray->links.save_clip) tray->links.save_clip();
  } else if (id == kTrayStop) {
    if (tray && tray->links.stop_recording) tray->links.stop_recording();
  } else if (id != kTrayQuit) {
    if (tray && tray->links.page_menu_item) tray->links.page_menu_item(id);
  } else {
    quit_application(app);
  }
}

// Takes the upload cleanup path only when both transfer links are set and a transfer is open. In
// every other case the application exits with code 0 at once.
void quit_application(const host::App& app) {
  auto tray = app.state<Tray>();
  if (tray && tray->links.any_transfer_open && tray->links.any_transfer_open() &&
      tray->links.begin_upload_cleanup_quit) {
    tray->links.begin_upload_cleanup_quit();
  } else {
    app.exit(0);
  }
}

void on_tray_icon_click(const host::App& app) { show_first_window(app); }

}  // namespace zentrova::shell
