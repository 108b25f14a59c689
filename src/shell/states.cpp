#include "shell/states.h"

namespace zentrova::shell {

void register_states(const host::App& app) {
  // Order: Recorder, SettingsStore, Cs2, Dota2, DemoMovie, Tray, StudioExports, Transfers,
  // Proxies, WebcamPreview. Each subsystem's state joins here when the subsystem is built.
  (void)app;
}

}  // namespace zentrova::shell
