/*
 * Connects the recorder's save and session shortcuts to the global hotkey layer and runs what a
 * press asks for. apply_hotkeys registers both shortcut texts and stores their ids in one
 * process-wide HotkeyService, which hotkey_action consults to map a press back to an action;
 * release_hotkeys unregisters them. A press goes through spawn_recorder_action to the blocking
 * task pool, where run_recorder_action saves a clip or runs the session action and reports
 * failures in the log and, except for busy, with an error chime and an app event.
 */
#include "recorder/actions.h"

#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/hotkeys.h"
#include "recorder/chimes.h"
#include "recorder/clips.h"
#include "recorder/sessions.h"
#include "recorder/shortcut.h"
#include "recorder/state.h"

namespace zentrova::recorder {

namespace {

// The process's connection to the global hotkey layer (one X connection per process), opened
// on first use, with the registration ids of the two recorder keys.
struct HotkeyService {
  // Guards every field below; the hotkey callback takes it only briefly.
  std::mutex mu;
  std::unique_ptr<platform::GlobalHotkeys> hotkeys;
  // Replaced by each registration, so presses go to the latest application.
  std::optional<host::App> app;  // the application the presses go to
  // -1 means no key is registered; hotkey_action never matches it.
  int save_id = -1;
  int session_id = -1;
};

HotkeyService& service() {
  // A function-local static is built on first call, with thread-safe initialisation.
  static HotkeyService s;
  return s;
}

void on_hotkey(int id, platform::GlobalHotkeys::Edge edge) {
  // Releases are ignored, so a held key acts once.
  if (edge != platform::GlobalHotkeys::Edge::pressed) return;
  std::optional<host::App> app;
  {
    std::lock_guard lock(service().mu);
    // The app is copied under the lock and used after it, because hotkey_action takes the same
    // non-recursive mutex.
    app = service().app;
  }
  if (!app) return;
  if (auto action = hotkey_action(*app, id)) spawn_recorder_action(*app, *action);
}

// The hotkey layer, opened when needed (the caller holds the service's lock).
Result<platform::GlobalHotkeys*> hotkey_layer(HotkeyService& s) {
  if (!s.hotkeys) {
    // The layer is kept once opened; a failure leaves hotkeys null, so the next registration tries
    // again.
    auto opened = platform::GlobalHotkeys::open(&on_hotkey);
    if (!opened) return std::move(opened).take_error();
    s.hotkeys = std::move(opened).value();
  }
  return s.hotkeys.get();
}

}  // namespace

const char* action_log_name(HotkeyAction action) { return action == HotkeyAction::Save ? "Save" : "Session"; }
const char* action_event_name(HotkeyAction action) { return action == HotkeyAction::Save ? "save" : "session"; }

std::optional<int> register_hotkey(const host::App& app, const std::string& text) {
  // A text that does not parse is logged and never reaches the hotkey layer.
  auto parsed = platform::parse_shortcut(text);
  if (!parsed) {
    log_line("recorder", "bad hotkey " + text + ": " + parsed.error());
    return std::nullopt;
  }
  HotkeyService& s = service();
  std::lock_guard lock(s.mu);
  s.app = app;
  auto layer = hotkey_layer(s);
  if (!layer) {
    log_line("recorder", "could not register " + text + ": " + layer.error());
    return std::nullopt;
  }
  auto id = (*layer)->register_shortcut(*parsed);
  if (!id) {
    log_line("recorder", "could not register " + text + ": " + id.error());
    return std::nullopt;
  }
  return *id;
}

std::pair<bool, bool> apply_hotkeys(const host::App& app, const RecorderSettings& settings) {
  // A failed registration becomes -1 below, so no press maps to it.
  std::optional<int> save = register_hotkey(app, settings.save_hotkey);
  std::optional<int> session = register_hotkey(app, settings.session_hotkey);
  {
    std::lock_guard lock(service().mu);
    service().save_id = save.value_or(-1);
    service().session_id = session.value_or(-1);
  }
  // Recorder state keeps only the shortcuts that actually registered.
  if (auto recorder = app.state<Recorder>()) {
    std::lock_guard lock(recorder->hotkeys.mu);
    recorder->hotkeys.save.reset();
    recorder->hotkeys.session.reset();
    if (save) {
      if (auto sc = parse_shortcut(settings.save_hotkey)) recorder->hotkeys.save = *sc;
    }
    if (session) {
      if (auto sc = parse_shortcut(settings.session_hotkey)) recorder->hotkeys.session = *sc;
    }
  }
  // The pair is (save registered, session registered).
  return {save.has_value(), session.has_value()};
}

void release_hotkeys(const host::App& app) {
  if (auto recorder = app.state<Recorder>()) {
    std::lock_guard lock(recorder->hotkeys.mu);
    recorder->hotkeys.save.reset();
    recorder->hotkeys.session.reset();
  }
  HotkeyService& s = service();
  std::lock_guard lock(s.mu);
  // Ids are cleared before unregistering, so hotkey_action stops matching them first.
  int ids[] = {s.save_id, s.session_id};
  s.save_id = -1;
  s.session_id = -1;
  // No layer was ever opened, so nothing is registered.
  if (!s.hotkeys) return;
  for (int id : ids) {
    if (id >= 0) (void)s.hotkeys->unregister(id);
  }
}

std::optional<HotkeyAction> hotkey_action(const host::App&, int id) {
  HotkeyService& s = service();
  std::lock_guard lock(s.mu);
  // The check keeps -1 from matching when both ids are unset.
  if (id < 0) return std::nullopt;
  if (id == s.save_id) return HotkeyAction::Save;
  if (id == s.session_id) return HotkeyAction::Session;
  return std::nullopt;
}

std::optional<Error> run_recorder_action(const host::App& app, HotkeyAction action,
                                         std::chrono::system_clock::time_point asked) {
  auto recorder = app.state<Recorder>();
  std::optional<Error> failure;
  if (!recorder) {
    // Without recorder state either action fails with not_recording.
    failure = error(ErrorCode::not_recording);
  } else if (action == HotkeyAction::Save) {
    auto r = save_clip(app, *recorder, std::nullopt, asked);
    if (!r) failure = std::move(r).take_error();
  } else {
    auto r = recorder_session(app, recorder, asked);
    if (!r) failure = std::move(r).take_error();
  }
  if (!failure) return std::nullopt;
  log_line("recorder", std::string(action_log_name(action)) + " hotkey failed: " + failure->text);
  // A busy failure goes back to the caller without chime or event.
  if (failure->code == ErrorCode::busy) return failure;
  if (load_settings(app).sound_effects) play_chime(app, Chime::Error);
  Json payload = Json::object();
  payload["action"] = action_event_name(action);
  payload["code"] = failure->text;
  app.emit("recorder://action-failed", payload);
  return failure;
}

void spawn_recorder_action(const host::App& app, HotkeyAction action) {
  // The time is taken at the press, so the action uses when it was asked, not when the pool runs
  // it.
  const auto asked = std::chrono::system_clock::now();
  // The result is dropped: run_recorder_action has already logged and reported any failure.
  app.tasks().spawn_blocking([app, action, asked] { (void)run_recorder_action(app, action, asked); });
}

}  // namespace zentrova::recorder
