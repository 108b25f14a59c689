/*
 * Saves an automatic clip's span and retries while another save holds the ring. Each busy answer
 * waits on save_done until saving clears, the deadline passes or the runtime stops, and then tries
 * again. A success plays the save chime when sound effects are on and emits the clip's JSON.
 */
#include "recorder/auto_clip.h"

#include <chrono>
#include <mutex>

#include "recorder/chimes.h"
#include "recorder/clips.h"
#include "recorder/state.h"

namespace zentrova::recorder {

Result<library::ClipEntry> save_auto_clip(const host::App& app, const gsi::AutoClipRequest& request,
                                          AutoClipTimings timings) {
  auto recorder = app.state<Recorder>();
  if (!recorder) return error(ErrorCode::not_recording);
  const ClipSpan span{request.title, request.start, request.end};
  const RecorderTuning& tuning = recorder->tuning;
  const auto deadline =
      std::chrono::steady_clock::now() +
      timings.wait_for_save.value_or(tuning.footage_wait + tuning.join_timeout + tuning.probe_timeout);
  SharedCore& shared = *recorder->core;
  for (;;) {
    auto result = save_clip(app, *recorder, span);
    if (!result && result.code() == ErrorCode::busy) {
      std::unique_lock lock(shared.mu);
      if (shared.save_done.wait_until(lock, app.tasks().stop_token(), deadline,
                                      [&shared] { return !shared.core.saving; })) {
        continue;
      }
      // On a timeout or a shutdown the busy result itself goes back to the caller.
      return result;
    }
    if (result) {
      if (load_settings(app).sound_effects) play_chime(app, Chime::Save);
      app.emit("recorder://auto-clip-saved", result->to_json());
    }
    return result;
  }
}

}  // namespace zentrova::recorder
