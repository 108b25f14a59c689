#include "shell/states.h"

#include <memory>

#include "demos/register.h"
#include "gsi/links.h"
#include "gsi/records.h"
#include "movie/host_register.h"
#include "movie/movie_state.h"
#include "recorder/actions.h"
#include "recorder/control.h"
#include "recorder/register.h"
#include "recorder/state.h"
#include "recorder/webcam/preview.h"
#include "shell/tray.h"
#include "studio/register.h"
#include "upload/transfers.h"

namespace zentrova::shell {

void register_states(const host::App& app) {
  // Order: GameLinks, Recorder, SettingsStore, Cs2, Dota2, DemoMovie, Tray, StudioExports,
  // Transfers, Proxies, WebcamPreview. Each subsystem's state joins here when the subsystem is
  // built. The game side's links come first: the recorder fills them in once, as it registers,
  // on this (the main) thread, and nobody writes them afterwards.
  app.manage(std::make_shared<gsi::GameLinks>());
  // recorder
  recorder::register_recorder_states(app);
  // game state integration
  app.manage(std::make_shared<gsi::Cs2>());
  app.manage(std::make_shared<gsi::Dota2>());
  // demo library
  demos::register_demo_states(app);
  // movie maker: the games it started end with the application
  movie::register_movie_host(app);
  // movie maker
  movie::register_movie_states(app);
  // application shell
  app.manage(tray_new());
  // studio media: StudioExports, Proxies (and the studio's own StudioMedia)
  studio::register_studio_states(app);
  // cloud upload
  upload::register_upload_states(app);
  // recorder: the webcam preview (last in the order)
  app.manage(std::make_shared<recorder::WebcamPreview>());
}

void link_tray_and_recorder(const host::App& app) {
  if (auto tray = app.state<Tray>()) {
    tray->links.save_clip = [app] { recorder::spawn_recorder_action(app, recorder::HotkeyAction::Save); };
    tray->links.stop_recording = [app] {
      app.tasks().spawn_blocking([app] {
        if (auto r = app.state<recorder::Recorder>()) (void)recorder::recorder_stop(app, r);
      });
    };
  }
  if (auto rec = app.state<recorder::Recorder>()) {
    rec->links.set_tray_state = [](const host::App& a, int s) { set_tray_state(a, static_cast<TrayState>(s)); };
  }
}

}  // namespace zentrova::shell
