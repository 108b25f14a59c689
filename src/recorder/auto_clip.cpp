#include "recorder/auto_clip.h"

#include <thread>

#include "recorder/chimes.h"
#include "recorder/clips.h"
#include "recorder/state.h"

namespace zentrova::recorder {

Result<library::ClipEntry> save_auto_clip(const host::App& app, const gsi::AutoClipRequest& request,
                                          AutoClipTimings timings) {
  auto recorder = app.state<Recorder>();
  if (!recorder) return error(ErrorCode::not_recording);
  const ClipSpan span{request.title, request.start, request.end};
  for (std::size_t attempt = 1;; ++attempt) {
    auto result = save_clip(app, *recorder, span);
    if (!result && result.code() == ErrorCode::busy && attempt < timings.attempts) {
      std::this_thread::sleep_for(timings.retry);
      continue;
    }
    if (result) {
      if (load_settings(app).sound_effects) play_chime(app, Chime::Save);
      app.emit("recorder://auto-clip-saved", result->to_json());
    }
    return result;
  }
}

}  // namespace zentrova::recorder
