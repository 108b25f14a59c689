/*
 * Builds the recorder status from the core and sends it out. `build_status` copies `RecorderCore`
 * fields into a `RecorderStatus`, `to_json` gives it the keys the page reads, and `publish_status`
 * emits it and sets the tray through `tray_state_of`. `build_status` and `publish_status` expect
 * the caller to hold `SharedCore::mu`, while `current_status` takes that lock itself.
 */
#include "recorder/status.h"

#include <chrono>

namespace zentrova::recorder {

// Atomic so that `build_status` can read it without any lock of the core's.
std::atomic<bool> nvidia_driver_old{false};

Json RecorderStatus::to_json() const {
  Json j = Json::object();
  j["supported"] = supported;
  j["state"] = state;
  j["encoder"] = json_or_null(encoder);
  j["bufferedSeconds"] = buffered_seconds;
  j["clipSeconds"] = clip_seconds;
  j["saving"] = saving;
  j["error"] = json_or_null(error);
  j["lowDisk"] = low_disk;
  j["freeBytes"] = json_or_null(free_bytes);
  j["hotkeyUnavailable"] = hotkey_unavailable;
  j["sessionHotkeyUnavailable"] = session_hotkey_unavailable;
  j["audio"] = audio;
  j["sessionSeconds"] = json_or_null(session_seconds);
  j["sessionSaving"] = session_saving;
  j["webcam"] = webcam;
  j["nvidiaDriverOld"] = nvidia_driver_old;
  return j;
}

Json ActionFailure::to_json() const {
  Json j = Json::object();
  j["action"] = action;
  j["code"] = code;
  return j;
}

// A running child wins over a stored error, so a capture that runs while `core.error` is still set
// shows as recording.
int tray_state_of(const RecorderCore& core) {
  if (core.capture_child) return 1;
  if (core.error) return 2;
  return 0;
}

RecorderStatus build_status(const RecorderCore& core) {
  using namespace std::chrono;
  RecorderStatus s;
  const bool recording = core.capture_child != nullptr;
  // A `clip_seconds` of 0 falls back to the default settings' clip length.
  const std::uint64_t clip = core.clip_seconds != 0 ? core.clip_seconds : default_settings().clip_seconds;
  s.state = recording ? "recording" : core.error ? "error" : "off";
  s.encoder = core.encoder;
  if (recording && core.capture_started) {
    // The buffer grows with the capture's age but is capped at the clip length: 45 s after the
    // start with a 30 s clip shows 30. A negative difference becomes 0 before the unsigned cast.
    auto secs = duration_cast<seconds>(steady_clock::now() - *core.capture_started).count();
    s.buffered_seconds = std::min<std::uint64_t>(secs < 0 ? 0 : static_cast<std::uint64_t>(secs), clip);
  }
  s.clip_seconds = clip;
  s.saving = core.saving;
  if (core.error) s.error = core.error->text;
  // Below 5 GiB (5 << 30 bytes) is low; no measurement yet counts as not low.
  s.low_disk = core.free_bytes && *core.free_bytes < (5ull << 30);
  s.free_bytes = core.free_bytes;
  // Reported only while recording; when off, both hotkey flags read false whatever the core holds.
  s.hotkey_unavailable = recording && core.hotkey_unavailable;
  s.session_hotkey_unavailable = recording && core.session_hotkey_unavailable;
  if (recording && core.audio_capture) {
    for (const auto& src : core.audio_capture->sources) {
      // Every source kind other than `Game` is reported as "microphone".
      s.audio.emplace_back(src.kind == AudioSourceKind::Game ? "game" : "microphone");
    }
  }
  if (core.session) {
    // Session time counts from the session's own start, whether or not a capture child is running.
    auto secs = duration_cast<seconds>(steady_clock::now() - core.session->started).count();
    s.session_seconds = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  }
  s.session_saving = core.session_saving;
  s.webcam = recording && core.uses_webcam;
  s.nvidia_driver_old = nvidia_driver_old.load(std::memory_order_relaxed);
  return s;
}

// The event and the tray come from the same core state under the caller's lock on `mu`, which the
// lock order puts before the tray's lock.
void publish_status(const host::App& app, const Recorder& recorder, const RecorderCore& core) {
  app.emit("recorder://status", build_status(core).to_json());
  recorder.links.set_tray_state(app, tray_state_of(core));
}

RecorderStatus current_status(const Recorder& recorder) {
  std::lock_guard lock(recorder.core->mu);
  return build_status(recorder.core->core);
}

}  // namespace zentrova::recorder
