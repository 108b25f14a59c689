// Ring segments stamped as the capture stamps them, made with the real ffmpeg: a test pattern at
// 10 pictures a second whose first picture lies `first_seconds` after the origin, the origin in
// the service name and the capture's muxer delay. A segment of 2 seconds holds pictures at
// first, first + 0.1, ..., first + 1.9.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "recorder/ts_times.h"

namespace zentrova::testing {

inline bool make_stamped_segment(const std::filesystem::path& out, std::optional<std::uint64_t> origin_us,
                                 double first_seconds, double seconds = 2.0) {
  char offset[32], length[32];
  std::snprintf(offset, sizeof offset, "%.3f", first_seconds);
  std::snprintf(length, sizeof length, "%.3f", seconds);
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=160x120:rate=10", "-t", length, "-c:v", "libx264", "-preset",
                                   "ultrafast", "-g", "10", "-output_ts_offset", offset, "-muxdelay",
                                   std::string(recorder::kCaptureMuxDelay)};
  if (origin_us) {
    argv.insert(argv.end(), {"-metadata", "service_name=" + std::string(recorder::kOriginServicePrefix) +
                                              std::to_string(*origin_us)});
  }
  argv.insert(argv.end(), {"-f", "mpegts", "-y", out.string()});
  auto run = platform::run_child(argv, std::chrono::seconds(60));
  return run.ok() && !run->timed_out && run->exit_code == 0;
}

// Sets a file's write time to a wall-clock instant.
inline bool set_written(const std::filesystem::path& file, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1000000000);
  return ::utimensat(AT_FDCWD, file.c_str(), ts, 0) == 0;
}

}  // namespace zentrova::testing
