// Reading a clip's duration and frame size from its MP4 index, beside ffmpeg's own probe of the
// same files (made by the real ffmpeg).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/fs.h"
#include "library/media_probe.h"
#include "library/mp4_index.h"
#include "platform/child_process.h"
#include "support/temp_home.h"

namespace zentrova::library {
namespace {

using testing::TempDir;
using Status = Mp4Index::Status;

// Puts the quiet flags in front of the arguments. It is true only if the child ran within 60 s and
// exited with code 0.
bool ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error"});
  auto run = platform::run_child(args, std::chrono::seconds(60));
  return run.ok() && run->exit_code == 0;
}

// Gives an empty string when the read fails, so a size check fails instead of dereferencing an
// error.
std::string bytes_of(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string();
}

TEST(Mp4Index, ReadsWhatFfmpegsProbeReads) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the inputs
    bool video;
  };
  // Two endless lavfi sources, a 176x144 video at 15 fps and a 440 Hz tone. The "-t 2" after them
  // is an output option that cuts the result to 2 s.
  const std::vector<std::string> av = {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=15", "-f", "lavfi",
                                       "-i", "sine=f=440", "-t", "2"};
  // "+faststart" moves the index to the front of the file, and without it the index is written at
  // the end. "-vn" drops the video, so sound.mp4 has no frame size.
  const Case cases[] = {
      // The index in front (as the recorder's joins write it) and at the end.
      {"front.mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-movflags", "+faststart"}, true},
      {"end.mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}, true},
      {"sound.mp4", {"-vn", "-c:a", "aac"}, false},
  };
  for (const auto& c : cases) {
    fs::path file = dir.path() / c.name;
    std::vector<std::string> args = av;
    // The final command is the shared inputs, then the case's options, then "-y" and the output
    // file.
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-y", file.string()});
    ASSERT_TRUE(ffmpeg(args)) << c.name;
    Mp4Index index = read_mp4_index(file);
    MediaInfo probed = probe_media(file);
    ASSERT_EQ(index.status, Status::read) << c.name;
    ASSERT_TRUE(index.info.duration_seconds && probed.duration_seconds) << c.name;
    // The index's duration must be within 0.05 s of ffmpeg's own probe and within 0.2 s of the
    // requested 2 s.
    EXPECT_NEAR(*index.info.duration_seconds, *probed.duration_seconds, 0.05) << c.name;
    EXPECT_NEAR(*index.info.duration_seconds, 2.0, 0.2) << c.name;
    EXPECT_EQ(index.info.width, probed.width) << c.name;
    EXPECT_EQ(index.info.height, probed.height) << c.name;
    // A width is present exactly when the file has video. The audio-only case must give no width
    // at all.
    EXPECT_EQ(index.info.width.has_value(), c.video) << c.name;
    if (c.video) {
      EXPECT_EQ(*index.info.width, 176u);
    }
  }
}

TEST(Mp4Index, DamagedAndUnknownFiles) {
  TempDir dir;
  fs::path good = dir.path() / "good.mp4";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=176x144:rate=15", "-t", "2", "-c:v", "libx264", "-preset",
                      "ultrafast", "-movflags", "+faststart", "-y", good.string()}));
  const std::string whole = bytes_of(good);
  ASSERT_GT(whole.size(), 1000u);
  // The file type box alone: a valid box, but no index.
  const std::size_t ftyp_size = (static_cast<std::size_t>(static_cast<unsigned char>(whole[2])) << 8) |
                                static_cast<unsigned char>(whole[3]);
  // An MP4 box starts with a big-endian 4-byte size, then its 4-byte type. Only size bytes 2 and 3
  // are read above: bytes 00 00 00 20 give 32.
  ASSERT_EQ(whole.substr(4, 4), "ftyp");
  // The ftyp box alone: a well-formed first box with no index after it.
  const std::string ftyp = whole.substr(0, ftyp_size);
  struct Case {
    const char* name;
    std::string content;
    Status status;
  };
  // Each case is damaged. Files are cut at the end or 40 bytes into the box after ftyp, and a good
  // file followed by 3 stray bytes is also damaged.
  const Case cases[] = {
      {"cut-in-the-data.mp4", whole.substr(0, whole.size() - 100), Status::damaged},
      {"cut-in-the-index.mp4", whole.substr(0, ftyp.size() + 40), Status::damaged},
      {"no-index.mp4", ftyp, Status::damaged},
      {"empty.mp4", "", Status::damaged},
      {"text.mp4", "this is no video at all, only words", Status::damaged},
      {"trailing-bytes.mp4", whole + "xyz", Status::damaged},
  };
  for (const auto& c : cases) {
    fs::path file = dir.path() / c.name;
    ASSERT_TRUE(write_file(file, c.content));
    Mp4Index index = read_mp4_index(file);
    EXPECT_EQ(index.status, c.status) << c.name;
    // A damaged file yields no duration, whatever part of it was readable.
    EXPECT_FALSE(index.info.duration_seconds) << c.name;
  }
  // Not there, or an index larger than allowed: not this reader's to judge.
  EXPECT_EQ(read_mp4_index(dir.path() / "missing.mp4").status, Status::unknown);
  // The second argument caps the index size. With a cap of 64 bytes the good file's index is too
  // large, so the status is unknown, while the default cap reads it.
  EXPECT_EQ(read_mp4_index(good, 64).status, Status::unknown);
  EXPECT_EQ(read_mp4_index(good).status, Status::read);
}

}  // namespace
}  // namespace zentrova::library
