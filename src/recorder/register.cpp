#include "recorder/register.h"

#include "library/clip_listing.h"
#include "platform/monitors.h"
#include "recorder/clips.h"
#include "recorder/control.h"
#include "recorder/state.h"
#include "recorder/status.h"

namespace zentrova::recorder {

void register_recorder_states(const host::App& app) {
  app.manage(std::make_shared<Recorder>());
  app.manage(std::make_shared<SettingsStore>());
  app.on_exit([app](int code) { shutdown_recorder(app, code); });
  link_recorder(app);
}

void link_recorder(const host::App& app) {
  auto recorder = app.state<Recorder>();
  if (!recorder) return;
  // The parts beside the core join here as they are built.
  (void)recorder;
}

Result<Json> command_start(const host::App& app) {
  auto recorder = app.state<Recorder>();
  auto r = app.tasks().blocking([app, recorder] { return start_capture(app, recorder); });
  if (!r) return std::move(r).take_error();
  return r->to_json();
}

Json command_stop(const host::App& app) { return recorder_stop(app, app.state<Recorder>()).to_json(); }

Json command_status(const host::App& app) { return current_status(*app.state<Recorder>()).to_json(); }

Result<Json> command_save_clip(const host::App& app) {
  auto recorder = app.state<Recorder>();
  auto r = app.tasks().blocking([app, recorder] { return save_clip(app, *recorder); });
  if (!r) return std::move(r).take_error();
  return r->to_json();
}

Json command_settings(const host::App& app) { return load_settings(app).to_json(); }

Json command_monitors(const host::App& app) {
  auto recorder = app.state<Recorder>();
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
