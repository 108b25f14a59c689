// Files that pose as media but name other files: an HLS playlist and an ffconcat list, each
// pointing at a "private" video elsewhere (2 s of a 160x90 picture and a tone, MPEG-TS, made
// with ffmpeg's test sources). Whatever reads one of them and finds a picture, a duration or
// sound has followed it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/fs.h"
#include "platform/child_process.h"

namespace zentrova::testing {

namespace fs = std::filesystem;

// The private video at `path`; false when ffmpeg could not make it.
inline bool make_private_video(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  auto run = platform::run_child({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "testsrc=size=160x90:rate=10:duration=2", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=2", "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts",
                                  "-y", path.string()},
                                 std::chrono::seconds(120));
  return run.ok() && run->exit_code == 0;
}

// An HLS playlist at `at` (any name, "clip.mp4" say) whose one segment is `target`, named by
// its path relative to the playlist ("../../Private/secret_video.ts").
inline void write_hls_playlist(const fs::path& at, const fs::path& target) {
  const std::string rel = target.lexically_relative(at.parent_path()).string();
  ASSERT_TRUE(write_file(at, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + rel + "\n#EXT-X-ENDLIST\n").ok());
}

// An ffconcat list at `at` naming `target`, which must lie in a folder below the list's (the
// concat demuxer's own check refuses ".." and absolute names).
inline void write_concat_list(const fs::path& at, const fs::path& target) {
  const std::string rel = target.lexically_relative(at.parent_path()).string();
  ASSERT_TRUE(write_file(at, "ffconcat version 1.0\nfile " + rel + "\n").ok());
}

}  // namespace zentrova::testing
