// Audio devices: the default output's mix (as a loopback capture), the default input, and
// playback on the default output. Every stream carries interleaved 32-bit float samples at
// the device's own rate and channel count; the sound server converts from and to the
// device's sample format.
//
// Threads: open/close from any thread. The data, fill and error callbacks run on the
// stream's own audio thread and must not block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace zentrova::platform {

enum class AudioEndpoint {
  OutputLoopback,  // what the default output device plays
  Input,           // the default input device (microphone)
};

// One source of the sound server as the microphone choice sees it.
struct AudioSourceEntry {
  std::string name;
  bool monitor = false;  // the mix of an output (what it plays), not an input
};

// The source the microphone records: the default source when it is a real input; when the
// default is an output's monitor (a machine without a microphone often has one as its
// default), the first real input of the list; none when there is no real input.
std::optional<std::string> choose_microphone(const std::string& default_source,
                                             const std::vector<AudioSourceEntry>& sources);

struct AudioStreamFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// The default format of an endpoint. Fails with "no output device" or "no microphone" when
// the system has none, or with the sound server's error text.
Result<AudioStreamFormat> default_format(AudioEndpoint endpoint, std::chrono::milliseconds timeout);

class AudioCaptureStream {
 public:
  // samples: interleaved floats, count a whole number of frames.
  using DataFn = std::function<void(const float* samples, std::size_t count)>;
  using ErrorFn = std::function<void(const std::string& message)>;

  // Opens and starts a capture stream; the build (connection, device look-up, stream start)
  // gives up after `timeout`.
  static Result<std::unique_ptr<AudioCaptureStream>> open(AudioEndpoint endpoint, DataFn on_data, ErrorFn on_error,
                                                          std::chrono::milliseconds timeout);
  ~AudioCaptureStream();  // stops the capture; no callback runs afterwards
  AudioCaptureStream(const AudioCaptureStream&) = delete;
  AudioCaptureStream& operator=(const AudioCaptureStream&) = delete;

  AudioStreamFormat format() const;

  struct Impl;

 private:
  explicit AudioCaptureStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class AudioPlaybackStream {
 public:
  using ErrorFn = std::function<void(const std::string& message)>;

  // Opens playback on the default output device in the given format (normally the one
  // `default_format(OutputLoopback)` answered).
  static Result<std::unique_ptr<AudioPlaybackStream>> open(AudioStreamFormat format, ErrorFn on_error,
                                                           std::chrono::milliseconds timeout);
  ~AudioPlaybackStream();  // stops playback; no callback runs afterwards
  AudioPlaybackStream(const AudioPlaybackStream&) = delete;
  AudioPlaybackStream& operator=(const AudioPlaybackStream&) = delete;

  AudioStreamFormat format() const;

  // Queues interleaved samples (a whole number of frames) and waits until they have played
  // out, at most `timeout`; a time-out is no error (the caller has waited long enough).
  Status play(const float* samples, std::size_t count, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit AudioPlaybackStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrova::platform
