// The round movie's encode: its filter graph and command line.
#include "movie/movie_encode.h"

#include <fstream>

#include <gtest/gtest.h>

#include "recorder/capture.h"
#include "support/temp_home.h"

namespace zentrova::movie {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

TEST(MovieEncode, TheFilterGraph) {
  const struct {
    std::vector<double> parts;
    std::string filter, watermark, graph;
  } cases[] = {
      {{1.5, 0.01}, "scale=1920:1080:flags=lanczos", "",
       "[0:v]trim=end=1.5000,setpts=PTS-STARTPTS[v0];[1:a]atrim=end=1.5000,asetpts=PTS-STARTPTS,afade=t=in:d=0.02,"
       "afade=t=out:st=1.4800:d=0.02[a0];[2:v]trim=end=0.0100,setpts=PTS-STARTPTS[v1];[3:a]atrim=end=0.0100,"
       "asetpts=PTS-STARTPTS,afade=t=in:d=0.02,afade=t=out:st=0.0000:d=0.02[a1];[v0][a0][v1][a1]concat=n=2:v=1:a=1[cut][a];"
       "[cut]scale=1920:1080:flags=lanczos[v]"},
      {{2}, "", "WM",
       "[0:v]trim=end=2.0000,setpts=PTS-STARTPTS[v0];[1:a]atrim=end=2.0000,asetpts=PTS-STARTPTS,afade=t=in:d=0.02,"
       "afade=t=out:st=1.9800:d=0.02[a0];[v0][a0]concat=n=1:v=1:a=1[cut][a];[cut]nullWM[v]"},
  };
  for (const auto& c : cases) EXPECT_EQ(movie_filter_graph(c.parts, c.filter, c.watermark), c.graph);
}

TEST(MovieEncode, TheCommandLine) {
  zentrova::testing::TempDir dir;
  const fs::path takes = dir.path() / "takes";
  std::string loud = "RIFF" + std::string("\x26\0\0\0", 4) + "WAVEfmt " + std::string("\x10\0\0\0\x01\0\x01\0\x80\xbb\0\0\0\x77\x01\0\x02\0\x10\0", 20) +
                     "data" + std::string("\x02\0\0\0\x20\x4e", 6);
  write_bytes(takes / "take0001/video.mp4", "v");
  write_bytes(takes / "take0001/audio.wav", loud);
  write_bytes(takes / "take0002/video.mp4", "v");
  const EncodeFormat format{1920, 1080, "scale=1920:1080:flags=lanczos"};
  const MovieWatermark wm{"/assets/watermark.png", recorder::Corner::middle_left};
  ::testing::internal::CaptureStderr();
  auto e = movie_arguments(takes, {1.0, 2.5}, format, wm, "/clips/Zentrova_Demo_x.mp4.part");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->sound);
  const std::vector<std::string> want{
      "-hide_banner", "-loglevel", "error", "-y", "-i", (takes / "take0001/video.mp4").string(), "-i",
      (takes / "take0001/audio.wav").string(), "-i", (takes / "take0002/video.mp4").string(), "-f", "lavfi", "-t", "2.500",
      "-i", "anullsrc=r=48000:cl=stereo", "-i", "/assets/watermark.png", "-filter_complex",
      movie_filter_graph({1.0, 2.5}, format.filter, recorder::watermark_overlay_filter(4, 1920, 1080, recorder::Corner::middle_left)),
      "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset", "medium", "-crf", "16", "-profile:v", "high", "-pix_fmt",
      "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-r", "60", "-c:a", "aac", "-b:a",
      "192k", "-ar", "48000", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "-f", "mp4",
      "/clips/Zentrova_Demo_x.mp4.part"};
  EXPECT_EQ(e->args, want);

  ::testing::internal::CaptureStderr();
  auto mismatch = movie_arguments(takes, {1.0}, format, std::nullopt, "/x.mp4");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "demo movie: 2 takes for 1 parts\n");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), FilmError::record_failed);
}

}  // namespace
}  // namespace zentrova::movie
