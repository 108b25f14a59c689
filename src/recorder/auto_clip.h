// Automatic clips: the game side's planner hands a highlight's span to `save_auto_clip`, which
// saves it through the ring's clip save (waiting out a save under way), plays the save chime
// and announces the clip with "recorder://auto-clip-saved".
//
// Threads: runs on the planner's short-lived thread; sleeps between attempts holding no lock.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/result.h"
#include "gsi/records.h"
#include "host/app.h"
#include "library/clip_records.h"

namespace zentrova::recorder {

// A save answered "busy" is tried again, up to `attempts` calls in all, `retry` apart.
struct AutoClipTimings {
  std::size_t attempts = 15;
  std::chrono::milliseconds retry{1000};
};

Result<library::ClipEntry> save_auto_clip(const host::App& app, const gsi::AutoClipRequest& request,
                                          AutoClipTimings timings = {});

}  // namespace zentrova::recorder
