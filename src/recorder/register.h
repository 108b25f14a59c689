// The recorder's place in the application: its state objects, the links between the core and
// the parts built beside it, and the command bodies of the recorder and the clip library.
#pragma once

#include <chrono>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

namespace zentrova::recorder {

// Registers `Recorder` and `SettingsStore` (in this order) and the exit hook that stops the
// capture, and links the recorder (`link_recorder`). The game side's `GameLinks`, when the
// application has one, is registered before.
void register_recorder_states(const host::App& app);

// Points the recorder's links at the parts that are built beside the core (sound, webcam,
// sessions, hotkeys, chimes, the game side) and the game side's hooks at the recorder. Called
// once, while registering, before any other thread can read the links; they are read-only
// afterwards.
void link_recorder(const host::App& app);

// Command bodies.
Result<Json> command_start(const host::App& app);
Json command_stop(const host::App& app);
Json command_status(const host::App& app);
// `asked`: when the command arrived; the clip ends there.
Result<Json> command_save_clip(const host::App& app, std::chrono::system_clock::time_point asked);
Json command_settings(const host::App& app);
Json command_monitors(const host::App& app);
Result<Json> command_clips();

}  // namespace zentrova::recorder
