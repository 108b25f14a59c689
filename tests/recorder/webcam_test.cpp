// Webcams: the list from a stand-in camera source, the choice of camera and mode, the input
// arguments, the overlay geometry and the JPEG cutting of the preview.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "platform/child_process.h"
#include "platform/v4l2.h"
#include "recorder/capture.h"
#include "recorder/webcam/webcam.h"
#include "support/temp_home.h"

#include <fstream>
#include <linux/videodev2.h>

namespace zentrova::recorder {
namespace {

// A stand-in camera source with fixed cameras and modes.
class FixedCameras final : public CameraSource {
 public:
  std::vector<CameraInfo> list;
  std::map<std::string, std::vector<WebcamMode>> mode_map;
  std::vector<CameraInfo> cameras() override { return list; }
  std::vector<WebcamMode> modes(const std::string& id) override { return mode_map[id]; }
  std::vector<std::string> input_args(const std::string& id, const WebcamMode& mode) override {
    return v4l2_input_args(id, mode);
  }
};

WebcamMode mode(std::uint32_t w, std::uint32_t h, double fps, const char* format) { return {w, h, fps, format}; }

class WebcamList : public ::testing::Test {
 protected:
  void SetUp() override {
    cams = std::make_shared<FixedCameras>();
    set_camera_source(cams);
  }
  void TearDown() override { set_camera_source(nullptr); }
  std::shared_ptr<FixedCameras> cams;
};

TEST_F(WebcamList, UnusableAndDuplicateModesAndEmptyCameras) {
  cams->list = {{"/dev/v4l/by-id/a", "Cam A"}, {"/dev/v4l/by-id/h264only", "H"}, {"/dev/v4l/by-id/b", "Cam B"}};
  cams->mode_map["/dev/v4l/by-id/a"] = {mode(1280, 720, 30, "mjpeg"), mode(1280, 720, 30, "mjpeg"),
                                        mode(1920, 1080, 30, "h264"), mode(640, 480, 30, "yuyv422")};
  cams->mode_map["/dev/v4l/by-id/h264only"] = {mode(1920, 1080, 30, "h264")};
  cams->mode_map["/dev/v4l/by-id/b"] = {mode(640, 360, 30, "yuyv422")};
  auto list = list_webcams();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "/dev/v4l/by-id/a");
  EXPECT_EQ(list[0].modes.size(), 2u);
  EXPECT_EQ(list[1].name, "Cam B");
  EXPECT_EQ(list[0].to_json().dump(),
            R"({"id":"/dev/v4l/by-id/a","name":"Cam A","modes":[{"width":1280,"height":720,"fps":30.0,"format":"mjpeg"},{"width":640,"height":480,"fps":30.0,"format":"yuyv422"}]})");
  EXPECT_TRUE(webcam_present("/dev/v4l/by-id/h264only"));
  EXPECT_FALSE(webcam_present("/dev/v4l/by-id/A"));
}

TEST_F(WebcamList, ResolveTakesTheConfiguredCameraAndMode) {
  cams->list = {{"first", "First"}, {"second", "Second"}};
  cams->mode_map["first"] = {mode(640, 480, 30, "mjpeg")};
  cams->mode_map["second"] = {mode(1280, 720, 30, "mjpeg"), mode(640, 360, 30, "yuyv422")};
  WebcamSettings s;
  s.x = 0.1;
  s.mirror = true;
  auto r = resolve_webcam(s);  // no device configured: the first camera
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device, "first");
  EXPECT_EQ(r->x, 0.1);
  EXPECT_TRUE(r->mirror);
  s.device = "second";
  r = resolve_webcam(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, mode(640, 360, 30, "yuyv422"));  // automatic choice
  s.mode = mode(1280, 720, 30, "mjpeg");
  EXPECT_EQ(resolve_webcam(s)->mode, *s.mode);  // offered: kept
  s.mode = mode(1280, 720, 60, "mjpeg");
  EXPECT_EQ(resolve_webcam(s)->mode, mode(640, 360, 30, "yuyv422"));  // not offered: replaced
  s.device = "Second";  // letter case counts
  EXPECT_FALSE(resolve_webcam(s));
  cams->list.clear();
  s.device.reset();
  EXPECT_FALSE(resolve_webcam(s));
}

TEST(PickWebcamMode, Examples) {
  struct Case {
    const char* name;
    std::vector<WebcamMode> modes;
    WebcamMode want;
  } cases[] = {
      {"nearest to 360 lines",
       {mode(1920, 1080, 30, "mjpeg"), mode(1280, 720, 30, "mjpeg"), mode(640, 360, 30, "yuyv422"),
        mode(640, 480, 30, "mjpeg")},
       mode(640, 360, 30, "yuyv422")},
      {"mjpeg before others", {mode(640, 480, 30, "yuyv422"), mode(640, 480, 30, "mjpeg")}, mode(640, 480, 30, "mjpeg")},
      {"below 360 last", {mode(320, 240, 30, "mjpeg"), mode(1280, 720, 10, "mjpeg")}, mode(1280, 720, 10, "mjpeg")},
      {"nearer 60 fps", {mode(640, 480, 30, "mjpeg"), mode(640, 480, 60, "yuyv422")}, mode(640, 480, 60, "yuyv422")},
      {"all taller than 1080", {mode(3840, 2160, 30, "mjpeg"), mode(2560, 1440, 30, "mjpeg")},
       mode(2560, 1440, 30, "mjpeg")},
      {"first among equals", {mode(800, 480, 30, "mjpeg"), mode(640, 480, 30, "mjpeg")}, mode(800, 480, 30, "mjpeg")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_webcam_mode(c.modes), c.want);
  }
}

TEST(WebcamInputArgs, FrameRateOnlyBelowFifty) {
  using V = std::vector<std::string>;
  EXPECT_EQ(v4l2_input_args("/dev/v4l/by-id/cam", mode(1280, 720, 50, "mjpeg")),
            (V{"-f", "v4l2", "-thread_queue_size", "64", "-video_size", "1280x720", "-input_format", "mjpeg", "-i",
               "/dev/v4l/by-id/cam"}));
  EXPECT_EQ(v4l2_input_args("/dev/v4l/by-id/cam", mode(1280, 720, 49.99, "yuyv422")),
            (V{"-f", "v4l2", "-thread_queue_size", "64", "-video_size", "1280x720", "-framerate", "49.99",
               "-input_format", "yuyv422", "-i", "/dev/v4l/by-id/cam"}));
  EXPECT_EQ(fps_text(30), "30");
  EXPECT_EQ(fps_text(29.97), "29.97");
  EXPECT_EQ(fps_text(7.5), "7.5");
  EXPECT_EQ(fps_text(0.1), "0.1");
}

TEST(WebcamOverlayFilter, WorkedExample) {
  WebcamCapture cam{"cam", mode(1280, 720, 30, "mjpeg"), 0.73, 0.71, 0.25, true};
  EXPECT_EQ(webcam_overlay_filter(0, 1920, 1080, cam, 1700000000123456),
            "[scr];[0:v]setpts='PTS+if(eq(N,0),st(0,RTCTIME-1700000000123456-PTS*TB*1000000),ld(0))/(TB*1000000)'"
            ",setpts=PTS+0.067/TB,scale=480:270,hflip,format=bgra[cam];[scr][cam]overlay=1402:767"
            ":eof_action=endall:repeatlast=1:format=auto");
  // After the conversion to the encoder's pixel format the camera picture is converted (small)
  // to 4:2:0 with alpha and blended in 4:2:0; the frame is not converted back to RGB. Row 767 is
  // odd: a transparent row in front of the picture keeps its pixels where they were.
  for (const char* format : {"yuv420p", "nv12"}) {
    EXPECT_EQ(webcam_overlay_filter(0, 1920, 1080, cam, 1700000000123456, format),
              "[scr];[0:v]setpts='PTS+if(eq(N,0),st(0,RTCTIME-1700000000123456-PTS*TB*1000000),ld(0))/(TB*1000000)'"
              ",setpts=PTS+0.067/TB,scale=480:270,hflip,format=yuva444p,pad=480:271:0:1:color=black@0,"
              "format=yuva420p[cam];[scr][cam]overlay=1402:766:eof_action=endall:repeatlast=1:format=yuv420")
        << format;
  }
}

// The geometry and lag pieces of the filter for one camera on one frame.
std::string geometry(std::uint32_t W, std::uint32_t H, WebcamCapture cam) {
  std::string f = webcam_overlay_filter(0, W, H, cam, 0);
  auto lag = f.substr(f.find(",setpts=PTS+") + 12);
  lag = lag.substr(0, lag.find('/'));
  auto scale = f.substr(f.find(",scale=") + 7);
  scale = scale.substr(0, scale.find_first_of(",["));
  auto at = f.substr(f.find("overlay=") + 8);
  at = at.substr(0, at.find(":eof"));
  return scale + " at " + at + " lag " + lag;
}

TEST(WebcamOverlayFilter, GeometryEdges) {
  struct Case {
    const char* name;
    std::uint32_t W, H;
    WebcamCapture cam;
    std::string want;
  } cases[] = {
      {"width below the floor", 1920, 1080, {"c", mode(1280, 720, 30, "mjpeg"), 0, 0, 0.01, false}, "96:54 at 0:0 lag 0.067"},
      {"width above one", 1920, 1080, {"c", mode(1280, 720, 30, "mjpeg"), 0, 0, 3, false}, "1920:1080 at 0:0 lag 0.067"},
      {"full even width", 1366, 768, {"c", mode(1280, 720, 60, "mjpeg"), 0, 0, 1, false}, "1366:768 at 0:0 lag 0.050"},
      {"odd frame width", 1365, 768, {"c", mode(1280, 720, 10, "mjpeg"), 0, 0, 1, false}, "1364:768 at 0:0 lag 0.150"},
      {"mode width 0", 1920, 1080, {"c", mode(0, 2, 24, "mjpeg"), 0, 0, 0.25, false}, "480:960 at 0:0 lag 0.083"},
      {"mode 0x0", 1920, 1080, {"c", mode(0, 0, 0, "mjpeg"), 0, 0, 0.25, false}, "480:480 at 0:0 lag 0.067"},
      {"right and bottom edges", 1920, 1080, {"c", mode(640, 480, 30, "mjpeg"), 1, 1, 0.25, false}, "480:360 at 1440:720 lag 0.067"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(geometry(c.W, c.H, c.cam), c.want);
  }
}

// The two numbers "a:b" right after `key` in a filter text.
std::pair<std::uint32_t, std::uint32_t> place_after(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  if (at == std::string::npos) return {~0u, ~0u};
  unsigned a = 0, b = 0;
  if (std::sscanf(text.c_str() + at + key.size(), "%u:%u", &a, &b) != 2) return {~0u, ~0u};
  return {a, b};
}

// A transparent pad in front of the picture: its size and the picture's offset in it.
struct PadOf {
  std::uint32_t w = 0, h = 0, dx = 0, dy = 0;
};
std::optional<PadOf> pad_of(const std::string& text) {
  auto at = text.find(",pad=");
  if (at == std::string::npos) return std::nullopt;
  PadOf p;
  if (std::sscanf(text.c_str() + at, ",pad=%u:%u:%u:%u", &p.w, &p.h, &p.dx, &p.dy) != 4) return std::nullopt;
  return p;
}

// Where a 4:2:0 blend puts a picture's top left pixel: ffmpeg lays a 4:2:0 overlay on an even
// column and row (its place rounded down), and a transparent pad in front moves the picture on.
std::pair<std::uint32_t, std::uint32_t> landed_in_4_2_0(const std::string& text) {
  auto [x, y] = place_after(text, "overlay=");
  auto pad = pad_of(text).value_or(PadOf{});
  return {(x & ~1u) + pad.dx, (y & ~1u) + pad.dy};
}

struct OverlayCase {
  std::string name;
  std::function<std::string(std::string_view pixel_format)> filter;
};

std::vector<OverlayCase> overlay_cases() {
  auto wm = [](std::uint32_t W, std::uint32_t H, Corner corner) {
    return [=](std::string_view f) { return watermark_overlay_filter(2, W, H, corner, f); };
  };
  auto cam = [](std::uint32_t W, std::uint32_t H, double x, double y) {
    WebcamCapture c{"cam", mode(1280, 720, 30, "mjpeg"), x, y, 0.25, true};
    return [=](std::string_view f) { return webcam_overlay_filter(1, W, H, c, 1700000000123456, f); };
  };
  return {
      {"watermark, even place", wm(1920, 1080, Corner::top_left)},
      {"watermark, odd row", wm(1920, 1080, Corner::middle_left)},
      {"watermark, odd column", wm(1280, 720, Corner::middle_left)},
      {"watermark, odd column and row", wm(2560, 1440, Corner::bottom_right)},
      {"webcam, even place", cam(1920, 1080, 0, 0)},
      {"webcam, odd row (the default place)", cam(1920, 1080, 0.73, 0.71)},
      {"webcam, odd column and row", cam(1366, 768, 0.73, 0.71)},
      {"webcam, odd frame, right and bottom edges", cam(1365, 767, 1, 1)},
  };
}

// One rule for the watermark and the webcam: in the encoder's 4:2:0 format the picture is
// converted once, to the format the 4:2:0 blend takes (YUV 4:2:0 with alpha), and its pixels
// land where the RGB blend puts them, at even and odd places alike.
TEST(OverlayRule, FourTwoZeroBlendsLandWhereRgbBlendsDo) {
  for (const auto& c : overlay_cases()) {
    SCOPED_TRACE(c.name);
    const std::string rgb = c.filter("");
    const auto place = place_after(rgb, "overlay=");
    ASSERT_NE(place.first, ~0u) << rgb;
    for (const char* format : {"yuv420p", "nv12"}) {
      const std::string t = c.filter(format);
      SCOPED_TRACE(t);
      EXPECT_EQ(landed_in_4_2_0(t), place) << format;
      EXPECT_NE(t.find(",format=yuva420p["), std::string::npos);
      EXPECT_TRUE(t.ends_with(":format=yuv420"));
      if (auto pad = pad_of(t)) {
        auto [w, h] = place_after(t, "scale=");
        EXPECT_EQ(pad->w, w + pad->dx);
        EXPECT_EQ(pad->h, h + pad->dy);
        EXPECT_NE(pad->dx + pad->dy, 0u);
        // Padded with alpha and without subsampling, so one transparent column or row fits.
        EXPECT_NE(t.find(",format=yuva444p,pad="), std::string::npos);
      }
    }
  }
}

// Runs ffmpeg verbosely on a filter graph and keeps the last output frame in gray.
struct GraphRun {
  std::string log;
  std::string last_frame;
};
GraphRun run_graph(const std::vector<std::string>& inputs, const std::string& graph, std::uint32_t W,
                   std::uint32_t H, const fs::path& out) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostats", "-v", "verbose"};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[v]", "-pix_fmt", "gray", "-f", "rawvideo", "-y",
                           out.string()});
  GraphRun r;
  auto run = platform::run_child(argv, std::chrono::seconds(120));
  if (!run.ok() || run->timed_out || run->exit_code != 0) {
    r.log = run.ok() ? run->error_output : run.error();
    return r;
  }
  r.log = run->error_output;
  std::ifstream in(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t frame = static_cast<std::size_t>(W) * H;
  if (bytes.size() >= frame && bytes.size() % frame == 0) r.last_frame = bytes.substr(bytes.size() - frame);
  return r;
}

// ffmpeg's lines about conversions it inserted into the graph itself ("auto-inserting filter
// 'auto_scale_2' between the filter 'Parsed_format_4' and the filter 'Parsed_overlay_5'").
std::vector<std::string> inserted_conversions(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("auto-inserting filter") != std::string::npos) out.push_back(line);
  }
  return out;
}

// The real blends, a white picture on a black frame in the encoder's format: ffmpeg inserts no
// conversion in front of either overlay, and the picture's pixels start exactly at its place
// (the RGB blend's), at even and odd places.
TEST(OverlayRule, RealBlendsNeedNoSecondConversionAndLandInPlace) {
  zentrova::testing::TempDir dir;
  struct Case {
    std::string name;
    std::uint32_t W, H;
    std::vector<std::string> picture_input;  // input 1
    int seconds;                             // of the frame
    std::function<std::string(std::string_view)> filter;
    const char* format;
  };
  auto cam = [](std::uint32_t W, std::uint32_t H, double x, double y) {
    WebcamCapture c{"cam", mode(64, 48, 2, "yuyv422"), x, y, 0.25, false};
    return [=](std::string_view f) {
      // t0 is now: the run starts right after.
      const auto t0 = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      return webcam_overlay_filter(1, W, H, c, static_cast<std::uint64_t>(t0.count()), f);
    };
  };
  auto wm = [](std::uint32_t W, std::uint32_t H, Corner corner) {
    return [=](std::string_view f) { return watermark_overlay_filter(1, W, H, corner, f); };
  };
  // A camera as the capture meets one (4:2:2, a picture every half second), and a still picture.
  const std::vector<std::string> camera = {"-f", "lavfi", "-i", "color=white:size=64x48:rate=2,format=yuyv422"};
  const std::vector<std::string> still = {"-f", "lavfi", "-i", "color=white:size=40x12:rate=1:duration=1,format=rgba"};
  const Case cases[] = {
      {"webcam, odd column", 96, 64, camera, 20, cam(96, 64, 0.51, 0.31), "yuv420p"},
      {"webcam, odd row", 96, 64, camera, 20, cam(96, 64, 0.25, 0.36), "nv12"},
      {"webcam, even place", 96, 64, camera, 20, cam(96, 64, 0.25, 0.5), "yuv420p"},
      {"watermark, odd column", 1280, 720, still, 1, wm(1280, 720, Corner::middle_left), "nv12"},
      {"watermark, odd row", 1920, 1080, still, 1, wm(1920, 1080, Corner::middle_left), "yuv420p"},
      {"watermark, even place", 1920, 1080, still, 1, wm(1920, 1080, Corner::top_left), "yuv420p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [x, y] = place_after(c.filter(""), "overlay=");
    const auto [w, h] = place_after(c.filter(""), "scale=");
    const std::string size = std::to_string(c.W) + "x" + std::to_string(c.H);
    // The frame: black at two pictures a second, twenty seconds of it under a camera (whose
    // pictures are stamped by the wall clock from t0, so they start as late as ffmpeg does); a
    // still picture is laid from the first frame on.
    std::vector<std::string> inputs = {"-f", "lavfi", "-i",
                                       "color=black:size=" + size + ":rate=2:duration=" + std::to_string(c.seconds)};
    inputs.insert(inputs.end(), c.picture_input.begin(), c.picture_input.end());
    const std::string graph = "[0:v]format=" + std::string(c.format) + c.filter(c.format) + "[v]";
    auto run = run_graph(inputs, graph, c.W, c.H, dir.path() / "out.gray");
    ASSERT_FALSE(run.last_frame.empty()) << graph << "\n" << run.log;

    const auto inserted = inserted_conversions(run.log);
    ASSERT_FALSE(inserted.empty()) << "the gray output is a conversion ffmpeg inserts; the log shows none:\n"
                                   << run.log;
    for (const auto& line : inserted) EXPECT_EQ(line.find("and the filter 'Parsed_overlay"), std::string::npos) << line;

    auto white = [&](std::uint32_t col, std::uint32_t row) {
      return static_cast<unsigned char>(run.last_frame[static_cast<std::size_t>(row) * c.W + col]) > 128;
    };
    ASSERT_GT(x, 0u);
    ASSERT_GT(y, 0u);
    EXPECT_TRUE(white(x, y)) << "top left at " << x << "," << y;
    EXPECT_TRUE(white(x + w - 1, y + h - 1)) << "bottom right";
    EXPECT_FALSE(white(x - 1, y)) << "left of it";
    EXPECT_FALSE(white(x, y - 1)) << "above it";
    EXPECT_FALSE(white(x + w, y + h - 1)) << "right of it";
    EXPECT_FALSE(white(x + w - 1, y + h)) << "below it";
  }
}

TEST(V4l2, OnlyCaptureDevicesAreListed) {
  zentrova::testing::TempDir dir;
  EXPECT_TRUE(platform::list_v4l2_devices(dir.path() / "missing").empty());
  std::ofstream(dir.path() / "usb-Not_A_Camera-video-index0") << "plain file";
  EXPECT_TRUE(platform::list_v4l2_devices(dir.path()).empty());
  EXPECT_TRUE(platform::list_v4l2_modes((dir.path() / "usb-Not_A_Camera-video-index0").string()).empty());
}

TEST(V4l2, CamerasComeFromTheVideoNodesWithTheirByIdLinks) {
  namespace fs = std::filesystem;
  zentrova::testing::TempDir dir;
  fs::path dev = dir.path() / "dev", by_id = dir.path() / "by-id";
  fs::create_directories(dev);
  fs::create_directories(by_id);
  for (const char* n : {"video0", "video1", "video2", "video10", "videoX", "video", "vbi0"}) std::ofstream(dev / n) << "";
  fs::create_symlink("../dev/video1", by_id / "usb-Maker_Cam-video-index0");
  fs::create_symlink("../dev/video2", by_id / "usb-Maker_Cam-video-index1");
  std::ofstream(by_id / "not-a-link") << "";
  // Stand-in cards: video2 is the camera's metadata node, video0 a loopback device with no link.
  const std::map<std::string, std::string> cards{{"video0", "Loopback"}, {"video1", "Maker Cam"}, {"video10", "Integrated"}};
  auto card = [&](const fs::path& node) -> std::optional<std::string> {
    auto it = cards.find(node.filename().string());
    if (it == cards.end()) return std::nullopt;
    return it->second;
  };
  auto list = platform::list_v4l2_devices(dev, by_id, card);
  struct Want {
    std::string id, name;
  };
  const Want want[] = {{(dev / "video0").string(), "Loopback"},
                       {(by_id / "usb-Maker_Cam-video-index0").string(), "Maker Cam"},
                       {(dev / "video10").string(), "Integrated"}};
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, want[i].id) << i;
    EXPECT_EQ(list[i].name, want[i].name) << i;
  }
  // With the real driver query, plain files are no cameras.
  EXPECT_TRUE(platform::list_v4l2_devices(dev, by_id).empty());
}

TEST(V4l2, FormatNames) {
  EXPECT_EQ(platform::v4l2_format_name(V4L2_PIX_FMT_MJPEG), "mjpeg");
  EXPECT_EQ(platform::v4l2_format_name(V4L2_PIX_FMT_YUYV), "yuyv422");
  EXPECT_EQ(platform::v4l2_format_name(V4L2_PIX_FMT_H264), "h264");
  EXPECT_EQ(platform::v4l2_format_name(v4l2_fourcc('Z', 'Q', '1', ' ')), "ZQ1");
}

}  // namespace
}  // namespace zentrova::recorder
