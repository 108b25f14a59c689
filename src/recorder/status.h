// The recorder status: the record the page shows ("recorder://status", "recorder_status") and
// the tray follows.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "host/app.h"
#include "recorder/state.h"

namespace zentrova::recorder {

struct RecorderStatus {
  bool supported = true;
  std::string state = "off";  // "recording", "error" or "off"
  std::optional<std::string> encoder;
  std::uint64_t buffered_seconds = 0;
  std::uint64_t clip_seconds = 30;
  bool saving = false;
  std::optional<std::string> error;
  bool low_disk = false;
  std::optional<std::uint64_t> free_bytes;
  bool hotkey_unavailable = false;
  bool session_hotkey_unavailable = false;
  std::vector<std::string> audio;
  std::optional<std::uint64_t> session_seconds;
  bool session_saving = false;
  bool webcam = false;
  bool nvidia_driver_old = false;

  Json to_json() const;
};

// The payload of "recorder://action-failed".
struct ActionFailure {
  std::string action;  // "save" or "session"
  std::string code;
  Json to_json() const;
};

// Set by the encoder probe: the NVIDIA driver is too old for NVENC.
extern std::atomic<bool> nvidia_driver_old;

// 0 idle, 1 recording, 2 error.
int tray_state_of(const RecorderCore& core);

// The caller holds the core's lock.
RecorderStatus build_status(const RecorderCore& core);
// With the core's lock held: sends "recorder://status" and sets the tray.
void publish_status(const host::App& app, const Recorder& recorder, const RecorderCore& core);

// Locks the core and builds the status.
RecorderStatus current_status(const Recorder& recorder);

}  // namespace zentrova::recorder
