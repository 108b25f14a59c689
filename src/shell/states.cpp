#include "shell/states.h"

#include <memory>

#include "demos/register.h"
#include "gsi/links.h"
#include "gsi/records.h"
#include "movie/movie_state.h"
#include "recorder/register.h"
#include "recorder/webcam/preview.h"
#include "shell/tray.h"
#include "studio/register.h"
#include "upload/transfers.h"

namespace zentrova::shell {

void register_states(const host::App& app) {
  // Order: Recorder, SettingsStore, Cs2, Dota2, DemoMovie, Tray, StudioExports, Transfers,
  // Proxies, WebcamPreview. Each subsystem's state joins here when the subsystem is built.
  // recorder
  recorder::register_recorder_states(app);
  // game state integration
  app.manage(std::make_shared<gsi::Cs2>());
  app.manage(std::make_shared<gsi::Dota2>());
  app.manage(std::make_shared<gsi::GameLinks>());
  // demo library
  demos::register_demo_states(app);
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

}  // namespace zentrova::shell
