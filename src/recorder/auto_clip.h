// Automatic clips: the game side's planner hands a highlight's span to `save_auto_clip`, which
// saves it through the ring's clip save (waiting out a save under way), plays the save chime
// and announces the clip with "recorder://auto-clip-saved".
//
// Threads: runs on the blocking pool (the planner's due jobs); waits for a save under way on the
// core's `save_done` signal, holding no lock, and gives up when the task runtime shuts down.
#pragma once

#include <chrono>
#include <optional>

#include "core/result.h"
#include "gsi/records.h"
#include "host/app.h"
#include "library/clip_records.h"

namespace zentrova::recorder {

// A save answered "busy" is tried again once the save under way has ended, for as long as
// `wait_for_save`; without it, as long as a save can take: its footage wait, its join and the
// join's probe (`RecorderTuning`).
struct AutoClipTimings {
  std::optional<std::chrono::milliseconds> wait_for_save;
};

Result<library::ClipEntry> save_auto_clip(const host::App& app, const gsi::AutoClipRequest& request,
                                          AutoClipTimings timings = {});

}  // namespace zentrova::recorder
