// Capture of the game sound and the microphone. Per-process loopback (leaving this
// application's own sounds out of the game sound) does not exist on this platform, so the game
// sound is always the mix of the default output device.
#include <future>
#include <thread>

#include "core/log.h"
#include "platform/audio_devices.h"
#include "platform/sockets.h"
#include "recorder/audio/audio_source.h"
#include "recorder/audio/feed.h"

namespace zentrova::recorder {

namespace {

using platform::AudioCaptureStream;
using platform::AudioEndpoint;

struct StartReport {
  bool started = false;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::string reason;
};

// The capture thread's body: reports once, then keeps the device stream open until the stop
// flag is set.
void capture_audio(AudioSourceKind kind, bool call_voices, std::shared_ptr<SampleQueue> queue,
                   std::shared_ptr<std::promise<StartReport>> report, StopFlag stop) {
  if (kind == AudioSourceKind::Game && !call_voices) {
    log_line("audio", "game sound includes this app's own sound: per-process capture is not available here");
  }
  // Until the stream's format is known, a generous bound (2 s of 96 kHz stereo).
  auto limit = std::make_shared<std::atomic<std::size_t>>(384000);
  auto stream = AudioCaptureStream::open(
      kind == AudioSourceKind::Game ? AudioEndpoint::OutputLoopback : AudioEndpoint::Input,
      [queue, limit](const float* samples, std::size_t count) {
        push_samples(*queue, limit->load(std::memory_order_relaxed), samples, count);
      },
      [](const std::string& message) { log_line("audio", "stream error: " + message); },
      std::chrono::milliseconds(5000));
  if (!stream) {
    StartReport r;
    r.reason = stream.error();
    try {
      report->set_value(std::move(r));
    } catch (const std::future_error&) {
    }
    return;
  }
  auto format = (*stream)->format();
  limit->store(static_cast<std::size_t>(format.rate * 2.0) * format.channels);
  try {
    report->set_value(StartReport{true, format.rate, format.channels, {}});
  } catch (const std::future_error&) {
  }
  while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The stream closes here, with the thread.
}

}  // namespace

const char* audio_kind_text(AudioSourceKind kind) {
  return kind == AudioSourceKind::Game ? "game" : "microphone";
}

std::optional<AudioSource> start_audio_source(AudioSourceKind kind, bool call_voices,
                                              std::chrono::steady_clock::time_point origin, AudioCapture& capture,
                                              AudioStartTimings timings) {
  const StopFlag& stop = capture.stop;
  auto queue = std::make_shared<SampleQueue>();
  auto report = std::make_shared<std::promise<StartReport>>();
  auto future = report->get_future();
  std::string reason;
  try {
    capture.threads.add(std::jthread(capture_audio, kind, call_voices, queue, report, stop));
  } catch (const std::system_error& e) {
    reason = e.what();
  }
  report.reset();  // the thread holds the only sender now
  if (reason.empty()) {
    if (future.wait_for(timings.device_wait) != std::future_status::ready) {
      reason = "device did not start";
    } else {
      StartReport r;
      try {
        r = future.get();
      } catch (const std::future_error&) {
        r.reason = "device did not start";  // the thread ended without a report
      }
      if (!r.started) {
        reason = r.reason;
      } else {
        auto listen = platform::listen_loopback(platform::ListenOptions{});
        if (!listen) {
          reason = listen.error();
        } else {
          try {
            const std::uint16_t port = listen->port;
            capture.threads.add(std::jthread(serve_audio_to_ffmpeg, std::move(listen->fd), queue, r.rate, r.channels,
                                             origin, stop, FeedTimings{}));
            return AudioSource{r.rate, r.channels, port, kind};
          } catch (const std::system_error& e) {
            reason = e.what();
          }
        }
      }
    }
  }
  log_line("audio", std::string("no ") + audio_kind_text(kind) + " sound: " + reason);
  return std::nullopt;
}

std::optional<AudioCapture> start_audio_sources(bool game_audio, bool microphone, bool call_voices,
                                                std::chrono::steady_clock::time_point origin,
                                                AudioStartTimings timings) {
  AudioCapture capture;
  capture.stop = std::make_shared<std::atomic<bool>>(false);
  capture.threads = AudioThreads(capture.stop);
  if (game_audio) {
    if (auto s = start_audio_source(AudioSourceKind::Game, call_voices, origin, capture, timings)) {
      capture.sources.push_back(*s);
    }
  }
  if (microphone) {
    if (auto s = start_audio_source(AudioSourceKind::Microphone, call_voices, origin, capture, timings)) {
      capture.sources.push_back(*s);
    }
  }
  // Without a source nobody keeps the capture: a device that reported too late is stopped and
  // its thread joined here.
  if (capture.sources.empty()) return std::nullopt;
  return capture;
}

}  // namespace zentrova::recorder
