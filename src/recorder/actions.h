// The recorder's hotkeys and actions: the save and session shortcuts grabbed system-wide, the
// mapping of a press to its action, and the actions themselves, each on the task runtime's
// blocking pool, with a failure reported by a log line, the error chime and
// "recorder://action-failed".
//
// Threads: `apply_hotkeys` and `release_hotkeys` from any thread, never with the core's lock
// held; presses arrive on the hotkey layer's thread and only start an action there.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "host/app.h"
#include "recorder/settings.h"

namespace zentrova::recorder {

enum class HotkeyAction { Save, Session };

// "Save"/"Session" in log lines, "save"/"session" in "recorder://action-failed".
const char* action_log_name(HotkeyAction action);
const char* action_event_name(HotkeyAction action);

// Grabs one shortcut; nothing (after its log line) when the text does not parse or the key
// cannot be registered (another client holds it: "unavailable").
std::optional<int> register_hotkey(const host::App& app, const std::string& text);

// Registers the settings' two hotkeys into the recorder's hotkey slots; answers whether the
// save and the session key were registered. Callers release the old ones first.
std::pair<bool, bool> apply_hotkeys(const host::App& app, const RecorderSettings& settings);

// Unregisters the shortcuts held in the slots and empties them.
void release_hotkeys(const host::App& app);

// The action of a pressed shortcut (by its registration id), if any.
std::optional<HotkeyAction> hotkey_action(const host::App& app, int id);

// Starts the action on the blocking pool and returns at once (also the tray's save item). The
// action goes by the instant of this call: the press or the click, not the pool's start.
void spawn_recorder_action(const host::App& app, HotkeyAction action);

// The action's body, for the instant it was asked at. Answers the action's error, if it failed.
std::optional<Error> run_recorder_action(const host::App& app, HotkeyAction action,
                                         std::chrono::system_clock::time_point asked = std::chrono::system_clock::now());

}  // namespace zentrova::recorder
