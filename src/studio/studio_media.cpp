/*
 * Sets up the studio media state's tuning and bounds how many audio runs go on at once, each held
 * by an `AudioRun` whose destructor frees its place.
 */
#include "studio/studio_media.h"

#include <algorithm>

namespace zentrova::studio {

StudioMedia::StudioMedia(StudioMediaTuning tuning) : tuning_(std::move(tuning)) {
  // Raised to at least 1, since with 0 the wait in begin_audio_run would never end.
  tuning_.max_audio_runs = std::max<std::size_t>(tuning_.max_audio_runs, 1);
  if (!tuning_.pick_files) {
    tuning_.pick_files = [](const host::App& app,
                            const platform::FileDialogOptions& options) -> Result<std::vector<std::string>> {
      auto loop = app.main_loop();
      if (!loop) return error("no window to open the file dialog on");
      return platform::pick_blocking(*loop, options);
    };
  }
}

StudioMedia::AudioRun StudioMedia::begin_audio_run() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return running_ < tuning_.max_audio_runs; });
  ++running_;
  return AudioRun(*this);
}

StudioMedia::AudioRun::~AudioRun() {
  {
    std::lock_guard lock(owner_->mu_);
    --owner_->running_;
  }
  owner_->freed_.notify_one();
}

}  // namespace zentrova::studio
