#include "shell/states.h"

#include <memory>

#include "gsi/links.h"
#include "gsi/records.h"

namespace zentrova::shell {

void register_states(const host::App& app) {
  // Order: Recorder, SettingsStore, Cs2, Dota2, DemoMovie, Tray, StudioExports, Transfers,
  // Proxies, WebcamPreview. Each subsystem's state joins here when the subsystem is built.
  (void)app;
  // game state integration
  app.manage(std::make_shared<gsi::Cs2>());
  app.manage(std::make_shared<gsi::Dota2>());
  app.manage(std::make_shared<gsi::GameLinks>());
}

}  // namespace zentrova::shell
