// The studio's small shared state `StudioMedia`: one import at a time (two copies never share
// a temporary file), a bound on the audio extractions that run at once, and the outside hooks
// (the file dialog) that tests replace.
//
// Threads: any; the import lock is held for a whole import's copies, the extraction count
// only for its own updates.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "host/app.h"
#include "platform/file_dialogs.h"

namespace zentrova::studio {

struct StudioMediaTuning {
  // An extraction's ffmpeg is killed after this and the command fails with "timedOut".
  std::chrono::milliseconds audio_timeout{120000};
  // Extractions beyond this many wait for one to end.
  std::size_t max_audio_runs = 4;
  // The open-file dialog; by default the platform's dialog on the main loop (a blocking-pool
  // thread waits for it).
  std::function<Result<std::vector<std::string>>(const host::App&, const platform::FileDialogOptions&)> pick_files;
};

class StudioMedia {
 public:
  explicit StudioMedia(StudioMediaTuning tuning = {});
  const StudioMediaTuning& tuning() const { return tuning_; }

  // One running extraction; the place is given back when it ends.
  class AudioRun {
   public:
    explicit AudioRun(StudioMedia& owner) : owner_(&owner) {}
    ~AudioRun();
    AudioRun(const AudioRun&) = delete;
    AudioRun& operator=(const AudioRun&) = delete;

   private:
    StudioMedia* owner_;
  };
  // Waits for a free place.
  AudioRun begin_audio_run();

  // Held for the copies of one import.
  std::mutex import_mu;

 private:
  StudioMediaTuning tuning_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t running_ = 0;
};

}  // namespace zentrova::studio
