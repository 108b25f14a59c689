/*
 * Wires the application's start-up and the handlers that bring the main window forward. setup_app
 * builds the tray, listens for the deep-link event, opens the links the process was launched with,
 * hides the window for "--minimized", then runs the Startup steps kept in the app's state: some on
 * the main thread, the rest on the blocking pool through spawn_startup_work. DeepLinks keeps the
 * current link list under a mutex; handle_args replaces it and emits the deep-link event, which
 * the listener hands to on_deep_link_urls. Termination signals are routed through the GLib main
 * loop to quit_application.
 */
#include "shell/startup.h"

#include <glib-unix.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "core/log.h"
#include "recorder/settings.h"
#include "recorder/state.h"
#include "shell/startup_trace.h"
#include "shell/tray.h"
#include "shell/url_normal.h"
#include "upload/transfers.h"

namespace zentrova::shell {

// The program path is scanned too, so the flag counts at any position.
bool started_minimized(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--minimized") return true;
  }
  return false;
}

// The clock starts inside the pool thread, so queueing time is not counted. Failure to start a
// thread surfaces as std::system_error and ends the process.
void spawn_startup_work(const host::App& app, std::string name, std::function<void()> fn) {
  try {
    app.tasks().spawn_blocking([name = std::move(name), fn = std::move(fn)] {
      const auto began = std::chrono::steady_clock::now();
      fn();
      StartupTrace::report(name, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - began));
    });
  } catch (const std::system_error&) {
    log_line("zentrova", "failed to spawn thread");
    std::abort();
  }
}

std::optional<std::string> DeepLinks::link_text(const std::string& text) {
  auto url = normalise_url(text);
  // A link of our scheme with something after the scheme.
  if (!url || url->scheme != kDeepLinkScheme || url->text.size() <= url->scheme.size() + 1) return std::nullopt;
  return std::move(url->text);
}

bool DeepLinks::is_link(const std::string& text) { return link_text(text).has_value(); }

DeepLinks::DeepLinks(const std::vector<std::string>& launch_args) {
  // Starts at index 1 to skip the program path; every matching argument is kept, in launch order.
  for (std::size_t i = 1; i < launch_args.size(); ++i) {
    if (auto link = link_text(launch_args[i])) current_.push_back(std::move(*link));
  }
}

// Returns a copy taken under the lock; an empty list is reported as nothing, so callers need no
// emptiness check.
std::optional<std::vector<std::string>> DeepLinks::current() const {
  std::lock_guard lock(mu_);
  if (current_.empty()) return std::nullopt;
  return current_;
}

bool DeepLinks::handle_args(const host::App& app, const std::vector<std::string>& args) {
  // Only the program path plus exactly one link qualifies; any extra argument leaves the current
  // links unchanged and returns false.
  if (args.size() != 2) return false;
  auto link = link_text(args[1]);
  if (!link) return false;
  {
    std::lock_guard lock(mu_);
    // The whole list is replaced by the one link, and the lock is released before the emit so the
    // mutex is not held during event delivery.
    current_ = {*link};
  }
  app.emit(kDeepLinkEvent, Json::array({*link}));
  return true;
}

void show_main_window(const host::App& app) {
  auto w = app.window("main");
  // Without a main window nothing happens; the results of unminimize, show and focus are ignored.
  if (!w) return;
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
}

bool on_close_requested(const host::App& app) {
  // These conditions are checked before the transfers, so with the recorder running and uploads
  // open the window only hides and no upload clean-up begins.
  if (recorder::recorder_is_running(app) || recorder::load_settings(app).start_on_launch) {
    if (auto w = app.window("main")) (void)w->hide();
    return true;
  }
  if (upload::any_transfer_open(app)) {
    upload::begin_upload_cleanup(app, true);
    return true;
  }
  return false;
}

void on_second_instance(const host::App& app, const std::vector<std::string>& args, const std::string&) {
  // The working folder is unused; the window is brought forward even when the arguments carry no
  // link.
  if (auto s = app.state<Startup>(); s && s->deep_links) s->deep_links->handle_args(app, args);
  show_main_window(app);
}

void open_demo_link(const host::App& app, const std::string& link) {
  auto s = app.state<Startup>();
  // With no Startup state or no wired step, the link is dropped without a message.
  if (!s || !s->steps.open_demo_link) return;
  s->steps.open_demo_link(app, link);
}

void on_deep_link_urls(const host::App& app, const Json& payload) {
  if (!payload.is_array()) return;
  // Every element an absolute URL, handed on in its normalised form. The links themselves are
  // never logged: they may carry tokens.
  std::vector<std::string> links;
  // Validation is all-or-nothing and comes before the window is shown: one element that is not a
  // string or not a URL, as in ["zentrova:a", 5], drops the whole payload.
  for (const auto& v : payload) {
    if (!v.is_string()) return;
    auto url = normalise_url(v.get<std::string>());
    if (!url) return;
    links.push_back(std::move(url->text));
  }
  show_main_window(app);
  for (const auto& link : links) open_demo_link(app, link);
}

void quit_on_termination_signals(const host::App& app) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Each signal source gets its own heap copy of the App, and GLib frees that copy through the
    // destroy callback when the source is removed.
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, sig,
        [](gpointer data) -> gboolean {
          const auto* a = static_cast<const host::App*>(data);
          log_line("zentrova", "termination signal: quitting");
          quit_application(*a);
          // The source stays installed, so a repeated signal calls quit_application again.
          return G_SOURCE_CONTINUE;
        },
        new host::App(app), [](gpointer data) { delete static_cast<host::App*>(data); });
  }
}

Status setup_app(const host::App& app, const std::vector<std::string>& args) {
  const auto began = std::chrono::steady_clock::now();
  // A tray failure returns before the listener and any start-up step exist.
  if (auto st = build_tray(app); !st) return st;
  StartupTrace::report("tray", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - began));
  auto startup = app.state<Startup>();
  // The listener is registered before the launch links are opened; a refused listener ends the
  // process.
  auto listen = app.events().listen(kDeepLinkEvent, [app](const Json& payload) { on_deep_link_urls(app, payload); });
  if (!listen) {
    log_line("zentrova", "deep-link listener refused: " + listen.error());
    std::abort();
  }
  if (startup && startup->deep_links) {
    if (auto links = startup->deep_links->current()) {
      // Launch links go straight to open_demo_link rather than through the event, so the window is
      // not brought forward for them.
      for (const auto& link : *links) open_demo_link(app, link);
    }
  }
  if (started_minimized(args)) {
    if (auto w = app.window("main")) (void)w->hide();
  }
  // Without a Startup state, setup_app still succeeds once the window has been handled.
  if (!startup) return {};
  const StartupSteps& steps = startup->steps;
  if (steps.legacy_cleanup) spawn_startup_work(app, "old-version clean-up", steps.legacy_cleanup);
  // These two steps run synchronously on the main thread, before the pool steps are queued.
  if (steps.allow_studio_media) steps.allow_studio_media(app);
  if (steps.allow_proxies_dir) steps.allow_proxies_dir(app);
  const std::pair<const std::function<void(const host::App&)>*, const char*> threads[] = {
      {&steps.recover_sessions, "session recovery"},
      {&steps.restore_video_settings, "video settings restore"},
      {&steps.load_settings_and_start_watchers, "game watchers"},
      {&steps.start_recorder_at_launch, "recorder at launch"},
  };
  for (const auto& [step, name] : threads) {
    // Empty steps are skipped; the lambda captures a copy of both the App and the function, so it
    // does not depend on the Startup state living on.
    if (*step) spawn_startup_work(app, name, [app, fn = *step] { fn(app); });
  }
  return {};
}

}  // namespace zentrova::shell
