// Duration and frame size of an MP4 file read from its index (the "moov" box) in this process,
// without starting ffmpeg: what a freshly joined clip needs to be told apart from a damaged one,
// at the cost of a few small reads.
#pragma once

#include <cstdint>
#include <filesystem>

#include "library/media_probe.h"

namespace zentrova::library {

struct Mp4Index {
  enum class Status : std::uint8_t {
    read,     // the boxes fill the file exactly and the index gives a duration
    damaged,  // a box runs past the end of the file, or the boxes hold no index
    unknown,  // the file could not be opened, or its index is not one this reader follows
  };
  Status status = Status::unknown;
  MediaInfo info;  // duration (when read), and the size of the first video track
};

// `index_limit`: the largest index read into memory; a larger one is "unknown".
Mp4Index read_mp4_index(const std::filesystem::path& file, std::uint64_t index_limit = 256ull << 20);

}  // namespace zentrova::library
