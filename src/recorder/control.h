// Starting and stopping the capture, the start-up and exit hooks, the settings save, and the
// capture watchdog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/result.h"
#include "host/app.h"
#include "recorder/capture.h"
#include "recorder/settings.h"
#include "recorder/state.h"
#include "recorder/status.h"

namespace zentrova::recorder {

// Bytes available in the buffer folder and the clips root, the smaller of the two; nothing when
// neither can be measured (the recorder's injected probe when it has one).
std::optional<std::uint64_t> free_disk_bytes(const Recorder& recorder);

// Starts the capture. A start while one runs, or while another start is under way, answers the
// running capture's status and starts nothing. Blocks for the probe and the spawn; status
// requests are answered meanwhile.
Result<RecorderStatus> start_capture(const host::App& app, const std::shared_ptr<Recorder>& recorder);

// Stops the capture; never fails.
RecorderStatus recorder_stop(const host::App& app, const std::shared_ptr<Recorder>& recorder);

// The start-up thread's body: starts capturing when "startOnLaunch" is set, registers the hotkeys.
void start_at_launch(const host::App& app);

// Re-registers the hotkeys from the current settings unless a capture runs.
void reapply_hotkeys_if_idle(const host::App& app);

// The exit hook: stops ffmpeg (so its last segment is closed) and copies a running session's
// segments into its folder for the recovery at the next start. Publishes nothing.
void shutdown_recorder(const host::App& app, int exit_code);

// "recorder_set_settings": sanitises, keeps the running capture's webcam settings, writes the
// file, replaces the cache, restarts the game watchers and re-registers idle hotkeys.
Result<RecorderSettings> recorder_set_settings(const host::App& app, SettingsStore& store, RecorderSettings settings);

// Copies the running session's new segments (if a session runs) outside the data lock. A session
// whose parts could not be made for `RecorderTuning::session_copy_tries` copies in a row is
// ended: its hold on the ring goes, the status's error says "saveFailed", and what it copied is
// joined on the blocking pool.
void copy_running_session(const host::App& app, const std::shared_ptr<Recorder>& recorder,
                          const std::filesystem::path& buffer);

// The capture watchdog: one task on the blocking pool per capture start, ticking every
// `tuning.tick` until its capture ends or the task runtime shuts down.
void watch_capture(host::App app, std::shared_ptr<Recorder> recorder, std::uint64_t generation, CaptureConfig config,
                   std::filesystem::path buffer);

}  // namespace zentrova::recorder
