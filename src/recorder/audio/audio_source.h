// The live sound sources of a recording: the game sound (what the default output plays) and
// the microphone. Each source is captured into its own sample queue on a thread of its own and
// served to the capture's ffmpeg over a loopback TCP connection (feed.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zentrova::recorder {

enum class AudioSourceKind : std::uint8_t { Game = 0, Microphone = 1 };

// "game" or "microphone".
const char* audio_kind_text(AudioSourceKind kind);

// One live source of the running recording.
struct AudioSource {
  std::uint32_t rate = 0;      // samples per second of the served stream
  std::uint16_t channels = 0;  // interleaved channels per frame, 1 or more
  std::uint16_t port = 0;      // loopback TCP port of the source's server
  AudioSourceKind kind = AudioSourceKind::Game;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The capture and server threads of one recording. Destroying the object sets the stop flag
// and joins them, so whoever drops a recording's sound does so outside any lock.
class AudioThreads {
 public:
  AudioThreads() = default;
  explicit AudioThreads(StopFlag stop) : stop_(std::move(stop)) {}
  AudioThreads(AudioThreads&&) noexcept = default;
  AudioThreads& operator=(AudioThreads&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      stop_ = std::move(other.stop_);
      threads_ = std::move(other.threads_);
    }
    return *this;
  }
  ~AudioThreads() { stop_and_join(); }

  void add(std::jthread thread) { threads_.push_back(std::move(thread)); }
  void stop_and_join() {
    if (stop_) stop_->store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  StopFlag stop_;
  std::vector<std::jthread> threads_;
};

// The sources of one recording, game sound first, with the stop flag they share and the
// threads that serve them. Whoever stops the capture's ffmpeg sets `*stop` once the child has
// ended; every capture and server thread of the recording then ends by itself and is joined
// when the capture is dropped.
struct AudioCapture {
  std::vector<AudioSource> sources;
  StopFlag stop;
  AudioThreads threads;
};

// How long a source's start waits for its device (5 s in the application).
struct AudioStartTimings {
  std::chrono::milliseconds device_wait{5000};
};

// Starts the wanted sources one after the other (game first). Nothing when none started; a
// source that cannot start is reported on standard error and left out. `origin` is the pacing
// origin shared by the recording's servers (feed.h).
std::optional<AudioCapture> start_audio_sources(bool game_audio, bool microphone, bool call_voices,
                                                std::chrono::steady_clock::time_point origin,
                                                AudioStartTimings timings = {});

// Starts one source, its threads kept by `capture`; nothing when it could not start (after the
// diagnostic line).
std::optional<AudioSource> start_audio_source(AudioSourceKind kind, bool call_voices,
                                              std::chrono::steady_clock::time_point origin, AudioCapture& capture,
                                              AudioStartTimings timings = {});

}  // namespace zentrova::recorder
