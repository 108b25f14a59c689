// The H.264 encoder of the capture: which one works here (hardware encoders first, in a fixed
// order, on a tiny synthetic clip; the processor's libx264 last), and its options for a
// quality step and a bitrate.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "recorder/settings.h"

namespace zentrova::recorder {

// "h264_nvenc", "h264_amf", "h264_qsv" or "libx264"; "ffmpegMissing" when ffmpeg does not run.
// Every ffmpeg run gets `timeout` and is killed after it (a run killed so counts as failed).
Result<std::string> probe_encoders(const std::string& ffmpeg,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The arguments that follow "-c:v <encoder>".
std::vector<std::string> encoder_args(const std::string& encoder, CaptureQuality quality, std::uint32_t kbps);

void append_rate_args(std::vector<std::string>& args, const std::string& bitrate, const std::string& maxrate,
                      const std::string& bufsize);

}  // namespace zentrova::recorder
