// "demo_movie_valve_download": one listed match's replay, a bzip2-compressed demo on Valve's
// replay servers (plain http, no redirects followed), streamed into "<demo>.bz2.part" in the
// application's "demos" folder with progress ("demo-movie://download"), unpacked (every
// concatenated bzip2 stream) into "<demo>.part", checked for the demo magic, renamed to
// "match730_<id>.dem" and registered. Both part files are removed whatever the outcome.
// "demo_movie_valve_cancel" sets the newest download's cancel flag, read at every body piece
// and before every 1 MiB of unpacking.
//
// Threads: `valve_download` blocks (the blocking pool); `valve_cancel` on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "demos/demo_movie.h"
#include "demos/errors.h"
#include "demos/registry.h"
#include "host/app.h"

namespace zentrova::demos {

inline constexpr std::uint64_t kMaxReplayBytes = std::uint64_t{1} << 31;  // 2 GiB

// Unpacks every bzip2 stream of `source` into `target` (not removed on failure), at most `limit`
// bytes, then checks the demo magic. Errors: demo_download_failed, cancelled.
DemoStatus unpack_bz2_demo(const std::filesystem::path& source, const std::filesystem::path& target,
                           const std::atomic<bool>& cancel, std::uint64_t limit = kMaxReplayBytes);

DemoResult<DemoEntry> valve_download(const host::App& app, DemoMovie& movie, const std::string& match_id);

// Sets the newest download's flag; nothing before the first download.
void valve_cancel(DemoMovie& movie);

}  // namespace zentrova::demos
