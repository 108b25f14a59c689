// Connects the sound, webcam, session, hotkey and chime parts to the recorder core's links and
// the automatic clip save and the ace chime to the game side's links.
#pragma once

#include "host/app.h"

namespace zentrova::recorder {

// Call once the `Recorder` (and, for the game side, `GameLinks`) state is registered; safe to
// call again. Does nothing for a state that is not registered.
void link_recorder_media(const host::App& app);

}  // namespace zentrova::recorder
