// Start-up wiring: the setup routine that runs once the main window exists, the handlers that
// bring the window forward (a second launch, a deep link), the deep-link facility and the
// launch argument "--minimized".
//
// Threads: setup_app, on_second_instance and show_main_window on the main thread;
// on_deep_link_urls on the thread that emits the event. The start-up work that setup_app starts
// runs on the task runtime's blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

namespace zentrova::shell {

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";
inline constexpr const char* kDeepLinkScheme = "zentrova";

// True when one argument (the program path included) is exactly "--minimized".
bool started_minimized(const std::vector<std::string>& args);

// The deep-link facility: keeps the current link and turns a second launch's arguments into
// "deep-link://new-url".
// Links are kept and emitted in their normalised form (url_normal.h).
class DeepLinks {
 public:
  // The links the process was started with: arguments that are URLs of the scheme "zentrova".
  explicit DeepLinks(const std::vector<std::string>& launch_args);
  std::optional<std::vector<std::string>> current() const;
  // A list whose only element after the program path is a "zentrova" link becomes the current
  // link and is emitted; answers whether it was.
  bool handle_args(const host::App& app, const std::vector<std::string>& args);

  // The normalised link when the text is a URL of the scheme "zentrova" with something after
  // the scheme; nothing otherwise.
  static std::optional<std::string> link_text(const std::string& text);
  static bool is_link(const std::string& text);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> current_;
};

// The start-up steps of other subsystems, each wired when its subsystem provides it; an empty
// step is left out.
struct StartupSteps {
  std::function<void(const host::App&)> recover_sessions;
  std::function<void(const host::App&)> restore_video_settings;
  std::function<void(const host::App&)> load_settings_and_start_watchers;
  std::function<void(const host::App&)> start_recorder_at_launch;
  std::function<void(const host::App&)> allow_studio_media;
  std::function<void(const host::App&)> allow_proxies_dir;
  std::function<void(const host::App&, const std::string& link)> open_demo_link;  // parse + hand over
  std::function<void()> legacy_cleanup;
};

void show_main_window(const host::App& app);
// The close request of the main window; true when the window stays. It hides instead of closing
// while the recorder records or when the user records from launch; with uploads open it stays
// and the upload clean-up begins (the process ends when the page answers or the watchdog fires).
bool on_close_requested(const host::App& app);
void on_second_instance(const host::App& app, const std::vector<std::string>& args, const std::string& working_folder);
// The payload must be an array of absolute URLs (else nothing happens); each goes to
// open_demo_link in its normalised form.
void on_deep_link_urls(const host::App& app, const Json& payload);
void open_demo_link(const host::App& app, const std::string& link);

// SIGTERM and SIGINT (a desktop logout, "systemctl --user stop", kill, Ctrl+C) run
// quit_application on the main loop instead of ending the process at once, so the exit handlers
// (the recorder's among them) run. Main thread, once.
void quit_on_termination_signals(const host::App& app);

// The setup routine. `args` are the process arguments.
Status setup_app(const host::App& app, const std::vector<std::string>& args);

// What setup_app and the handlers use, kept in the application's state registry.
struct Startup {
  std::shared_ptr<DeepLinks> deep_links;
  StartupSteps steps;
};

// Runs start-up work on the task runtime's blocking pool (its threads are owned and joined by
// the runtime); with the start-up trace on, the work's duration is written under `name`. A
// thread that cannot be created ends the process with "failed to spawn thread".
void spawn_startup_work(const host::App& app, std::string name, std::function<void()> fn);

}  // namespace zentrova::shell
