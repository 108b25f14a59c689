// The round movie's encode: its filter graph and command line, the parts and the fraction done,
// and real encodes of small test takes: progress, the duration, and the faults (a take ffmpeg
// cannot read, no ffmpeg, a cancel during the encode) leaving no output behind.
#include "movie/movie_encode.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "movie/stand_in_game.h"
#include "recorder/capture.h"
#include "support/temp_home.h"

namespace zentrova::movie {
namespace {

namespace fs = std::filesystem;

using zentrova::testing::put_file;

// The graph gives part i the inputs 2i for video and 2i+1 for sound. It trims both to the part's
// length with four decimals and fades the sound in and out over 0.02 s. It then joins the parts
// with concat into [cut] and [a], and runs [cut] through the filter followed by the watermark text
// into [v].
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
  // In the first case the 0.01 s part's fade-out would start at 0.01 - 0.02 = -0.01, and it shows
  // as 0.0000. In the second case an empty filter becomes null, and the watermark text follows it
  // with no separator, giving nullWM.
  for (const auto& c : cases) EXPECT_EQ(movie_filter_graph(c.parts, c.filter, c.watermark), c.graph);
}

TEST(MovieEncode, TheCommandLine) {
  zentrova::testing::TempDir dir;
  const fs::path takes = dir.path() / "takes";
  // The sound is assembled from pieces with explicit lengths, because the literals hold NUL bytes
  // where a plain string literal would stop.
  std::string loud = "RIFF" + std::string("\x26\0\0\0", 4) + "WAVEfmt " + std::string("\x10\0\0\0\x01\0\x01\0\x80\xbb\0\0\0\x77\x01\0\x02\0\x10\0", 20) +
                     "data" + std::string("\x02\0\0\0\x20\x4e", 6);
  // The test expects argument building to succeed with placeholder contents. Take 2 has no
  // audio.wav, which is the case the silent source below covers.
  put_file(takes / "take0001/video.mp4", "v");
  put_file(takes / "take0001/audio.wav", loud);
  put_file(takes / "take0002/video.mp4", "v");
  const EncodeFormat format{1920, 1080, "scale=1920:1080:flags=lanczos"};
  const MovieWatermark wm{"/assets/watermark.png", recorder::Corner::middle_left};
  ::testing::internal::CaptureStderr();
  // Stderr is captured only to keep the run quiet. The output path comes back unchanged as the
  // last argument.
  auto e = movie_arguments(takes, {1.0, 2.5}, format, wm, "/clips/Zentrova_Demo_x.mp4.part");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(e);
  // sound is true here because take 1 brings its own sound.
  EXPECT_TRUE(e->sound);
  // Inputs follow take order: take 1's video and sound, then take 2's video. Next comes a lavfi
  // silent source lasting 2.500 s, the second part's length with three decimals, in place of take
  // 2's missing sound. The watermark image comes last as input 4, which is why the overlay filter
  // is built for input 4.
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
  // Two take folders against one part length are refused as record_failed, with both counts in the
  // log.
  auto mismatch = movie_arguments(takes, {1.0}, format, std::nullopt, "/x.mp4");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "demo movie: 2 takes for 1 parts\n");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), FilmError::record_failed);
}

TEST(MovieEncode, PartsAndTheFractionDone) {
  // Parts are tick spans at 64 ticks a second: (1320-1000)/64 = 5.0, (1800-1500)/64 = 4.6875, and
  // an empty span gives 0.
  EXPECT_EQ(round_parts({{1000, 1320}, {1500, 1800}, {2000, 2000}}), (std::vector<double>{5.0, 4.6875, 0.0}));
  EXPECT_TRUE(round_parts({}).empty());
  const struct {
    double seconds, total, fraction;
  } cases[] = {
      {0, 10, 0}, {2.5, 10, 0.25}, {12, 10, 1}, {-0.5, 10, 0},  // before the first frame ffmpeg writes a negative time
      {0.0005, 0, 0.5}, {1, 0, 1},                              // no parts: the total counts as 0.001
  };
  // The fraction is seconds over total, clamped to 0..1: 2.5/10 = 0.25, 12/10 caps at 1, -0.5
  // floors at 0. With a zero total, 0.0005/0.001 = 0.5.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(encode_fraction(c.seconds, c.total), c.fraction) << c.seconds << "/" << c.total;
}

// Every progress report of an encode.
struct Reports {
  // mu guards all against sink calls that overlap one another.
  std::mutex mu;
  // Each entry pairs the fraction done with the optional second value. The tests expect that value
  // empty in the first report and 0 in the last report of a finished encode.
  std::vector<std::pair<double, std::optional<std::uint32_t>>> all;
  FilmProgress sink(std::function<void(double)> also = {}) {
    return [this, also](double f, std::optional<std::uint32_t> left) {
      {
        std::lock_guard lock(mu);
        all.emplace_back(f, left);
      }
      // also runs after the lock is released, so a callback that cancels the encode does so
      // without holding mu.
      if (also) also(f);
    };
  }
};

TEST(MovieEncode, ARoundMovieFromTwoTakesWithTheWatermark) {
  // The temporary home gives round_movie_watermark a place to find the watermark in.
  zentrova::testing::TempHome home;
  zentrova::testing::TempDir dir;
  const fs::path takes = dir.path() / "takes";
  testing::StandInTake first{takes / "take0001", 1000, 1064, 60};
  testing::StandInTake second{takes / "take0002", 1200, 1232, 60};
  fs::create_directories(first.folder);
  fs::create_directories(second.folder);
  ASSERT_TRUE(testing::write_test_take(first, 1.2, false));
  ASSERT_TRUE(testing::write_test_take(second, 0.8, true));  // no sound: a silent source takes its place
  const auto watermark = round_movie_watermark();
  ASSERT_TRUE(watermark);
  EXPECT_EQ(watermark->image.filename(), "watermark.png");
  EXPECT_EQ(watermark->corner, recorder::Corner::middle_left);

  const fs::path out = dir.path() / "Zentrova_Demo_x.mp4.part";
  CancelToken cancel;
  Reports reports;
  ::testing::internal::CaptureStderr();
  // A 160x90 format keeps the real encode small. round_parts turns the same spans the takes were
  // written with into the part lengths.
  auto sound = encode_movie(takes, round_parts({{1000, 1064}, {1200, 1232}}), EncodeFormat{160, 90, "scale=160:90:flags=lanczos"},
                            watermark, out, cancel, reports.sink());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sound) << log;
  EXPECT_TRUE(*sound);  // the first take's tone
  EXPECT_NEAR(testing::probe_seconds(out), 1.5, 0.1);
  ASSERT_GE(reports.all.size(), 2u);
  // The first report comes before any output and has no second value. The last report is 1.0 with
  // 0, and the fractions never go down in between.
  EXPECT_EQ(reports.all.front(), std::make_pair(0.0, std::optional<std::uint32_t>()));
  EXPECT_EQ(reports.all.back(), std::make_pair(1.0, std::optional<std::uint32_t>(0)));
  for (std::size_t i = 1; i < reports.all.size(); ++i) EXPECT_GE(reports.all[i].first, reports.all[i - 1].first);

  // Without any sound of its own.
  fs::remove(first.folder / "audio.wav");
  ::testing::internal::CaptureStderr();
  // With take 1's sound removed only silent sources remain, so the result is false. The parts
  // given directly equal round_parts of the spans. No filter, watermark or sink is used, and the
  // earlier out is written over.
  auto silent = encode_movie(takes, {1.0, 0.5}, EncodeFormat{160, 90, ""}, std::nullopt, out, cancel, {});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(silent);
  EXPECT_FALSE(*silent);
  EXPECT_NEAR(testing::probe_seconds(out), 1.5, 0.1);
}

// Each case starts with a stale file at the output path, so the final check shows that a failure
// removes whatever was there, not only what it wrote.
TEST(MovieEncode, FailuresLeaveNoOutput) {
  zentrova::testing::TempDir dir;
  const fs::path good = dir.path() / "good";
  const fs::path bad = dir.path() / "bad";
  testing::StandInTake take{good / "take0001", 0, 64, 60};
  fs::create_directories(take.folder);
  ASSERT_TRUE(testing::write_test_take(take, 1.0, true));
  // bad holds a take whose video file is plain text.
  put_file(bad / "take0001/video.mp4", "not a video");
  const struct {
    const char* name;
    fs::path takes;
    std::vector<double> parts;
    std::string program;
    bool cancelled;
    FilmError error;
  } cases[] = {
      {"unreadable take", bad, {1.0}, "", false, FilmError::encode_failed},
      {"no ffmpeg", good, {1.0}, (dir.path() / "no-such-ffmpeg").string(), false, FilmError::encode_failed},
      {"takes and parts differ", good, {1.0, 1.0}, "", false, FilmError::record_failed},
      {"cancelled before the start", good, {1.0}, "", true, FilmError::cancelled},
  };
  for (const auto& c : cases) {
    const fs::path out = dir.path() / "movie.mp4.part";
    put_file(out, "an earlier attempt");
    CancelToken cancel;
    if (c.cancelled) cancel.cancel();
    ::testing::internal::CaptureStderr();
    // An empty program keeps the default. A path that does not exist plays a missing ffmpeg.
    auto r = encode_movie(c.takes, c.parts, EncodeFormat{160, 90, ""}, std::nullopt, out, cancel, {},
                          MovieEncodeHooks{.program = c.program});
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(out)) << c.name;
    // Only the cancel case is excused from logging a "demo movie: " line.
    if (!c.cancelled) {
      EXPECT_NE(log.find("demo movie: "), std::string::npos) << c.name << ": " << log;
    }
  }
}

// 1920 ticks at 64 a second make a 30 s part, long enough that the encode is still running when
// the cancel comes.
TEST(MovieEncode, ACancelKillsTheRunningEncode) {
  zentrova::testing::TempDir dir;
  const fs::path takes = dir.path() / "takes";
  testing::StandInTake take{takes / "take0001", 0, 1920, 60};
  fs::create_directories(take.folder);
  ASSERT_TRUE(testing::write_test_take(take, 30.0, true));
  const fs::path out = dir.path() / "movie.mp4.part";
  CancelToken cancel;
  Reports reports;
  std::chrono::steady_clock::time_point cancelled_at;
  // Cancelled once ffmpeg has reported encoded output: the encode is under way.
  auto sink = reports.sink([&](double f) {
    if (f > 0 && !cancel.cancelled()) {
      cancelled_at = std::chrono::steady_clock::now();
      cancel.cancel();
    }
  });
  // The hook sets a 20 ms poll instead of the default.
  auto r = encode_movie(takes, {30.0}, EncodeFormat{160, 90, "scale=160:90:flags=lanczos"}, std::nullopt, out, cancel, sink,
                        MovieEncodeHooks{.poll = std::chrono::milliseconds(20)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FilmError::cancelled);
  ASSERT_TRUE(cancel.cancelled());
  // The whole call must return within 10 s of the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(out));
  ASSERT_GE(reports.all.size(), 2u);
  // A cancelled encode never sends the final 1.0 report.
  EXPECT_LT(reports.all.back().first, 1.0);  // never reported as done
}

}  // namespace
}  // namespace zentrova::movie
