/*
 * Registers the recorder's state objects and its exit hook, points the core's links at the game
 * side and the media parts, and holds the command bodies. Each command looks up Recorder from the
 * app, hands the work to the control, clip, settings or library functions, and turns the result
 * into JSON. Errors from those functions are passed through unchanged.
 */
#include "recorder/register.h"

#include "gsi/detection.h"
#include "gsi/events_file.h"
#include "gsi/links.h"
#include "gsi/records.h"
#include "gsi/setup.h"
#include "library/clip_listing.h"
#include "platform/monitors.h"
#include "recorder/clips.h"
#include "recorder/control.h"
#include "recorder/media_links.h"
#include "recorder/state.h"
#include "recorder/status.h"

namespace zentrova::recorder {

void register_recorder_states(const host::App& app) {
  app.manage(std::make_shared<Recorder>());
  app.manage(std::make_shared<SettingsStore>());
  app.on_exit([app](int code) { shutdown_recorder(app, code); });
  // Linking comes after manage, since link_recorder returns early when it finds no Recorder state.
  link_recorder(app);
}

void link_recorder(const host::App& app) {
  auto recorder = app.state<Recorder>();
  // Without a Recorder nothing is linked, the game side's hooks and the media parts included.
  if (!recorder) return;
  RecorderLinks& links = recorder->links;
  // The game side.
  links.start_game_watchers = [](const host::App& a, const RecorderSettings& s) { gsi::start_game_watchers(a, s); };
  links.foreground_game = [] { return gsi::foreground_game(); };
  links.write_game_events = [](const host::App& a, EventsGame game, const fs::path& clip, WallTime start, WallTime end) {
    // Every game other than cs2 writes Dota 2 events.
    return game == EventsGame::cs2 ? gsi::write_game_events_for_clip<gsi::Cs2>(a, clip, start, end)
                                   : gsi::write_game_events_for_clip<gsi::Dota2>(a, clip, start, end);
  };
  if (auto game_links = app.state<gsi::GameLinks>()) {
    // Calls load_settings on each query instead of capturing a copy, so the game side reads the
    // switches as they stand at that moment.
    game_links->set_switches([app] {
      RecorderSettings s = load_settings(app);
      return gsi::GameSwitches{s.auto_clip, s.auto_clip_dota, s.sound_effects};
    });
    game_links->set_recorder_running([app] { return recorder_is_running(app); });
  }
  // Sound, webcam, sessions, hotkeys, chimes and the automatic clip sink.
  link_recorder_media(app);
}

Result<Json> command_start(const host::App& app) {
  auto recorder = app.state<Recorder>();
  // start_capture blocks for the encoder probe and the spawn, so it runs as a task on the blocking
  // pool and the command waits for it.
  auto r = app.tasks().blocking([app, recorder] { return start_capture(app, recorder); });
  if (!r) return std::move(r).take_error();
  return r->to_json();
}

Json command_stop(const host::App& app) { return recorder_stop(app, app.state<Recorder>()).to_json(); }

Json command_status(const host::App& app) { return current_status(*app.state<Recorder>()).to_json(); }

Result<Json> command_save_clip(const host::App& app, WallTime asked) {
  auto recorder = app.state<Recorder>();
  auto r = save_clip(app, *recorder, std::nullopt, asked);
  if (!r) return std::move(r).take_error();
  return r->to_json();
}

Json command_settings(const host::App& app) { return load_settings(app).to_json(); }

Json command_monitors(const host::App& app) {
  auto recorder = app.state<Recorder>();
  // An injected lister in the recorder's tuning takes the place of the platform listing; without a
  // Recorder the platform listing is used.
  auto list = recorder && recorder->tuning.list_monitors ? recorder->tuning.list_monitors() : platform::list_monitors();
  Json out = Json::array();
  for (const auto& m : list) out.push_back(m.to_json());
  return out;
}

Result<Json> command_clips() {
  auto clips = library::list_clips();
  if (!clips) return std::move(clips).take_error();
  Json out = Json::array();
  for (const auto& c : *clips) out.push_back(c.to_json());
  return out;
}

}  // namespace zentrova::recorder
