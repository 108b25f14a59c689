// Audio extraction: the first audio stream of a studio file, for a range of at most 60 s,
// decoded by ffmpeg to interleaved little-endian 32-bit float samples at the asked rate and
// channel count, answered as the raw body of "studio_audio_extract".
//
// Threads: `audio_extract_command` on a task of the runtime; ffmpeg runs on the blocking pool,
// at most `max_audio_runs` at once, each killed after `audio_timeout`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "host/app.h"
#include "studio/studio_media.h"

namespace zentrova::studio {

inline constexpr const char* kBadRange = "badRange";
inline constexpr const char* kTimedOut = "timedOut";
// The longest range, in seconds.
inline constexpr double kMaxAudioSeconds = 60.0;

struct AudioRequest {
  std::string path;
  double from = 0;
  double to = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

// The accepted ranges: finite times, 0 <= from < to, to - from <= 60 and not so short that it
// is written as zero ("0.000000"); 8000 to 192000 Hz; one or two channels.
bool audio_request_in_range(const AudioRequest& r);

// ffmpeg's arguments (without the program) for the canonical path.
std::vector<std::string> audio_extract_args(const std::string& path, double from, double to, std::uint32_t sample_rate,
                                            std::uint32_t channels);

// "studio_audio_extract": the sample bytes (never more than 60 s of them: ffmpeg is ended
// there), or "mediaNotFound", "badRange", "timedOut" or the system's text when ffmpeg cannot be
// started.
Result<std::vector<unsigned char>> audio_extract_command(const host::App& app, StudioMedia& media,
                                                         const AudioRequest& request);

}  // namespace zentrova::studio
