// The tray: the icon in the notification area with its menu (open, save a clip, stop
// recording, quit), following the recorder's state with a coloured badge, a tooltip per
// state and the save and stop items enabled only while recording.
//
// Threads: `set_tray_state` from any thread (it never waits for the main thread);
// `build_tray`, `apply_tray_state`, `tray_set_labels`, the menu and click handlers on the
// main thread. Lock order inside Tray: shown, then handles, then tooltips.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "shell/command_call.h"

namespace zentrova::shell {

enum class TrayState : std::uint8_t { idle = 0, recording = 1, error = 2 };
inline constexpr std::uint8_t kTrayNothingShown = 255;

// 8-bit RGBA pixels, rows top to bottom.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Picture&) const = default;
};

struct TrayIcons {
  Picture idle;
  Picture recording;
  Picture error;
  const Picture& for_state(TrayState s) const;
};

// Colour as one number: lowest byte red, then green, then blue.
inline constexpr std::uint32_t rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return std::uint32_t(r) | (std::uint32_t(g) << 8) | (std::uint32_t(b) << 16);
}
inline constexpr std::uint32_t kRecordingBadge = rgb(222, 26, 42);
inline constexpr std::uint32_t kErrorBadge = rgb(245, 165, 36);

Picture draw_status_badge(const Picture& picture, std::uint32_t colour);
TrayIcons build_tray_icons(const Picture& picture);
// Decodes a PNG into RGBA; nothing when it is not a picture.
std::optional<Picture> decode_png(const std::string& bytes);

// The menu item ids.
inline constexpr const char* kTrayOpen = "tray-open";
inline constexpr const char* kTraySave = "tray-save";
inline constexpr const char* kTrayStop = "tray-stop";
inline constexpr const char* kTrayQuit = "tray-quit";

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  std::optional<bool> checked;          // a check item: its state
  std::vector<TrayMenuItem> children;  // a submenu: its items
};

// What the tray needs of the platform's notification-area icon. Errors are returned; the tray
// logic ignores them where the user's convenience is all that is at stake.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Status set_item_text(const std::string& id, const std::string& text) = 0;
  virtual Status set_item_enabled(const std::string& id, bool enabled) = 0;
  virtual Status set_picture(const Picture& picture) = 0;
  virtual Status set_tooltip(const std::string& text) = 0;
  // The page's tray requests; an icon that cannot do them says so.
  virtual Status set_menu(std::vector<TrayMenuItem> menu);
  virtual Status set_title(const std::string& title);
  virtual Status set_visible(bool visible);
  // True: the host opens the menu on the primary click too (no activation).
  virtual Status set_menu_on_left_click(bool on);
};

struct TrayIconSpec {
  std::string id = "main";
  std::string title = "Zentrova";
  std::string tooltip = "Zentrova";
  std::vector<TrayMenuItem> menu;
  std::optional<Picture> picture;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void()> on_left_click;  // the left button's release
};

using TrayIconFactory = std::function<Result<std::shared_ptr<TrayIcon>>(TrayIconSpec)>;

// What the tray calls in the recorder and the upload transfers; each is left empty until its
// subsystem provides it.
struct TrayLinks {
  std::function<void()> save_clip;         // the recorder's save action, on a thread of its own
  std::function<void()> stop_recording;    // the recorder's stop
  std::function<bool()> any_transfer_open;
  std::function<void()> begin_upload_cleanup_quit;
  // Items of a menu the page set on the tray (ids the tray's own menu does not have).
  std::function<void(const std::string& item_id)> page_menu_item;
};

struct TrayTooltips {
  std::string idle = "Zentrova";
  std::string recording = "Zentrova: recording";
  std::string error = "Zentrova: recording stopped. Open the app to see why.";
};

struct TrayHandles {
  std::shared_ptr<TrayIcon> icon;
  std::optional<TrayIcons> icons;
};

class Tray {
 public:
  std::mutex tooltips_mu;
  TrayTooltips tooltips;
  std::mutex handles_mu;
  std::optional<TrayHandles> handles;
  std::mutex shown_mu;
  std::uint8_t shown = kTrayNothingShown;

  // Set before build_tray; read on the main thread.
  TrayLinks links;
  TrayIconFactory factory;
  std::optional<Picture> app_icon;
};

std::shared_ptr<Tray> tray_new();

// The argument of "tray_set_labels".
struct TrayLabels {
  std::string open, save, stop, quit;
  std::optional<std::string> idle, recording, error;
  static Result<TrayLabels> from_json(const Json& j);
};

// The application's own tray menu (open, save, stop, quit).
std::vector<TrayMenuItem> default_tray_menu();
Status build_tray(const host::App& app);
void set_tray_state(const host::App& app, TrayState state);
void apply_tray_state(const host::App& app, TrayState state);
void tray_set_labels(const host::App& app, Tray& tray, const TrayLabels& labels);
void on_tray_menu(const host::App& app, const std::string& id);
// The application's orderly exit (the menu item "tray-quit", and the termination signals): the
// open uploads are wound up first when there are any, otherwise the application exits with 0.
void quit_application(const host::App& app);
void on_tray_icon_click(const host::App& app);
void show_first_window(const host::App& app);

}  // namespace zentrova::shell
