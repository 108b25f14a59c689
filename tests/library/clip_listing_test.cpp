// The library listing, the path guard, the media summary parse and posters.
#include "library/clip_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include "core/folders.h"
#include "core/fs.h"
#include "library/media_probe.h"
#include "support/temp_home.h"

namespace zentrova::library {
namespace {

using testing::TempDir;
using testing::TempHome;

// Writes one byte and sets both the access and the modification time to mtime, so each test sets
// the newest-first order by the times it picks, not by when the files were written.
void touch(const fs::path& p, std::time_t mtime) {
  std::ofstream(p) << "x";
  struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  ::utimes(p.c_str(), tv);
}

// A clip described on the way (the upload source, a download, a filed movie) whose details
// cannot be written is still answered, without details; the failure is logged.
TEST(EnsurePoster, DetailsThatCannotBeWrittenLeaveTheClipWithout) {
  TempHome home;
  // A program that always fails is used as ffmpeg, so no poster or probed details come from it.
  home.set_env("ZENTROVA_FFMPEG", "/bin/false");
  const fs::path clip = *clips_root() / "a.mp4";
  touch(clip, 1000);
  // A folder at the details' name makes writing them fail, and the entry must still come back.
  fs::create_directory(sidecar_path(clip, "json"));
  ::testing::internal::CaptureStderr();
  auto entry = ensure_poster(clip);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "a.mp4");
  EXPECT_NE(log.find("recorder: could not write " + sidecar_path(clip, "json").string()), std::string::npos) << log;
}

TEST(Listing, NewestFirstOnlyMp4AndCapped) {
  TempDir dir;
  for (int i = 0; i < 501; ++i) touch(dir.path() / ("c" + std::to_string(i) + ".mp4"), 1000 + i);
  touch(dir.path() / "upper.MP4", 5000);
  touch(dir.path() / ".mp4", 5000);
  touch(dir.path() / "two.dots.mp4", 4000);
  fs::create_directory(dir.path() / "sub");
  touch(dir.path() / "sub" / "deep.mp4", 6000);
  auto list = list_clips_in(dir.path());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ((*list)[0].name, "two.dots.mp4");
  EXPECT_EQ((*list)[1].name, "c500.mp4");
  EXPECT_EQ(list->back().name, "c2.mp4");  // c0 and c1, the oldest, fall off
  EXPECT_FALSE(list_clips_in(dir.path() / "missing").ok());
}

TEST(Listing, ClipsRootOfTheUser) {
  TempHome home;
  auto root = clips_root();
  ASSERT_TRUE(root.ok());
  touch(*root / "Zentrova_a.mp4", 1000);
  auto list = list_clips();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Zentrova_a.mp4");
}

TEST(PathGuard, Cases) {
  TempDir dir;
  fs::path root = dir.path() / "Zentrova";
  fs::create_directories(root / "sub");
  fs::create_directories(dir.path() / "Zentrova2");
  touch(root / "a.mp4", 1000);
  touch(root / "b.MP4", 1000);
  touch(root / "p.jpg", 1000);
  touch(root / "sub" / "s.mp4", 1000);
  touch(dir.path() / "Zentrova2" / "x.mp4", 1000);
  touch(dir.path() / "outside.mp4", 1000);
  // Two links that point opposite ways: one inside the root leads out, one outside leads in. The
  // guard judges a link by where it leads, not where it sits.
  fs::create_symlink(dir.path() / "outside.mp4", root / "link.mp4");
  fs::create_symlink(root / "a.mp4", dir.path() / "in.mp4");
  struct Row {
    fs::path path;
    std::vector<std::string> allowed;
    bool ok;
  };
  // The refused rows are the sibling Zentrova2, whose name merely begins with the root's, the root
  // itself, a folder under it, a name that does not exist, and extensions that differ only in
  // case.
  const Row rows[] = {
      {root / "a.mp4", {"mp4"}, true},
      {root / "sub" / ".." / "a.mp4", {"mp4"}, true},
      {dir.path() / "in.mp4", {"mp4"}, true},  // a link from outside onto a clip inside
      {root / "sub" / "s.mp4", {"mp4"}, true},
      {root / "p.jpg", {"mp4", "jpg"}, true},
      {root / "p.jpg", {"mp4"}, false},
      {root / "b.MP4", {"mp4"}, false},
      {root / "link.mp4", {"mp4"}, false},
      {dir.path() / "Zentrova2" / "x.mp4", {"mp4"}, false},
      {root, {"mp4"}, false},
      {root / "sub", {"mp4"}, false},
      {root / "missing.mp4", {"mp4"}, false},
  };
  for (const Row& r : rows) {
    auto got = checked_clip_path_in(root, r.path.string(), r.allowed);
    EXPECT_EQ(got.ok(), r.ok) << r.path;
    if (!r.ok) {
      EXPECT_EQ(got.error(), "clipNotFound");
    } else {
      // rfind at position 0 is a prefix test: the resolved clip's folder must start with the
      // canonical root, which holds for sub/s.mp4 too.
      EXPECT_EQ(got->parent_path().string().rfind(fs::canonical(root).string(), 0), 0u);
    }
  }
}

// Duration 00:01:05.02 gives 60 + 5.02 = 65.02 seconds. The size comes from the first video
// stream, so the 3840x2160 stream is ignored, and the CRLF endings do not stop the parse.
TEST(MediaSummary, Table) {
  auto info = parse_media_summary(
      "Input #0, mov,mp4, from 'x.mp4':\r\n"
      "  Duration: 00:01:05.02, start: 1.400000, bitrate: 16540 kb/s\r\n"
      "  Stream #0:0[0x1](und): Video: h264 (High), yuv420p(tv, bt709, progressive), 1920x1080 [SAR 1:1 DAR 16:9], 60 fps\n"
      "  Stream #0:1: Video: h264, yuv420p, 3840x2160\n");
  ASSERT_TRUE(info.duration_seconds);
  EXPECT_NEAR(*info.duration_seconds, 65.02, 1e-9);
  EXPECT_EQ(info.width, 1920u);
  EXPECT_EQ(info.height, 1080u);

  struct Row {
    const char* text;
    std::optional<double> duration;
    std::optional<std::uint32_t> width;
  };
  // A duration needs exactly hours, minutes and seconds, so two or four fields give none. N/A is
  // passed over for a later Duration line. 0x1B is not a size but 640x480 is, while 1920x1080x2,
  // 0x0 and 12x give no size.
  const Row rows[] = {
      {"Duration: 01:05.02, start", std::nullopt, std::nullopt},
      {"Duration: 0:0:1:5, start", std::nullopt, std::nullopt},
      {"Duration: N/A, start\nDuration: 00:00:02.50,", 2.5, std::nullopt},
      {"Video: h264, 0x1B, 640x480", std::nullopt, 640u},
      {"Video: a, 1920x1080x2, x264, 0x0, 12x", std::nullopt, std::nullopt},
      {"Audio: aac, 48000 Hz\nDuration: 00:00:10.00,", 10.0, std::nullopt},
  };
  for (const Row& r : rows) {
    auto got = parse_media_summary(r.text);
    EXPECT_EQ(got.duration_seconds, r.duration) << r.text;
    EXPECT_EQ(got.width, r.width) << r.text;
    EXPECT_EQ(got.width.has_value(), got.height.has_value());
  }
}

TEST(MediaProbe, HungFfmpegIsKilledAtItsLimit) {
  TempHome home;
  fs::path fake = home.root() / "ffmpeg";
  // The script prints one Duration line to stderr and then sleeps far past the probe's 300 ms
  // limit.
  std::ofstream(fake) << "#!/bin/sh\necho '  Duration: 00:00:01.00, start' >&2\nexec sleep 1000\n";
  ::chmod(fake.c_str(), 0755);
  home.set_env("ZENTROVA_FFMPEG", fake.string());
  auto info = probe_media(home.root() / "x.mp4", std::chrono::milliseconds(300));
  EXPECT_EQ(info.duration_seconds, 1.0);  // what it printed before it was killed
}

}  // namespace
}  // namespace zentrova::library
