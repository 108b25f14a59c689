// The system's error codes. Code compares these values; their camelCase texts ("diskFull",
// "busy", ...) are what the page sees, and they appear only where an error crosses the
// command bridge or goes into an event or a log line.
#pragma once

#include <cstdint>
#include <string_view>

namespace zentrova {

enum class ErrorCode : std::uint8_t {
  other = 0,  // a system error's text or a message of its own
  busy,
  capture_failed,
  clip_not_found,
  disk_full,
  ffmpeg_missing,
  invalid_url,
  invalid_version,
  no_config_dir,
  no_footage,
  not_recording,
  save_failed,
  session_folder_taken,
  unavailable,
  webcam_disconnected,
  webcam_unavailable,
};

// The code's text; empty for `other`.
constexpr std::string_view error_code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::other: return "";
    case ErrorCode::busy: return "busy";
    case ErrorCode::capture_failed: return "captureFailed";
    case ErrorCode::clip_not_found: return "clipNotFound";
    case ErrorCode::disk_full: return "diskFull";
    case ErrorCode::ffmpeg_missing: return "ffmpegMissing";
    case ErrorCode::invalid_url: return "invalidUrl";
    case ErrorCode::invalid_version: return "invalidVersion";
    case ErrorCode::no_config_dir: return "noConfigDir";
    case ErrorCode::no_footage: return "noFootage";
    case ErrorCode::not_recording: return "notRecording";
    case ErrorCode::save_failed: return "saveFailed";
    case ErrorCode::session_folder_taken: return "sessionFolderTaken";
    case ErrorCode::unavailable: return "unavailable";
    case ErrorCode::webcam_disconnected: return "webcamDisconnected";
    case ErrorCode::webcam_unavailable: return "webcamUnavailable";
  }
  return "";
}

}  // namespace zentrova
