// Posters and clip details for files nobody described, with the real ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs.h"
#include "library/clip_listing.h"
#include "library/media_probe.h"
#include "platform/child_process.h"
#include "support/hostile_media.h"
#include "support/temp_home.h"

namespace zentrova::library {
namespace {

using testing::TempHome;

fs::path make_clip(const fs::path& dir) {
  fs::path clip = dir / "clip.mp4";
  auto run = platform::run_child({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "testsrc=size=320x240:rate=10:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                                  "-y", clip.string()},
                                 std::chrono::seconds(60));
  EXPECT_TRUE(run.ok() && run->exit_code == 0);
  return clip;
}

TEST(Poster, EnsurePosterDescribesAnUndescribedClip) {
  TempHome home;
  home.set_env("ZENTROVA_FFMPEG", std::nullopt);
  fs::path clip = make_clip(home.root());
  auto entry = ensure_poster(clip);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->poster_path);
  struct stat st {};
  ASSERT_EQ(::stat(entry->poster_path->c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(entry->width, 320u);
  EXPECT_EQ(entry->height, 240u);
  ASSERT_TRUE(entry->duration_seconds);
  EXPECT_NEAR(*entry->duration_seconds, 2.0, 0.2);
  auto meta = read_clip_meta(clip);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->version, 1u);
}

TEST(Poster, DescribedClipGetsNoNewPoster) {
  TempHome home;
  home.set_env("ZENTROVA_FFMPEG", std::nullopt);
  fs::path clip = make_clip(home.root());
  ASSERT_TRUE(store_clip_meta(clip, ClipMeta{}).ok());
  auto entry = ensure_poster(clip);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->poster_path);
  EXPECT_FALSE(fs::exists(sidecar_path(clip, "jpg")));
}

TEST(Poster, FailureLeavesNoPoster) {
  TempHome home;
  home.set_env("ZENTROVA_FFMPEG", std::nullopt);
  fs::path clip = home.root() / "broken.mp4";
  ASSERT_TRUE(write_file(clip, "not a video").ok());
  ASSERT_TRUE(write_file(sidecar_path(clip, "jpg"), "").ok());
  make_poster(clip);
  EXPECT_FALSE(fs::exists(sidecar_path(clip, "jpg")));
}

// A "clip" that is a playlist or a concat list naming a private video: neither the probe, nor
// the poster, nor the details read that video.
TEST(Poster, ListsPosingAsClipsAreNotFollowed) {
  TempHome home;
  home.set_env("ZENTROVA_FFMPEG", std::nullopt);
  const fs::path secret = home.root() / "Private" / "secret_video.ts";
  ASSERT_TRUE(testing::make_private_video(secret));
  const fs::path clips = home.root() / "Videos" / "Zentrova";
  fs::create_directories(clips);
  const fs::path playlist = clips / "Zentrova_Hls.mp4";
  testing::write_hls_playlist(playlist, secret);  // "../../Private/secret_video.ts"
  const fs::path list = home.root() / "Zentrova_List.mp4";
  testing::write_concat_list(list, secret);
  // What each source gives when it is read: the fixtures really lead to the video.
  EXPECT_TRUE(write_poster(secret, home.root() / "control.jpg"));

  for (const fs::path& clip : {playlist, list}) {
    SCOPED_TRACE(clip.filename().string());
    MediaInfo info = probe_media(clip);
    EXPECT_FALSE(info.duration_seconds);
    EXPECT_FALSE(info.width);
    make_poster(clip);
    EXPECT_FALSE(fs::exists(sidecar_path(clip, "jpg")));
    EXPECT_FALSE(write_poster(clip, home.root() / "segment.jpg"));
    EXPECT_FALSE(fs::exists(home.root() / "segment.jpg"));
    auto entry = ensure_poster(clip);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->poster_path);
    EXPECT_FALSE(entry->duration_seconds);
    EXPECT_FALSE(entry->width || entry->height);
  }
}

TEST(Poster, OfARingSegmentUnderAnyName) {
  TempHome home;
  home.set_env("ZENTROVA_FFMPEG", std::nullopt);
  struct Case {
    const char* seconds;  // the segment's length
    bool made;
  };
  // A short MPEG-TS file with one key frame (where a seek to 0.5 s finds nothing), and one too
  // short to have a frame half a second in.
  for (const Case& c : {Case{"2", true}, Case{"0.2", false}}) {
    fs::path seg = home.root() / "seg_000.ts";
    auto run = platform::run_child({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "testsrc=size=160x120:rate=15", "-f", "lavfi", "-i", "sine=f=440", "-t", c.seconds,
                                    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "mpegts", "-y",
                                    seg.string()},
                                   std::chrono::seconds(60));
    ASSERT_TRUE(run.ok() && run->exit_code == 0);
    fs::path target = home.root() / "Zentrova_x.jpg.part";
    EXPECT_EQ(write_poster(seg, target), c.made) << c.seconds;
    EXPECT_EQ(fs::exists(target), c.made) << c.seconds;
    if (c.made) {
      auto bytes = read_file(target);
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(bytes->substr(0, 2), "\xff\xd8");  // a JPEG picture
    }
    fs::remove(target);
  }
}

}  // namespace
}  // namespace zentrova::library
