// Sessions: recording a whole stretch of play. While a session runs, every segment the capture
// finishes is copied out of the ring into the session's folder under "sessions"; when it ends,
// the copies are joined into one "Zentrova_Session_<name>.mp4" clip. A session folder left by
// an interrupted run is joined at the next start (`recover_sessions`).
//
// Threads: `recorder_session` from any thread (it waits for a running copy under the session
// copy lock, then takes the core's lock briefly); `copy_session_parts` on a copy of the running
// session under the session copy lock (watchdog) or on a session that the caller alone holds
// (exit hook, finish); `finish_session` and `recover_sessions` on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "host/app.h"
#include "library/clip_records.h"
#include "recorder/state.h"
#include "recorder/status.h"

namespace zentrova::recorder {

// Starts a session when none runs (answers "notRecording" without a capture), or stops the
// running one and joins it on a thread of its own. `asked` is the instant the hotkey or command
// arrived: the session begins or ends there. Answers the status after the change.
Result<RecorderStatus> recorder_session(const host::App& app, const std::shared_ptr<Recorder>& recorder,
                                        WallTime asked = std::chrono::system_clock::now());

// The folder and name of a new session started at `stamp`: "sessions/<stamp>", or
// "sessions/<stamp>_2", "_3", ... when a session of the same second exists. Creates the folder.
Result<std::pair<std::string, fs::path>> make_session_folder(const fs::path& sessions_root, const std::string& stamp);

// Copies the ring's final segments from `session.next_segment` on into its folder as
// "part_000001.ts", ... (a hard link where the file system allows, else a copy), in ring order;
// the writing run's open segment (the newest numbered from `writing_from`) is left for later.
// Segments whose pictures all precede the session's start are passed over, and with `until`
// those whose pictures all follow it. A part that cannot be made stops the copy there, to be
// tried again by the next one; its error is answered.
Status copy_session_parts(const fs::path& buffer, RecordingSession& session, std::optional<std::uint64_t> writing_from,
                          std::optional<WallTime> until = std::nullopt);

// Joins a session that ended at `ended` and announces its clip; releases the session's hold on
// the ring once its last parts are copied (a session whose copying failed copies nothing more),
// and clears "sessionSaving" at the end. A session that could not be saved (but for one with
// no footage) leaves "saveFailed" in the status's error.
void finish_session(const host::App& app, RecordingSession session, bool still_recording, WallTime ended);

// Joins the parts of a session folder into its clip and deletes the folder on success (or when
// it holds no part: "noFootage"). `start` dates the clip's end for the events sidecar.
Result<library::ClipEntry> join_session(const host::App& app, const Recorder& recorder, const fs::path& folder,
                                        const std::string& name, std::optional<WallTime> start,
                                        WatermarkState watermark);

// Joins every session folder an interrupted run left behind (start-up thread).
void recover_sessions(const host::App& app);

}  // namespace zentrova::recorder
