// Take encoding: sizes and filters, the shot's filter graph and command line, the sound check,
// finding takes and their release, and the encode of a kill movie's takes (with a recording
// runner, and with the real ffmpeg on small test takes).
#include "movie/take_encoding.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "movie/ffmpeg_run.h"
#include "movie/stand_in_game.h"
#include "support/temp_home.h"

namespace zentrova::movie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zentrova::testing::put_file;

// Little-endian bytes of v's low `bytes` bytes, lowest first: le(0x0102, 2) gives "\x02\x01" and
// le(16, 4) gives "\x10\0\0\0". Bits above the requested width are dropped.
std::string le(std::uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xFF);
  return s;
}

// A WAVE file: a "fmt " chunk (format tag, bits) and a "data" chunk, in the order given.
std::string wave(std::uint16_t tag, std::uint16_t bits, std::string_view data, bool data_first = false) {
  // A 16-byte format body for one channel at 48000 Hz. Byte rate and block align follow from
  // `bits`: 16 bits gives 96000 and 2, and 24 bits gives 144000 and 3. Only the format tag and the
  // sample width vary between the tests' files.
  std::string fmt = "fmt " + le(16, 4) + le(tag, 2) + le(1, 2) + le(48000, 4) + le(48000 * bits / 8, 4) + le(bits / 8, 2) + le(bits, 2);
  std::string dat = "data" + le(std::uint32_t(data.size()), 4) + std::string(data);
  // RIFF chunks are padded to an even length. The pad byte is not counted in the data size written
  // just above.
  if (data.size() % 2) dat += '\0';
  // `data_first` puts the data chunk ahead of "fmt ". The sound check cannot parse that layout and
  // falls back to the file size.
  std::string body = "WAVE" + (data_first ? dat + fmt : fmt + dat);
  // The RIFF size counts everything after its own 8-byte header, "WAVE" included.
  return "RIFF" + le(std::uint32_t(body.size()), 4) + body;
}

TEST(TakeEncoding, SizesAndFiltersOfEveryShape) {
  const struct {
    Shape shape;
    Quality quality;
    std::uint32_t w, h;
    std::optional<std::string> shape_filter;
    std::string movie_filter;
  } cases[] = {
      {Shape::wide_16x9, Quality::q1080, 1920, 1080, std::nullopt, "scale=1920:1080:flags=lanczos"},
      {Shape::wide_16x9, Quality::q1440, 2560, 1440, std::nullopt, "scale=2560:1440:flags=lanczos"},
      {Shape::classic_4x3, Quality::q1080, 1440, 1080, std::nullopt, "scale=1440:1080:flags=lanczos"},
      {Shape::classic_4x3, Quality::q1440, 1920, 1440, std::nullopt, "scale=1920:1440:flags=lanczos"},
      {Shape::stretch, Quality::q1080, 1920, 1080, "scale=1920:1080,setsar=1", "scale=1440:1080:flags=lanczos,scale=1920:1080,setsar=1"},
      {Shape::stretch, Quality::q1440, 2560, 1440, "scale=2560:1440,setsar=1", "scale=1920:1440:flags=lanczos,scale=2560:1440,setsar=1"},
      {Shape::square_1x1, Quality::q1080, 1080, 1080, "crop=1080:1080,setsar=1", "scale=1920:1080:flags=lanczos,crop=1080:1080,setsar=1"},
      {Shape::square_1x1, Quality::q1440, 1440, 1440, "crop=1440:1440,setsar=1", "scale=2560:1440:flags=lanczos,crop=1440:1440,setsar=1"},
      {Shape::tall_9x16, Quality::q1080, 1080, 1920, "crop=608:1080,scale=1080:1920:flags=lanczos,setsar=1",
       "scale=1920:1080:flags=lanczos,crop=608:1080,scale=1080:1920:flags=lanczos,setsar=1"},
      {Shape::tall_9x16, Quality::q1440, 1440, 2560, "crop=810:1440,scale=1440:2560:flags=lanczos,setsar=1",
       "scale=2560:1440:flags=lanczos,crop=810:1440,scale=1440:2560:flags=lanczos,setsar=1"},
      {Shape::portrait_3x4, Quality::q1080, 1080, 1440, "crop=810:1080,scale=1080:1440:flags=lanczos,setsar=1",
       "scale=1920:1080:flags=lanczos,crop=810:1080,scale=1080:1440:flags=lanczos,setsar=1"},
      {Shape::portrait_3x4, Quality::q1440, 1440, 1920, "crop=1080:1440,scale=1440:1920:flags=lanczos,setsar=1",
       "scale=2560:1440:flags=lanczos,crop=1080:1440,scale=1440:1920:flags=lanczos,setsar=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.movie_filter);
    // Each movie filter is a base scale (16:9, or 4:3 for classic and stretch) followed by the
    // shape filter when there is one. For tall at 1080, the 1920x1080 picture is cropped to
    // 608x1080 (1080 * 9 / 16 = 607.5, made even) and then scaled up to 1080x1920. Portrait at
    // 1080 crops to 810 (1080 * 3 / 4).
    EXPECT_EQ(output_size(c.shape, c.quality), std::make_pair(c.w, c.h));
    EXPECT_EQ(shape_filter(c.shape, c.quality), c.shape_filter);
    EXPECT_EQ(movie_video_filter(c.shape, c.quality), c.movie_filter);
  }
  // The runs of spaces inside the literals are part of the expected string, not layout.
  const std::string body = "lenscorrection=k1=0.12:k2=0.03,crop=trunc(iw*0.84/2)*2:trunc(ih*0.84/2)*2,         "
                           "scale=1080:1920:flags=lanczos,eq=saturation=0.8:contrast=1.08:gamma=0.96,         "
                           "vignette=angle=PI/4.5,noise=alls=5:allf=t";
  EXPECT_EQ(body_cam_filter(1080, 1920), body);
  OutputOptions o;
  o.shape = Shape::tall_9x16;
  // When the second argument is true, the body camera filter is appended after the shape's movie
  // filter. The default options give the 1080 quality here, as the 1080x1920 size shows.
  const EncodeFormat f = encode_format(o, true);
  EXPECT_EQ(f.width, 1080u);
  EXPECT_EQ(f.height, 1920u);
  EXPECT_EQ(f.filter, "scale=1920:1080:flags=lanczos,crop=608:1080,scale=1080:1920:flags=lanczos,setsar=1," + body);
  EXPECT_EQ(encode_format(o, false).filter, "scale=1920:1080:flags=lanczos,crop=608:1080,scale=1080:1920:flags=lanczos,setsar=1");
}

// Every shot made here covers the same two kills in round 7 as a bullet-camera replay. This lets
// the encode test check kills, round and kind on each result.
PlannedShot shot_with(std::uint32_t start, std::uint32_t end, std::vector<ShotStep> steps) {
  PlannedShot p;
  p.start_tick = start;
  p.end_tick = end;
  p.steps = std::move(steps);
  p.kills = {"1-2", "3-4"};
  p.round = 7;
  p.kind = ShotKind::replay;
  p.camera = ShotCamera::bullet;
  return p;
}

// `index` is the shot's position in the plan, as the encode test's takes with indexes 0, 1 and 3
// show.
ShotTake take_of(std::uint32_t start, std::uint32_t end, std::uint32_t fps, std::size_t index = 0) {
  ShotTake t;
  t.index = index;
  t.start_tick = start;
  t.end_tick = end;
  t.frame_rate = fps;
  return t;
}

// The shot encoder's settings and the output, the end of every shot's command line.
std::vector<std::string> encoder_settings(const std::string& output) {
  // The fixed tail of every shot's command line: H.264 at CRF 16 in yuv420p with BT.709 tags, 60
  // fps, and AAC at 192k and 48 kHz, with the index moved to the front of the file. The output
  // path comes last, and the encode test relies on that to find each run's file.
  std::vector<std::string> t{"-c:v", "libx264", "-preset", "medium", "-crf", "16", "-pix_fmt", "yuv420p", "-colorspace", "bt709",
                             "-color_primaries", "bt709", "-color_trc", "bt709", "-r", "60", "-c:a", "aac", "-b:a", "192k",
                             "-ar", "48000", "-movflags", "+faststart", output};
  return t;
}

TEST(TakeEncoding, TheShotsCommandLines) {
  const std::string filter = "scale=1920:1080:flags=lanczos";
  struct Case {
    std::string what;
    PlannedShot shot;
    ShotTake take;
    bool audio;
    std::vector<std::string> middle;  // after the inputs' common head, before the encoder settings
  };
  // The take's frames are retimed to 120 fps and cut at the steps. Ticks 1000–1096 are 1.5 s at
  // speed 1, and ticks 1096–1144 are 0.75 s stretched twice to 1.5 s, giving 3.0 s in all; the
  // expected values match 64 ticks a second. The slowed segment's sound is set to 24000 Hz,
  // resampled and muted. Each join gets a 0.03 s fade, the first fading out at 1.47 s.
  const std::string example_graph =
      "[0:v]setpts=N/(120*TB),split=2[v0][v1];[v0]trim=start=0.0000:end=1.5000,setpts=(PTS-STARTPTS)*1[p0];[v1]trim=start=1.5000:end=2.2500,setpts=(PTS-STARTPTS)*2[p1];[p0][p1]concat=n=2:v=1:a=0,fps=60,scale=1920:1080:flags=lanczos,setsar=1[v];[1:a]aresample=48000,asplit=2[a0][a1];[a0]atrim=start=0.0000:end=1.5000,asetpts=PTS-STARTPTS,afade=t=out:st=1.4700:d=0.03[q0];[a1]atrim=start=1.5000:end=2.2500,asetpts=PTS-STARTPTS,asetrate=24000,aresample=48000,volume=0,afade=t=in:d=0.03[q1];[q0][q1]concat=n=2:v=0:a=1,apad[a]";
  // Without steps, the shot is a plain -vf encode lasting the take's length: 96 ticks give 1.500
  // s, although the shot ends at 1100. Without sound, a silent lavfi source of that length becomes
  // input 1. In the "slow 3" case two segments start at or before the take's start, so both are
  // empty, and the slowed one is set to 48000 / 3 = 16000 Hz.
  const std::vector<Case> cases{
      {"the worked example", shot_with(1000, 1144, {{1096, 1}, {1144, 2}}), take_of(1000, 1144, 120), true,
       {"-i", "/t/audio.wav", "-t", "3.000", "-filter_complex", example_graph, "-map", "[v]", "-map", "[a]"}},
      {"no steps", shot_with(1000, 1100, {}), take_of(1000, 1096, 60), true,
       {"-i", "/t/audio.wav", "-t", "1.500", "-map", "0:v", "-map", "1:a", "-vf", filter + ",setsar=1"}},
      {"no steps and no sound", shot_with(1000, 1100, {}), take_of(1000, 1096, 60), false,
       {"-f", "lavfi", "-t", "1.500", "-i", "anullsrc=r=48000:cl=stereo", "-t", "1.500", "-map", "0:v", "-map", "1:a", "-vf",
        filter + ",setsar=1"}},
      {"one real-time step", shot_with(1000, 1064, {{1064, 1}}), take_of(1000, 1064, 60), true,
       {"-i", "/t/audio.wav", "-t", "1.000", "-filter_complex",
        "[0:v]setpts=N/(60*TB),split=1[v0];[v0]trim=start=0.0000:end=1.0000,setpts=(PTS-STARTPTS)*1[p0];[p0]concat=n=1:v=1:a=0,fps=60," +
            filter + ",setsar=1[v];[1:a]aresample=48000,asplit=1[a0];[a0]atrim=start=0.0000:end=1.0000,asetpts=PTS-STARTPTS[q0];[q0]concat=n=1:v=0:a=1,apad[a]",
        "-map", "[v]", "-map", "[a]"}},
      {"slow 3, a step before the take, a segment shorter than the fade", shot_with(990, 1064, {{995, 1}, {1000, 3}, {1064, 1}}),
       take_of(1000, 1064, 180), true,
       {"-i", "/t/audio.wav", "-t", "1.000", "-filter_complex",
        "[0:v]setpts=N/(180*TB),split=3[v0][v1][v2];[v0]trim=start=0.0000:end=0.0000,setpts=(PTS-STARTPTS)*1[p0];"
        "[v1]trim=start=0.0000:end=0.0000,setpts=(PTS-STARTPTS)*3[p1];[v2]trim=start=0.0000:end=1.0000,setpts=(PTS-STARTPTS)*1[p2];"
        "[p0][p1][p2]concat=n=3:v=1:a=0,fps=60," + filter + ",setsar=1[v];[1:a]aresample=48000,asplit=3[a0][a1][a2];"
        "[a0]atrim=start=0.0000:end=0.0000,asetpts=PTS-STARTPTS,afade=t=out:st=0.0000:d=0.03[q0];"
        "[a1]atrim=start=0.0000:end=0.0000,asetpts=PTS-STARTPTS,asetrate=16000,aresample=48000,volume=0,afade=t=in:d=0.03,afade=t=out:st=0.0000:d=0.03[q1];"
        "[a2]atrim=start=0.0000:end=1.0000,asetpts=PTS-STARTPTS,afade=t=in:d=0.03[q2];[q0][q1][q2]concat=n=3:v=0:a=1,apad[a]",
        "-map", "[v]", "-map", "[a]"}},
      {"steps without sound", shot_with(1000, 1064, {{1064, 2}}), take_of(1000, 1064, 120), false,
       {"-f", "lavfi", "-t", "2.000", "-i", "anullsrc=r=48000:cl=stereo", "-t", "2.000", "-filter_complex",
        "[0:v]setpts=N/(120*TB),split=1[v0];[v0]trim=start=0.0000:end=1.0000,setpts=(PTS-STARTPTS)*2[p0];[p0]concat=n=1:v=1:a=0,fps=60," +
            filter + ",setsar=1[v]",
        "-map", "[v]", "-map", "1:a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every command line starts with this head, with the take's video as input 0. The case's own
    // part follows, then the encoder settings.
    std::vector<std::string> want{"-hide_banner", "-loglevel", "error", "-y", "-i", "/t/video.mp4"};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    const auto t = encoder_settings("/out/shot_01.mp4");
    want.insert(want.end(), t.begin(), t.end());
    // The audio path is passed only for cases with sound. Without it the arguments bring in the
    // silent lavfi source instead.
    const auto got = shot_arguments("/t/video.mp4", c.audio ? std::optional<fs::path>("/t/audio.wav") : std::nullopt, c.shot,
                                    c.take, filter, "/out/shot_01.mp4");
    EXPECT_EQ(got, want);
  }
  // Shot numbers are padded to two digits, and wider numbers are kept whole.
  EXPECT_EQ(shot_file_name(7), "shot_07.mp4");
  EXPECT_EQ(shot_file_name(100), "shot_100.mp4");
}

TEST(TakeEncoding, WhetherATakeHasSound) {
  zentrova::testing::TempDir dir;
  // The little-endian bytes of one signed 16-bit sample.
  const auto s16 = [](std::int16_t v) { return le(std::uint16_t(v), 2); };
  const struct {
    std::string what;
    std::string bytes;
    bool sound;
  } cases[] = {
      {"16-bit, largest sample 3", wave(1, 16, s16(0) + s16(-3) + s16(2)), false},
      {"16-bit, largest sample 4", wave(1, 16, s16(0) + s16(-4)), true},
      {"24-bit read three bytes a sample", wave(1, 24, le(0, 3) + le(0xFFF000, 3)), true},   // -4096 / 2^23
      {"24-bit quiet", wave(1, 24, le(0x000300, 3) + le(0xFFFD00, 3)), false},            // 768 / 2^23
      {"32-bit float", wave(3, 32, le(0x3F000000, 4)), true},                              // 0.5
      {"32-bit float, NaN ignored", wave(3, 32, le(0x7FC00000, 4) + le(0, 4)), false},
      {"extensible float", [] {
         // An extensible format chunk of 40 bytes whose subformat begins with the float tag 3, so
         // the data's single sample is read as float.
         std::string fmt = "fmt " + le(40, 4) + le(0xFFFE, 2) + le(1, 2) + le(48000, 4) + le(192000, 4) + le(4, 2) + le(32, 2) +
                           le(22, 2) + le(32, 2) + le(4, 4) + le(3, 2) + std::string(14, '\0');
         std::string body = "WAVE" + fmt + "data" + le(4, 4) + le(0x3F000000, 4);
         return "RIFF" + le(std::uint32_t(body.size()), 4) + body;
       }(), true},
      {"64-bit float falls back to the size: 1024 bytes", [] {
         // The file is padded with zeros to exactly 1024 bytes, the largest size at which the
         // fallback still answers no sound.
         std::string w = wave(3, 64, std::string(8, '\0'));
         return w + std::string(1024 - w.size(), '\0');
       }(), false},
      {"64-bit float falls back to the size: 1025 bytes", [] {
         std::string w = wave(3, 64, std::string(8, '\0'));
         return w + std::string(1025 - w.size(), '\0');
       }(), true},
      {"data before fmt falls back to the size", wave(1, 16, s16(1000), true), false},
      {"not a WAVE file, 1025 bytes", std::string(1025, 'x'), true},
      {"not a WAVE file, 1024 bytes", std::string(1024, 'x'), false},
      {"an empty data chunk", wave(1, 16, ""), false},
  };
  // In 16 bits the threshold lies between 3 and 4, so a peak of 4 / 32768 counts as sound. Files
  // the check cannot read (64-bit float, data before fmt, or no WAVE at all) fall back to their
  // size and have sound only above 1024 bytes. Stderr is captured for each case so its log lines
  // stay out of the test output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir.path() / "audio.wav";
    put_file(p, c.bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(take_has_sound(p), c.sound);
    (void)::testing::internal::GetCapturedStderr();
  }
  ::testing::internal::CaptureStderr();
  put_file(dir.path() / "audio.wav", wave(1, 16, s16(-4)));
  (void)take_has_sound(dir.path() / "audio.wav");
  // The logged peak is the largest sample over full scale: 4 / 32768 = 0.000122, printed as
  // 0.00012.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "demo movie: take sound peak 0.00012\n");
  // A missing file counts as no sound rather than an error.
  EXPECT_FALSE(take_has_sound(dir.path() / "missing.wav"));
  // 0x800000 is the most negative 24-bit sample, so its size over 2^23 is exactly 1.0. The
  // expected value shows the lone trailing byte changes nothing.
  EXPECT_DOUBLE_EQ(sound_peak(le(0x800000, 3) + "\x01"), 1.0);
}

TEST(TakeEncoding, TakesAreFoundInPathOrderAndWaitedFor) {
  zentrova::testing::TempDir dir;
  const fs::path takes = dir.path() / "takes";
  // A takes folder that does not exist gives no takes rather than an error.
  EXPECT_TRUE(find_takes(takes).empty());
  fs::create_directories(takes);
  // An empty folder counts as readable.
  EXPECT_TRUE(takes_readable(takes));
  for (const char* name : {"take0010/video.mp4", "take0002/video.mp4", "take0002/audio.wav", "take0001/video.mp4",
                           "take0001/audio.wav", "take0003/Video.mp4", "take0004/sub/video.mp4", "loose.txt"})
    put_file(takes / name, "x");
  fs::create_directories(takes / "take0010" / "audio.wav");  // a folder is no sound file
  // Takes come in path order, so take0010 sorts after take0004. "Video.mp4" with a capital letter
  // is not found, while a video in a subfolder is. The loose file is ignored, and a missing
  // audio.wav, or a folder in its place, gives nullopt.
  const std::vector<TakeFiles> want{
      {takes / "take0001/video.mp4", takes / "take0001/audio.wav"},
      {takes / "take0002/video.mp4", takes / "take0002/audio.wav"},
      {takes / "take0004/sub/video.mp4", std::nullopt},
      {takes / "take0010/video.mp4", std::nullopt},
  };
  EXPECT_EQ(find_takes(takes), want);

  EXPECT_TRUE(takes_readable(takes));
  // One take file held open for writing makes the whole folder unreadable.
  const int held = ::open((takes / "take0002/audio.wav").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  EXPECT_FALSE(takes_readable(takes));
  CancelToken cancel;
  const auto before = std::chrono::steady_clock::now();
  // The file is still held, so the wait can end only at its limit, and the elapsed time checks
  // that. The cancel token is never set.
  wait_takes_released(takes, 100ms, 20ms, cancel);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
  ::close(held);
  EXPECT_TRUE(takes_readable(takes));
}

// A runner that records each command line and answers from a script.
struct Recorder {
  // Every command line given to the runner, in call order.
  std::vector<std::vector<std::string>> runs;
  // Called with the number of runs so far, the current one included, counting from 1. True means
  // the run succeeded.
  std::function<bool(std::size_t)> answer = [](std::size_t) { return true; };
  FfmpegRun run() {
    // The returned runner keeps a pointer to this Recorder, so the Recorder must outlive every use
    // of it.
    return [this](const std::vector<std::string>& args) {
      runs.push_back(args);
      return answer(runs.size());
    };
  }
};

TEST(TakeEncoding, TheTakesOfAKillMovieBecomeShots) {
  zentrova::testing::TempDir dir;
  const fs::path takes = dir.path() / "takes";
  const fs::path out = dir.path() / "movie";
  fs::create_directories(out);
  std::string loud = wave(1, 16, le(20000, 2));
  put_file(takes / "take0001/video.mp4", "v");
  put_file(takes / "take0001/audio.wav", loud);
  put_file(takes / "take0002/video.mp4", "v");
  put_file(takes / "take0002/audio.wav", wave(1, 16, le(0, 2)));  // silent
  put_file(takes / "take0003/video.mp4", "v");
  // There are four planned shots but takes only for plan positions 0, 1 and 3. The shot at 300–364
  // has no take and is not encoded, so three shots come out, numbered 1 to 3.
  const std::vector<PlannedShot> plan{shot_with(100, 164, {}), shot_with(200, 264, {{232, 1}, {264, 4}}),
                                      shot_with(300, 364, {}), shot_with(400, 464, {})};
  const std::vector<ShotTake> shot_takes{take_of(100, 164, 60, 0), take_of(200, 264, 240, 1), take_of(400, 464, 60, 3)};
  const EncodeFormat format{1080, 1920, "scale=1920:1080:flags=lanczos"};
  CancelToken cancel;
  std::vector<std::pair<double, std::uint32_t>> reports;
  Recorder r;
  ::testing::internal::CaptureStderr();
  auto shots = encode_takes(takes, plan, shot_takes, format, out, cancel, r.run(),
                            [&](double f, std::uint32_t left) { reports.emplace_back(f, left); });
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shots);
  ASSERT_EQ(shots->size(), 3u);
  ASSERT_EQ(r.runs.size(), 3u);
  // Take 1 has loud sound, take 2 only zero samples, and take 3 no audio file. Only the first shot
  // keeps its sound; the others use the silent source.
  const bool sounds[] = {true, false, false};
  // Shot 2 runs 32 ticks at speed 1 (0.5 s), then 32 ticks slowed four times (0.5 s × 4 = 2.0 s).
  const double seconds[] = {1.0, 0.5 + 2.0, 1.0};
  for (std::size_t i = 0; i < 3; ++i) {
    const MovieShot& m = (*shots)[i];
    EXPECT_EQ(m.path, (out / shot_file_name(i + 1)).string());
    EXPECT_EQ(r.runs[i].back(), m.path);
    EXPECT_EQ(m.sound, sounds[i]) << i;
    EXPECT_DOUBLE_EQ(m.seconds, seconds[i]);
    EXPECT_EQ(m.width, 1080u);
    EXPECT_EQ(m.height, 1920u);
    EXPECT_EQ(m.kills, 2u);
    EXPECT_EQ(m.round, 7u);
    EXPECT_EQ(m.kind, ShotKind::replay);
    const bool silent_source = std::find(r.runs[i].begin(), r.runs[i].end(), "anullsrc=r=48000:cl=stereo") != r.runs[i].end();
    EXPECT_EQ(silent_source, !sounds[i]);
  }
  // There is one progress report per shot: fractions 1/3, 2/3 and 1, the last with no shots left.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_DOUBLE_EQ(reports[2].first, 1.0);
  EXPECT_EQ(reports[2].second, 0u);
  EXPECT_NEAR(reports[0].first, 1.0 / 3, 1e-12);

  // A failed encode with the take's sound is tried once more without it.
  Recorder once;
  // Only the very first run fails. It is retried without the take's sound, so there are four runs
  // in all and the first shot ends up without sound.
  once.answer = [](std::size_t n) { return n != 1; };
  ::testing::internal::CaptureStderr();
  auto retried = encode_takes(takes, plan, shot_takes, format, out, cancel, once.run(), {});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(retried);
  EXPECT_FALSE((*retried)[0].sound);
  EXPECT_EQ(once.runs.size(), 4u);
  EXPECT_NE(log.find("demo movie: shot 1 encoded again without its sound\n"), std::string::npos);

  // Failures.
  Recorder failing;
  failing.answer = [](std::size_t) { return false; };
  ::testing::internal::CaptureStderr();
  auto failed = encode_takes(takes, plan, shot_takes, format, out, cancel, failing.run(), {});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FilmError::encode_failed);
  // The first shot's encode and its retry without sound both fail, and the encode stops there
  // without touching the other shots.
  EXPECT_EQ(failing.runs.size(), 2u);

  ::testing::internal::CaptureStderr();
  // Three take folders exist but only one take is given. That mismatch is logged and reported as a
  // recording failure before any run.
  auto mismatch = encode_takes(takes, plan, {shot_takes[0]}, format, out, cancel, r.run(), {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "demo movie: 3 takes for 1 shots\n");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), FilmError::record_failed);

  CancelToken set;
  // A token that is already cancelled ends the call with `cancelled`.
  set.cancel();
  auto cancelled = encode_takes(takes, plan, shot_takes, format, out, set, r.run(), {});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), FilmError::cancelled);
}

TEST(TakeEncoding, RealTakesAreEncodedAndACancelKillsTheRunningEncode) {
  zentrova::testing::TempDir dir;
  const fs::path takes = dir.path() / "takes";
  const fs::path out = dir.path() / "movie";
  fs::create_directories(out);
  testing::StandInTake first{takes / "take0001", 100, 164, 120};
  testing::StandInTake second{takes / "take0002", 200, 232, 60};
  fs::create_directories(first.folder);
  fs::create_directories(second.folder);
  // Take 1 is one second with sound, recorded at 120 fps. Take 2 is half a second with no sound
  // file.
  ASSERT_TRUE(testing::write_test_take(first, 1.0, false));
  ASSERT_TRUE(testing::write_test_take(second, 0.5, true));  // a take without sound
  // Shot 1 is 32 ticks at speed 1 (0.5 s) plus 32 ticks slowed twice (1.0 s), 1.5 s in all.
  // ffprobe then checks that length on the real file within 0.1 s.
  const std::vector<PlannedShot> plan{shot_with(100, 164, {{132, 1}, {164, 2}}), shot_with(200, 232, {})};
  const std::vector<ShotTake> shot_takes{take_of(100, 164, 120, 0), take_of(200, 232, 60, 1)};
  // A tiny 160x90 output keeps the real encodes quick.
  const EncodeFormat format{160, 90, "scale=160:90:flags=lanczos"};
  CancelToken cancel;
  ::testing::internal::CaptureStderr();
  auto shots = encode_takes(takes, plan, shot_takes, format, out, cancel, cancellable_ffmpeg("ffmpeg", cancel), {});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shots);
  ASSERT_EQ(shots->size(), 2u);
  EXPECT_TRUE((*shots)[0].sound);
  EXPECT_FALSE((*shots)[1].sound);
  EXPECT_DOUBLE_EQ((*shots)[0].seconds, 1.5);
  EXPECT_DOUBLE_EQ((*shots)[1].seconds, 0.5);
  EXPECT_NEAR(testing::probe_seconds(out / "shot_01.mp4"), 1.5, 0.1);
  EXPECT_NEAR(testing::probe_seconds(out / "shot_02.mp4"), 0.5, 0.1);

  // A cancel reaches a running ffmpeg: it is killed at once, not waited for.
  CancelToken stop;
  const auto run = cancellable_ffmpeg("ffmpeg", stop);
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.cancel();
  });
  const auto before = std::chrono::steady_clock::now();
  // -re reads the 30 s test source in real time, so this run would otherwise last about 30 s.
  // Finishing under 10 s with false shows the cancel after 200 ms stopped it.
  const bool ok = run({"-hide_banner", "-loglevel", "error", "-y", "-re", "-f", "lavfi", "-i", "testsrc2=size=32x32:rate=10",
                       "-t", "30", "-f", "null", "-"});
  canceller.join();
  EXPECT_FALSE(ok);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
}  // namespace zentrova::movie
