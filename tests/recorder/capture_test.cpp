// The capture's command line and its arithmetic, the encoder options, the status record, and the
// ring's segment handling.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <future>

#include "core/fs.h"
#include "recorder/capture.h"
#include "recorder/clips.h"
#include "recorder/encoders.h"
#include "recorder/status.h"
#include "platform/child_process.h"
#include "support/file_size_limit.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace zentrova::recorder {
namespace {

using testing::TempDir;

platform::MonitorInfo monitor(std::uint32_t w, std::uint32_t h) {
  platform::MonitorInfo m;
  m.id = "M";
  m.width = w;
  m.height = h;
  m.primary = true;
  return m;
}

TEST(CaptureSize, Table) {
  struct Row {
    std::optional<platform::MonitorInfo> mon;
    std::uint32_t height;
    OutputSize out;
  };
  const Row rows[] = {
      {monitor(2560, 1440), 1080, {1920, 1080, true}}, {monitor(1366, 768), 720, {1280, 720, true}},
      {monitor(3440, 1440), 1080, {2580, 1080, true}}, {monitor(1920, 1080), 0, {1920, 1080, false}},
      {monitor(1920, 1080), 1440, {1920, 1080, false}}, {std::nullopt, 720, {1280, 720, false}},
      {std::nullopt, 0, {1920, 1080, false}},           {monitor(1, 1), 0, {2, 2, false}},
  };
  for (const Row& r : rows) EXPECT_EQ(capture_output_size(r.mon, r.height), r.out) << r.height;
}

TEST(CaptureBitrate, Table) {
  struct Row {
    std::uint32_t w, h, fps;
    CaptureQuality q;
    std::uint32_t kbps;
  };
  const Row rows[] = {
      {1920, 1080, 60, CaptureQuality::low, 8000},     {1920, 1080, 60, CaptureQuality::medium, 14000},
      {1920, 1080, 60, CaptureQuality::high, 22000},   {1920, 1080, 60, CaptureQuality::ultra, 40000},
      {2560, 1440, 60, CaptureQuality::medium, 22183}, {1280, 720, 30, CaptureQuality::low, 2486},
      {1920, 1080, 30, CaptureQuality::low, 4756},     {3840, 2160, 60, CaptureQuality::high, 66691},
      {3840, 2160, 144, CaptureQuality::ultra, 150000}, {320, 200, 30, CaptureQuality::low, 2000},
  };
  for (const Row& r : rows) EXPECT_EQ(capture_bitrate_kbps(r.w, r.h, r.fps, r.q), r.kbps) << r.w << "x" << r.h;
}

TEST(WatermarkFilter, Table) {
  struct Row {
    std::uint32_t w, h;
    const char* size;
    const char* at[5];  // top-left, top-right, bottom-left, bottom-right, middle-left
  };
  const Row rows[] = {
      {1920, 1080, "210:62", {"28:28", "1682:28", "28:998", "1682:998", "28:513"}},
      {2560, 1440, "280:82", {"37:37", "2243:37", "37:1331", "2243:1331", "37:684"}},
      {1280, 720, "140:42", {"19:19", "1121:19", "19:665", "1121:665", "19:342"}},
      {1080, 1920, "210:62", {"28:28", "842:28", "28:1648", "842:1648", "28:933"}},
  };
  for (const Row& r : rows) {
    for (int c = 0; c < 5; ++c) {
      std::string f = watermark_overlay_filter(3, r.w, r.h, static_cast<Corner>(c));
      EXPECT_EQ(f, std::string("[pic];[3:v]scale=") + r.size + ",format=rgba[wm];[pic][wm]overlay=" + r.at[c] +
                       ":format=auto");
    }
  }
}

// After the conversion to the encoder's 4:2:0 format the picture is converted once, to the
// format the blend takes, and blended there; an odd column or row (where a 4:2:0 overlay cannot
// start) gets one transparent column or row in front, so the picture's pixels keep the places of
// the RGBA overlay above.
TEST(WatermarkFilter, AfterThePixelFormatConversion) {
  struct Row {
    std::uint32_t w, h;
    Corner corner;
    const char* format;
    const char* text;
  };
  const Row rows[] = {
      {1920, 1080, Corner::top_left, "yuv420p",
       "[pic];[3:v]scale=210:62,format=yuva420p[wm];[pic][wm]overlay=28:28:format=yuv420"},
      {1920, 1080, Corner::middle_left, "yuv420p",
       "[pic];[3:v]scale=210:62,format=yuva444p,pad=210:63:0:1:color=black@0,format=yuva420p[wm];[pic][wm]overlay="
       "28:512:format=yuv420"},
      {1280, 720, Corner::middle_left, "nv12",
       "[pic];[3:v]scale=140:42,format=yuva444p,pad=141:42:1:0:color=black@0,format=yuva420p[wm];[pic][wm]overlay="
       "18:342:format=yuv420"},
      {2560, 1440, Corner::bottom_right, "nv12",
       "[pic];[3:v]scale=280:82,format=yuva444p,pad=281:83:1:1:color=black@0,format=yuva420p[wm];[pic][wm]overlay="
       "2242:1330:format=yuv420"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(watermark_overlay_filter(3, r.w, r.h, r.corner, r.format), r.text) << r.w << "x" << r.h;
  }
}

TEST(ConcatList, EscapesQuotesAndBackslashes) {
  EXPECT_EQ(concat_list_line("C:\\clips\\O'Neil.ts"), "file 'C:/clips/O'\\''Neil.ts'\n");
  EXPECT_EQ(concat_list_text({"/a/b.ts", "/c.ts"}), "file '/a/b.ts'\nfile '/c.ts'\n");
  EXPECT_EQ(concat_list_text({}), "");
}

TEST(EncoderArgs, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(encoder_args("h264_nvenc", CaptureQuality::high, 22000),
            (V{"-preset", "p4", "-tune", "hq", "-rc", "vbr", "-b:v", "22000k", "-maxrate", "33000k", "-bufsize",
               "44000k", "-spatial-aq", "1"}));
  EXPECT_EQ(encoder_args("h264_qsv", CaptureQuality::medium, 2001),
            (V{"-preset", "faster", "-b:v", "2001k", "-maxrate", "3001k", "-bufsize", "4002k"}));
  EXPECT_EQ(encoder_args("h264_qsv", CaptureQuality::high, 2000)[1], "medium");
  EXPECT_EQ(encoder_args("h264_amf", CaptureQuality::low, 2000)[3], "speed");
  EXPECT_EQ(encoder_args("libx264", CaptureQuality::low, 2000)[1], "ultrafast");
  EXPECT_EQ(encoder_args("libx264", CaptureQuality::ultra, 2000)[1], "superfast");
}

std::vector<std::string>::const_iterator find_arg(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a);
}

TEST(CaptureArgs, ScreenIsInputZeroAndTheOthersShift) {
  CaptureConfig c;
  c.monitor = monitor(2560, 1440);
  c.monitor->left = 1920;
  c.display = ":7";
  c.fps = 60;
  c.quality = CaptureQuality::medium;
  c.encoder = "libx264";
  c.capture_cursor = false;
  c.ring_length = 27;
  c.first_segment = 1042;  // a run after others: its names follow theirs
  c.watermark_png = "/tmp/wm.png";
  c.watermark_corner = Corner::top_left;
  WebcamInput cam;
  cam.device_id = "cam";
  cam.input_args = {"-f", "v4l2", "-i", "/dev/video0"};
  cam.overlay_filter = [](std::uint64_t index, std::uint32_t, std::uint32_t, std::uint64_t, std::string_view format) {
    return "[pic];[" + std::to_string(index) + ":v]null[cam];[pic][cam]overlay:" + std::string(format);
  };
  c.webcam = cam;
  RecorderLinks links;
  std::size_t audio_first = 0;
  links.audio_input_args = [](const std::vector<AudioSource>&, std::vector<std::string>& args) {
    args.insert(args.end(), {"-i", "tcp://127.0.0.1:1"});
  };
  links.audio_filter_graph = [&](const std::vector<AudioSource>&, std::size_t first) {
    audio_first = first;
    return std::string("[2:a]anull[a]");
  };
  std::optional<AudioCapture> audio(std::in_place);
  audio->sources.push_back(AudioSource{48000, 2, 1, AudioSourceKind::Game});
  auto args = capture_args("/buf", c, 1234, audio, links);

  ASSERT_GE(args.size(), 19u);
  // "-copyts" keeps x11grab's grab times (wall clock, microseconds); the filter takes t0 off them.
  // ffmpeg reports its progress on its standard output. The grabber's queue is short.
  EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 19)),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-copyts",
                                      "-thread_queue_size", "2", "-f", "x11grab", "-framerate", "60", "-draw_mouse", "0", "-video_size",
                                      "2560x1440", "-i", ":7+1920,0"}));
  auto fc = find_arg(args, "-filter_complex");
  ASSERT_NE(fc, args.end());
  const std::string& filter = *(fc + 1);
  // Both overlays blend in the encoder's pixel format, after the conversion.
  EXPECT_EQ(filter, "[0:v]setpts='PTS-1234/(TB*1000000)',format=yuv420p[pic];[1:v]null[cam];[pic][cam]overlay:yuv420p" +
                        watermark_overlay_filter(2, 2560, 1440, Corner::top_left, "yuv420p") + "[v]");
  EXPECT_EQ(audio_first, 3u);  // the first sound input follows screen, webcam and watermark
  EXPECT_NE(find_arg(args, "[a]"), args.end());
  EXPECT_EQ(find_arg(args, "-an"), args.end());
  auto bv = find_arg(args, "-b:v");
  ASSERT_NE(bv, args.end());
  EXPECT_EQ(*(bv + 1), "22183k");
  EXPECT_EQ(*(bv + 3), "33274k");
  EXPECT_EQ(*(bv + 5), "44366k");
  // The muxer never wraps the names: the recorder keeps the ring's length.
  EXPECT_EQ(find_arg(args, "-segment_wrap"), args.end());
  auto first = find_arg(args, "-segment_start_number");
  ASSERT_NE(first, args.end());
  EXPECT_EQ(*(first + 1), "1042");
  EXPECT_EQ(args.back(), "/buf/seg_%03d.ts");
}

TEST(CaptureArgs, PicturesAtTheirGrabTimesAndSegmentsThatCarryTheirOrigin) {
  CaptureConfig c;
  c.display = ":1";
  c.fps = 60;
  auto args = capture_args("/b", c, 1700000000123456, std::nullopt, RecorderLinks{});
  auto after = [&](const std::string& option) -> std::string {
    auto it = find_arg(args, option);
    return it == args.end() || it + 1 == args.end() ? "(absent)" : *(it + 1);
  };
  // A variable rate: no copies to fill a grid. Key frames by time, one per second of footage;
  // "-g" stays the most frames between two.
  EXPECT_EQ(after("-fps_mode:v"), "vfr");
  EXPECT_EQ(after("-force_key_frames"), "expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+1))");
  EXPECT_EQ(after("-g"), "60");
  EXPECT_EQ(after("-r"), "(absent)");
  // The origin in each segment's service description, the muxer's offset stated.
  EXPECT_EQ(after("-metadata"), "service_name=zentrova-origin-1700000000123456");
  EXPECT_EQ(after("-muxdelay"), "0.7");
  // All of them come before the output.
  EXPECT_LT(find_arg(args, "-fps_mode:v"), find_arg(args, "segment"));
  EXPECT_LT(find_arg(args, "-metadata"), find_arg(args, "segment"));
}

// The video packets of a file as ffprobe reads them: presentation times (seconds) and key flags.
struct ProbedPicture {
  double t = 0;
  bool key = false;
};

std::vector<ProbedPicture> probed_pictures(const fs::path& file) {
  auto probe = platform::run_child({"sh", "-c",
                                    "ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 "
                                    "\"$0\" 1>&2",
                                    file.string()},
                                   std::chrono::seconds(60));
  std::vector<ProbedPicture> out;
  if (!probe.ok() || probe->exit_code != 0) return out;
  std::istringstream lines(probe->error_output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto comma = line.find(',');
    if (comma == std::string::npos || comma == 0) continue;  // ffprobe's blank lines between packets
    out.push_back({std::stod(line.substr(0, comma)), line.find('K', comma) != std::string::npos});
  }
  return out;
}

// The pictures' times jump (a stall, a suspend, the clock stepping): a test pattern at 10
// pictures a second with 8 s missing after its fourth second, through the capture's own output
// arguments. Key frames go on one a second of footage, with no burst after the gap, and the
// segment muxer, which cuts at key frames, makes no segment of a picture or two.
TEST(CaptureArgs, KeyFramesOneASecondAcrossAGapInThePictureTimes) {
  TempDir dir;
  CaptureConfig c;
  c.display = ":1";
  c.fps = 60;
  c.ring_length = 100;
  const auto args = capture_args(dir.path(), c, 1700000000000000, std::nullopt, RecorderLinks{});
  auto output = find_arg(args, "-map");  // the capture's output side: from the picture's map on
  ASSERT_NE(output, args.end());
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=160x120:rate=10:duration=16", "-filter_complex",
                                   "[0:v]setpts='PTS+if(gte(T,4),8/TB,0)',format=yuv420p[v]"};
  argv.insert(argv.end(), output, args.end());
  auto run = platform::run_child(argv, std::chrono::seconds(120));
  ASSERT_TRUE(run.ok());
  ASSERT_FALSE(run->timed_out);
  ASSERT_EQ(run->exit_code, 0) << run->error_output;

  std::vector<std::vector<ProbedPicture>> segments;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().extension() != ".ts") continue;
    segments.push_back(probed_pictures(e.path()));
    ASSERT_FALSE(segments.back().empty()) << e.path();
  }
  std::sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a.front().t < b.front().t; });
  ASSERT_GE(segments.size(), 6u);
  std::vector<double> keys;
  std::size_t pictures = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    EXPECT_TRUE(seg.front().key) << "segment " << i;
    // A second of footage at least (the last segment is cut by the end of the input).
    if (i + 1 < segments.size()) {
      EXPECT_GE(seg.size(), 9u) << "segment " << i << " from " << seg.front().t;
    }
    for (const auto& p : seg) {
      if (p.key) keys.push_back(p.t);
    }
    pictures += seg.size();
  }
  EXPECT_EQ(pictures, 160u);
  // 16 seconds of footage (0 to 4 s and 12 to 24 s): about 16 key frames, never two within a second.
  EXPECT_GE(keys.size(), 15u);
  EXPECT_LE(keys.size(), 17u);
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_GE(keys[i] - keys[i - 1], 0.95) << "at " << keys[i];
}

TEST(CaptureArgs, WithoutSoundOrExtrasAndPixelFormats) {
  CaptureConfig c;
  c.display = ":1";
  c.fps = 30;
  for (auto [encoder, tail] : {std::pair<std::string, std::string>{"libx264", ",format=yuv420p[v]"},
                               {"h264_qsv", ",format=nv12[v]"},
                               {"h264_amf", ",format=nv12[v]"},
                               {"h264_nvenc", "[0:v]setpts='PTS-5/(TB*1000000)'[v]"}}) {
    c.encoder = encoder;
    auto args = capture_args("/b", c, 5, std::nullopt, RecorderLinks{});
    EXPECT_EQ(std::count(args.begin(), args.end(), "-filter_complex"), 1);
    EXPECT_NE(find_arg(args, "-an"), args.end());
    EXPECT_NE(find_arg(args, "1920x1080"), args.end());  // no monitor: the fall-back size
    EXPECT_NE(find_arg(args, ":1+0,0"), args.end());
    const std::string& filter = *(find_arg(args, "-filter_complex") + 1);
    EXPECT_EQ(filter.substr(filter.size() - tail.size()), tail) << encoder;
    EXPECT_EQ(filter.find("scale"), std::string::npos);
  }
}

TEST(CaptureArgs, TheWatermarkFollowsThePixelFormat) {
  CaptureConfig c;
  c.display = ":1";
  c.watermark_png = "/tmp/wm.png";
  for (auto [encoder, format] : {std::pair<std::string, std::string>{"libx264", "yuv420p"},
                                 {"h264_qsv", "nv12"},
                                 {"h264_nvenc", ""}}) {
    c.encoder = encoder;
    auto args = capture_args("/b", c, 5, std::nullopt, RecorderLinks{});
    const std::string& filter = *(find_arg(args, "-filter_complex") + 1);
    const std::string wm = watermark_overlay_filter(1, 1920, 1080, Corner::middle_left, format);
    EXPECT_EQ(filter, "[0:v]setpts='PTS-5/(TB*1000000)'" + (format.empty() ? "" : ",format=" + format) + wm + "[v]")
        << encoder;
  }
}

TEST(Status, BeforeAnyCapture) {
  RecorderCore core;
  auto s = build_status(core);
  Json j = s.to_json();
  EXPECT_EQ(j.dump(),
            R"({"supported":true,"state":"off","encoder":null,"bufferedSeconds":0,"clipSeconds":30,"saving":false,)"
            R"("error":null,"lowDisk":false,"freeBytes":null,"hotkeyUnavailable":false,"sessionHotkeyUnavailable":false,)"
            R"("audio":[],"sessionSeconds":null,"sessionSaving":false,"webcam":false,"nvidiaDriverOld":false})");
  EXPECT_EQ(tray_state_of(core), 0);
}

TEST(Status, ErrorAndLowDiskBoundary) {
  RecorderCore core;
  core.error = error(ErrorCode::disk_full);
  core.hotkey_unavailable = true;
  core.free_bytes = 5ull << 30;
  auto s = build_status(core);
  EXPECT_EQ(s.state, "error");
  EXPECT_FALSE(s.low_disk);
  EXPECT_FALSE(s.hotkey_unavailable);  // only while recording
  EXPECT_EQ(tray_state_of(core), 2);
  core.free_bytes = (5ull << 30) - 1;
  EXPECT_TRUE(build_status(core).low_disk);
}

// ---- the ring ----------------------------------------------------------------------------------

void touch(const fs::path& p, std::time_t mtime) {
  std::ofstream(p) << "x";
  struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  ::utimes(p.c_str(), tv);
}

TEST(Ring, OrderedByNumberAndOnlyRingSegments) {
  // Names never come back, so their numbers give the order whatever the write times say (a
  // clock stepped back, a coarse file-system clock).
  TempDir dir;
  touch(dir.path() / "seg_007.ts", 1000);
  touch(dir.path() / "seg_000.ts", 1010);
  touch(dir.path() / "seg_003.ts", 1005);
  touch(dir.path() / "seg_1000.ts", 900);  // past three digits
  for (const char* other : {"notes.TS", "concat.txt", ".ts", "other.ts", "seg_.ts", "seg_x1.ts", "seg_-1.ts",
                            "seg_1.ts.part"}) {
    touch(dir.path() / other, 1001);
  }
  fs::create_directories(dir.path() / "seg_004.ts");  // not a file
  auto list = list_segments(dir.path());
  std::vector<std::string> names;
  std::vector<std::uint64_t> numbers;
  for (const auto& e : list) {
    names.push_back(e.path.filename().string());
    numbers.push_back(e.number);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"seg_000.ts", "seg_003.ts", "seg_007.ts", "seg_1000.ts"}));
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 3, 7, 1000}));
  EXPECT_TRUE(list_segments(dir.path() / "missing").empty());
}

TEST(Ring, TheOpenSegmentIsTheNewestOfTheRunThatWrites) {
  std::vector<SegmentEntry> ring;
  for (std::uint64_t n : {4, 5, 6}) ring.push_back({"seg_00" + std::to_string(n) + ".ts", WallTime{}, n});
  const struct {
    std::optional<std::uint64_t> writing_from;
    std::optional<std::uint64_t> open;
  } cases[] = {
      {std::nullopt, std::nullopt},  // no ffmpeg writes: every segment is final
      {0, 6},                        // a run that began before these
      {6, 6},                        // a run whose first segment is the newest
      {7, std::nullopt},             // a new run that has not opened its first segment yet
  };
  for (const auto& c : cases) {
    const SegmentEntry* open = open_segment(ring, c.writing_from);
    EXPECT_EQ(open ? std::optional<std::uint64_t>(open->number) : std::nullopt, c.open)
        << c.writing_from.value_or(999);
  }
  EXPECT_EQ(open_segment({}, 0), nullptr);
}

// The names a recording's runs write never come back: a new run (a restart) numbers on after
// the last segment there is and after every number handed out, even once those files are gone.
TEST(Ring, RunsNumberOnAndNeverRepeatAName) {
  TempDir dir;
  SegmentRing ring;
  touch(dir.path() / "seg_005.ts", 1000);  // left by an earlier process
  ring.begin_recording(dir.path());
  EXPECT_EQ(ring.recording_floor(), 6u);
  EXPECT_EQ(ring.writing_from(), std::nullopt);
  EXPECT_EQ(ring.begin_run(dir.path()), 6u);
  EXPECT_EQ(ring.writing_from(), std::optional<std::uint64_t>(6));
  touch(dir.path() / "seg_006.ts", 1001);
  touch(dir.path() / "seg_007.ts", 1002);
  ring.end_run();  // the run's ffmpeg has exited
  EXPECT_EQ(ring.writing_from(), std::nullopt);
  EXPECT_EQ(ring.begin_run(dir.path()), 8u);
  ring.end_run();
  for (const auto& e : list_segments(dir.path())) fs::remove(e.path);
  EXPECT_EQ(ring.begin_run(dir.path()), 8u);  // a run that wrote nothing leaves no gap
  ring.end_run();
  ring.begin_recording(dir.path());
  EXPECT_EQ(ring.recording_floor(), 8u);
}

// Pruning keeps the newest `keep` segments of the current recording, the segment being written
// and whatever a save or a session holds; the rest goes, earlier recordings first.
TEST(Ring, PruningSparesTheOpenSegmentAndWhatIsHeld) {
  using Numbers = std::vector<std::uint64_t>;
  struct Case {
    const char* name;
    std::size_t keep;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> held;
    bool writing;
    Numbers left;   // after a pruning with the hold
    Numbers after;  // after one more, the hold released
  };
  // Segments 0-2 belong to an earlier recording; 3-9 to the current one (its run began at 3).
  const Case cases[] = {
      {"ring length", 4, std::nullopt, true, {6, 7, 8, 9}, {6, 7, 8, 9}},
      {"a held span survives", 4, std::pair<std::uint64_t, std::uint64_t>{1, 4}, true, {1, 2, 3, 4, 6, 7, 8, 9},
       {6, 7, 8, 9}},
      {"a hold from a number on", 2, std::pair<std::uint64_t, std::uint64_t>{5, SegmentRing::kNoEnd}, true,
       {5, 6, 7, 8, 9}, {8, 9}},
      {"the open one is never removed", 0, std::nullopt, true, {9}, {9}},
      {"after the run ended nothing is open", 0, std::nullopt, false, {}, {}},
  };
  const auto numbers = [](const fs::path& folder) {
    Numbers out;
    for (const auto& e : list_segments(folder)) out.push_back(e.number);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SegmentRing ring;
    for (int n = 0; n < 3; ++n) touch(dir.path() / ("seg_00" + std::to_string(n) + ".ts"), 1000 + n);
    ring.begin_recording(dir.path());
    ASSERT_EQ(ring.begin_run(dir.path()), 3u);
    for (int n = 3; n < 10; ++n) touch(dir.path() / ("seg_00" + std::to_string(n) + ".ts"), 1000 + n);
    if (!c.writing) ring.end_run();
    SegmentRing::Hold hold;
    if (c.held) {
      hold = ring.hold_from(0);
      hold.narrow(c.held->first, c.held->second);
    }
    ring.prune(c.keep);
    EXPECT_EQ(numbers(dir.path()), c.left);
    hold.release();
    ring.prune(c.keep);
    EXPECT_EQ(numbers(dir.path()), c.after);
  }
}

TEST(Ring, SpanSelectionOfSegmentsWithoutStamps) {
  // Files without the capture's stamps count as the two seconds before their write time.
  using std::chrono::seconds;
  WallTime base{seconds(1000)};
  std::vector<SegmentEntry> entries;
  for (int i = 0; i < 10; ++i) {
    entries.push_back({"s" + std::to_string(i), base + seconds(2 * i), static_cast<std::uint64_t>(i)});
  }
  // Segments end at 1000, 1002, ..., 1018; the span (1005, 1011) overlaps those ending at
  // 1006, 1008, 1010 and 1012.
  std::vector<fs::path> chosen;
  for (const auto& c : select_span_segments(entries, base + seconds(5), base + seconds(11))) chosen.push_back(c.path);
  EXPECT_EQ(chosen, (std::vector<fs::path>{"s3", "s4", "s5", "s6"}));
  EXPECT_TRUE(select_span_segments(entries, base + seconds(30), base + seconds(40)).empty());
}

TEST(ClipNames, SavesInOneSecondDoNotCollide) {
  TempDir dir;
  auto a = reserve_clip_path(dir.path(), "Zentrova_2024-05-01_21-07-33");
  auto b = reserve_clip_path(dir.path(), "Zentrova_2024-05-01_21-07-33");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->filename(), "Zentrova_2024-05-01_21-07-33.mp4");
  EXPECT_EQ(b->filename(), "Zentrova_2024-05-01_21-07-33_2.mp4");
  std::ofstream(dir.path() / "Zentrova_x.mp4") << "old clip";
  auto c = reserve_clip_path(dir.path(), "Zentrova_x");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->filename(), "Zentrova_x_2.mp4");
  EXPECT_EQ(*read_file(dir.path() / "Zentrova_x.mp4"), "old clip");
}

TEST(ClipJoin, FailedJoinLeavesNoPartialClip) {
  testing::TempHome home;
  TempDir dir;
  // An ffmpeg that writes half a file and fails.
  fs::path fake = dir.path() / "ffmpeg";
  std::ofstream(fake) << "#!/bin/sh\nfor last; do :; done\nprintf partial > \"$last\"\necho 'broken input' >&2\nexit 1\n";
  ::chmod(fake.c_str(), 0755);
  home.set_env("ZENTROVA_FFMPEG", fake.string());
  touch(dir.path() / "seg_000.ts", 1000);
  auto out = reserve_clip_path(dir.path(), "Zentrova_fail");
  ASSERT_TRUE(out.ok());
  auto st = join_segments(dir.path(), {dir.path() / "seg_000.ts"}, *out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "saveFailed");
  EXPECT_FALSE(fs::exists(*out));
  EXPECT_FALSE(fs::exists(out->string() + ".part"));
  EXPECT_FALSE(fs::exists(dir.path() / "concat.txt"));
}

TEST(ClipJoin, ErrorOutputOfAJoinThatExitedZero) {
  struct Case {
    std::string_view output;
    bool failed;
  };
  const Case cases[] = {
      {"", false},
      {"[concat @ 0x55d0] Impossible to open 'seg_004.ts'\n", false},
      {"[mp4 @ 0x55d0] Non-monotonous DTS in output stream 0:1\n", false},
      {"Error writing trailer of a.mp4.part: No space left on device\n", true},
      {"[mp4 @ 0x1] something\nError closing file a.mp4.part: File too large\n", true},
      {"av_interleaved_write_frame(): No space left on device\n", true},
      {"[aost#0:1 @ 0x2] Error submitting a packet to the muxer: Disk quota exceeded", true},
  };
  for (const auto& c : cases) EXPECT_EQ(join_output_reports_failure(c.output), c.failed) << c.output;
}

// Real segments made by ffmpeg's test sources: small, two seconds each.
std::vector<fs::path> make_segments(const fs::path& dir, int count) {
  std::vector<fs::path> out;
  for (int i = 0; i < count; ++i) {
    fs::path seg = dir / ("seg_00" + std::to_string(i) + ".ts");
    auto run = platform::run_child({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "testsrc=size=160x120:rate=15", "-f", "lavfi", "-i", "sine=f=440", "-t", "2",
                                    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "mpegts", "-y",
                                    seg.string()},
                                   std::chrono::seconds(60));
    if (!run || run->exit_code != 0) return {};
    out.push_back(seg);
  }
  return out;
}

TEST(ClipJoin, AFullDiskIsASaveFailureAndLeavesNothing) {
  testing::TempHome home;
  TempDir dir;
  auto parts = make_segments(dir.path(), 2);
  ASSERT_EQ(parts.size(), 2u);
  struct Case {
    std::size_t limit;  // bytes a file may hold; 0: no limit
    bool saved;
  };
  const Case cases[] = {{0, true}, {16 * 1024, false}};
  for (const auto& c : cases) {
    auto out = reserve_clip_path(dir.path(), "Zentrova_full");
    ASSERT_TRUE(out.ok());
    Result<library::MediaInfo> joined = error(ErrorCode::save_failed);
    if (c.limit == 0) {
      joined = join_segments(dir.path(), parts, *out);
    } else {
      testing::FileSizeLimit limit(c.limit);
      ASSERT_TRUE(limit.ok());
      joined = join_segments(dir.path(), parts, *out);
    }
    EXPECT_FALSE(fs::exists(out->string() + ".part")) << c.limit;
    EXPECT_FALSE(fs::exists(dir.path() / "concat.txt")) << c.limit;
    if (c.saved) {
      ASSERT_TRUE(joined.ok()) << joined.error();
      ASSERT_TRUE(joined->duration_seconds);
      EXPECT_NEAR(*joined->duration_seconds, 4.0, 0.5);
      EXPECT_TRUE(fs::exists(*out));
      fs::remove(*out);
    } else {
      ASSERT_FALSE(joined.ok()) << c.limit;
      EXPECT_EQ(joined.error(), "saveFailed");
      EXPECT_FALSE(fs::exists(*out)) << c.limit;
    }
  }
}

TEST(ClipJoin, JoinsOfDifferentFoldersRunSideBySide) {
  testing::TempHome home;
  TempDir dir;
  fs::path slow = dir.path() / "slow", fast = dir.path() / "fast";
  fs::create_directories(slow);
  fs::create_directories(fast);
  auto slow_parts = make_segments(slow, 1);
  auto fast_parts = make_segments(fast, 1);
  ASSERT_EQ(slow_parts.size() + fast_parts.size(), 2u);
  // The join of the "slow" folder (a long session's, say) holds until it is let go.
  fs::path fake = dir.path() / "ffmpeg";
  std::ofstream(fake) << "#!/bin/sh\nd='" << dir.path().string() << "'\n"
                      << "case \"$*\" in *concat*slow/concat.txt*) touch \"$d/started\";"
                      << " while [ ! -e \"$d/release\" ]; do sleep 0.02; done;; esac\n"
                      << "exec ffmpeg \"$@\"\n";
  ::chmod(fake.c_str(), 0755);
  home.set_env("ZENTROVA_FFMPEG", fake.string());
  auto slow_out = reserve_clip_path(dir.path(), "Zentrova_Session_x");
  auto fast_out = reserve_clip_path(dir.path(), "Zentrova_y");
  ASSERT_TRUE(slow_out.ok() && fast_out.ok());
  auto slow_join = std::async(std::launch::async, [&] { return join_segments(slow, slow_parts, *slow_out); });
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(dir.path() / "started"); }, std::chrono::seconds(60)));
  auto fast_join = std::async(std::launch::async, [&] { return join_segments(fast, fast_parts, *fast_out); });
  // The other folder's join finishes while the first still runs.
  bool finished_beside = fast_join.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::ofstream(dir.path() / "release") << "";
  EXPECT_TRUE(finished_beside);
  auto fast_result = fast_join.get();
  auto slow_result = slow_join.get();
  EXPECT_TRUE(fast_result.ok());
  EXPECT_TRUE(slow_result.ok());
  EXPECT_TRUE(fs::exists(*fast_out) && fs::exists(*slow_out));
}

TEST(ClipJoin, HungJoinIsKilledAtItsLimit) {
  testing::TempHome home;
  TempDir dir;
  fs::path fake = dir.path() / "ffmpeg";
  std::ofstream(fake) << "#!/bin/sh\nexec sleep 1000\n";
  ::chmod(fake.c_str(), 0755);
  home.set_env("ZENTROVA_FFMPEG", fake.string());
  auto out = reserve_clip_path(dir.path(), "Zentrova_hang");
  ASSERT_TRUE(out.ok());
  auto st = join_segments(dir.path(), {dir.path() / "seg_000.ts"}, *out, std::chrono::milliseconds(200));
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(*out));
}

}  // namespace
}  // namespace zentrova::recorder
