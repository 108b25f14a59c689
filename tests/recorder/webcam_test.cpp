// Webcams: the list from a stand-in camera source, the choice of camera and mode, the input
// arguments, the overlay geometry and the JPEG cutting of the preview.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "platform/v4l2.h"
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
  // and blended in 4:2:0; the frame is not converted back to RGB.
  for (const char* format : {"yuv420p", "nv12"}) {
    EXPECT_EQ(webcam_overlay_filter(0, 1920, 1080, cam, 1700000000123456, format),
              "[scr];[0:v]setpts='PTS+if(eq(N,0),st(0,RTCTIME-1700000000123456-PTS*TB*1000000),ld(0))/(TB*1000000)'"
              ",setpts=PTS+0.067/TB,scale=480:270,hflip,format=yuv420p[cam];[scr][cam]overlay=1402:767"
              ":eof_action=endall:repeatlast=1:format=yuv420")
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
