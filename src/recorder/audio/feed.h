// The audio feed to the capture's ffmpeg: one server thread per live source sends its samples
// as an endless 32-bit float WAV stream over a loopback TCP connection, paced by the clock so
// that the number of frames on the wire follows the time elapsed since the recording's origin.
// Also the ffmpeg command-line pieces that read those streams and mix them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "recorder/audio/audio_source.h"
#include "recorder/audio/sample_queue.h"

namespace zentrova::recorder {

// The 44-byte header of the endless WAV stream (lengths all bits set).
std::array<std::uint8_t, 44> wav_stream_header(std::uint32_t rate, std::uint16_t channels);

// One planning step of the pacing loop, with the queue locked inside: given the frames the
// clock expects (`expected`) and the frames already sent, fills `out` with the samples to send
// now (silence first when the feed lags, the queued samples after it; the oldest queued frames
// are dropped when the feed runs ahead). The queue is empty afterwards.
void plan_feed_block(SampleQueue& queue, std::uint32_t rate, std::uint16_t channels, std::uint64_t expected,
                     std::uint64_t sent, std::vector<float>& out);

// Frames the clock expects after `elapsed` at `rate` (truncated, saturating).
std::uint64_t expected_frames(std::chrono::nanoseconds elapsed, std::uint32_t rate);

struct FeedTimings {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds accept_poll{20};
  std::chrono::milliseconds idle_sleep{2};
};

// The server thread's body: `listener` is a loopback socket (platform::listen_loopback).
// Serves exactly one connection; ends on the stop flag, a socket failure, or after writing
// "audio: ffmpeg never connected" when nobody connects in time.
void serve_audio_to_ffmpeg(platform::UniqueFd listener, std::shared_ptr<SampleQueue> queue, std::uint32_t rate,
                           std::uint16_t channels, std::chrono::steady_clock::time_point origin, StopFlag stop,
                           FeedTimings timings = {});

// Appends "-f wav -max_size <5 ms in bytes> -i tcp://127.0.0.1:<port>" for each source.
void audio_input_args(const std::vector<AudioSource>& sources, std::vector<std::string>& args);

// The "-filter_complex" text that resamples every source to 48 kHz stereo and mixes them into
// "[a]". `first_input` is the ffmpeg input index of the first source.
std::string audio_filter_graph(const std::vector<AudioSource>& sources, std::size_t first_input);

}  // namespace zentrova::recorder
