// Duration and frame size of an MP4 file (a clip), read from the stream summary that ffmpeg
// prints on its error output when it opens the file as a plain MP4 file (media/ffmpeg_input.h:
// a playlist or list posing as a clip is not opened, nor anything it names).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zentrova::library {

struct MediaInfo {
  std::optional<double> duration_seconds;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;  // present exactly when width is
};

// Never fails: what cannot be learnt stays absent. ffmpeg gets `timeout` to open the file and
// is killed after it.
MediaInfo probe_media(const std::filesystem::path& file,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The parse of ffmpeg's error output on its own.
MediaInfo parse_media_summary(std::string_view error_output);

}  // namespace zentrova::library
