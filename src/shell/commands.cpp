// The application's command table: every command the page can invoke, with how it runs and
// where its body lives. A command joins this table when its body is built.
#include <array>

#include "gsi/setup.h"
#include "recorder/control.h"
#include "recorder/register.h"
#include "recorder/settings.h"
#include "recorder/sessions.h"
#include "recorder/webcam/preview.h"
#include "shell/dispatcher.h"
#include "shell/launch_at_login.h"
#include "shell/oauth.h"
#include "shell/session_token.h"
#include "shell/tray.h"

namespace zentrova::shell {

namespace {

// ---- application shell --------------------------------------------------------------------

host::Answer open_screen_settings(CommandCall&) { return host::Answer::fail_text("unsupported"); }

host::Answer oauth_listen_cmd(CommandCall& c) {
  auto page = c.arg<Page>("page");
  auto port = oauth_listen(c.app(), std::move(page));
  if (!port) return host::Answer::fail_text(port.error());
  return host::Answer::ok(*port);
}

host::Answer session_token_get_cmd(CommandCall&) {
  auto token = session_token_get();
  if (!token) return host::Answer::fail_text(token.error());
  return host::Answer::ok(*token ? Json(**token) : Json(nullptr));
}

host::Answer session_token_set_cmd(CommandCall& c) {
  // `token` is optional: absent and null both delete the stored token.
  return answer(session_token_set(c.opt<std::string>("token")));
}

host::Answer autostart_enabled_cmd(CommandCall&) {
  auto on = app_autostart().is_enabled();
  if (!on) return host::Answer::fail_text(on.error());
  return host::Answer::ok(*on);
}

host::Answer autostart_set_cmd(CommandCall& c) {
  auto on = autostart_set(c.arg<bool>("enabled"));
  if (!on) return host::Answer::fail_text(on.error());
  return host::Answer::ok(*on);
}

host::Answer tray_set_labels_cmd(CommandCall& c) {
  auto tray = c.state<Tray>("tray");
  auto labels = c.arg<TrayLabels>("labels");
  tray_set_labels(c.app(), *tray, labels);
  return host::Answer::ok(nullptr);
}

// ---- game state integration ---------------------------------------------------------------

host::Answer cs2_status(CommandCall& c) { return host::Answer::ok(Json(gsi::cs2_status(c.app()))); }
host::Answer dota2_status(CommandCall& c) { return host::Answer::ok(Json(gsi::dota2_status(c.app()))); }

// ---- recorder -----------------------------------------------------------------------------

host::Answer recorder_start(CommandCall& c) {
  c.state<recorder::Recorder>("recorder");
  return answer(recorder::command_start(c.app()));
}
host::Answer recorder_stop(CommandCall& c) {
  c.state<recorder::Recorder>("recorder");
  return host::Answer::ok(recorder::command_stop(c.app()));
}
host::Answer recorder_status(CommandCall& c) {
  c.state<recorder::Recorder>("recorder");
  return host::Answer::ok(recorder::command_status(c.app()));
}
host::Answer recorder_save_clip(CommandCall& c) {
  c.state<recorder::Recorder>("recorder");
  return answer(recorder::command_save_clip(c.app()));
}
host::Answer recorder_settings(CommandCall& c) { return host::Answer::ok(recorder::command_settings(c.app())); }
host::Answer recorder_set_settings(CommandCall& c) {
  auto store = c.state<recorder::SettingsStore>("store");
  auto settings = c.arg<recorder::RecorderSettings>("settings");
  auto stored = recorder::recorder_set_settings(c.app(), *store, std::move(settings));
  if (!stored) return host::Answer::fail_text(stored.error());
  return host::Answer::ok(stored->to_json());
}
host::Answer recorder_monitors(CommandCall& c) { return host::Answer::ok(recorder::command_monitors(c.app())); }
host::Answer recorder_session(CommandCall& c) {
  auto rec = c.state<recorder::Recorder>("recorder");
  auto status = recorder::recorder_session(c.app(), rec);
  if (!status) return host::Answer::fail_text(status.error());
  return host::Answer::ok(status->to_json());
}
host::Answer recorder_webcams(CommandCall& c) { return host::Answer::ok(recorder::webcams_command(c.app())); }
host::Answer recorder_webcam_preview(CommandCall& c) {
  c.state<recorder::WebcamPreview>("preview");
  auto on = c.arg<bool>("on");
  return answer(recorder::webcam_preview_command(c.app(), on));
}

// ---- clip library -------------------------------------------------------------------------

host::Answer recorder_clips(CommandCall&) { return answer(recorder::command_clips()); }

constexpr Command kCommands[] = {
    // application shell
    {"recorder_open_screen_settings", Runs::sync, open_screen_settings},
    {"oauth_listen", Runs::sync, oauth_listen_cmd},
    {"session_token_get", Runs::blocking, session_token_get_cmd},
    {"session_token_set", Runs::blocking, session_token_set_cmd},
    {"autostart_enabled", Runs::blocking, autostart_enabled_cmd},
    {"autostart_set", Runs::blocking, autostart_set_cmd},
    {"tray_set_labels", Runs::sync, tray_set_labels_cmd},
    // game state integration
    {"recorder_cs2_status", Runs::sync, cs2_status},
    {"recorder_dota2_status", Runs::sync, dota2_status},
    // recorder
    {"recorder_start", Runs::async, recorder_start},
    {"recorder_stop", Runs::blocking, recorder_stop},
    {"recorder_status", Runs::sync, recorder_status},
    {"recorder_save_clip", Runs::async, recorder_save_clip},
    {"recorder_settings", Runs::blocking, recorder_settings},
    {"recorder_set_settings", Runs::blocking, recorder_set_settings},
    {"recorder_monitors", Runs::blocking, recorder_monitors},
    {"recorder_session", Runs::blocking, recorder_session},
    {"recorder_webcams", Runs::async, recorder_webcams},
    {"recorder_webcam_preview", Runs::async, recorder_webcam_preview},
    // clip library
    {"recorder_clips", Runs::blocking, recorder_clips},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace zentrova::shell
