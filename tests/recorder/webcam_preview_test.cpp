// The webcam preview: JPEG pictures cut whole out of ffmpeg's byte stream, and a preview of a
// stand-in camera (ffmpeg's test picture behind the camera source) sending whole JPEG frames.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "host/app.h"
#include "recorder/register.h"
#include "recorder/webcam/preview.h"
#include "recorder/webcam/webcam.h"
#include "support/temp_home.h"

namespace zentrova::recorder {
namespace {

using namespace std::chrono_literals;

// One cutter takes every read in order, so a picture can span reads. Each whole picture it passes
// to the callback is collected.
std::vector<std::string> cut(const std::vector<std::string>& reads) {
  JpegCutter cutter;
  std::vector<std::string> frames;
  for (const auto& r : reads) {
    cutter.feed(reinterpret_cast<const std::uint8_t*>(r.data()), r.size(),
                [&](std::string_view p) { frames.emplace_back(p); });
  }
  return frames;
}

// Each picture runs from start marker to end marker. b holds a 0xFF byte that is not followed by
// the end byte, so it must not end the picture.
TEST(JpegCutter, WholePicturesOnly) {
  const std::string a("\xFF\xD8" "aa" "\xFF\xD9", 6);
  const std::string b("\xFF\xD8" "b\xFF" "b" "\xFF\xD9", 7);
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> want;
  } cases[] = {
      {"one picture split over reads", {a.substr(0, 1), a.substr(1, 3), a.substr(4)}, {a}},
      {"two pictures in one read", {a + b}, {a, b}},
      {"bytes before the start marker are never sent", {"junk\xFF" + a, "x" + b}, {a, b}},
      {"an end marker inside the start marker does not end it", {std::string("\xFF\xD8\xD9", 3)}, {}},
      {"lone bytes", {"\xFF", "", "\xD9"}, {}},
      {"end marker split over reads", {a.substr(0, 5), a.substr(5)}, {a}},
      {"start marker split over reads", {"zz\xFF", a.substr(1)}, {a}},
  };
  // SCOPED_TRACE puts the case name into any failure it reports.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut(c.reads), c.want);
  }
}

// Standard padded base64; the last vector checks that '+' and '/' are the two extra alphabet
// characters. jpeg_data_url puts the JPEG data-URL header in front of the encoding.
TEST(Base64, Rfc4648Vectors) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string("\xFB\xFF", 2)), "+/8=");
  EXPECT_EQ(jpeg_data_url("foo"), "data:image/jpeg;base64,Zm9v");
}

// With the camera source cleared, the arguments open the device through v4l2 at the chosen mode.
// They turn it into MJPEG frames at five per second, 320 wide with an even height, written as
// image2pipe to standard output.
TEST(WebcamPreviewArgs, CameraInputThenSmallMjpegOnStandardOutput) {
  set_camera_source(nullptr);
  auto args = webcam_preview_args("/dev/v4l/by-id/cam", {640, 480, 30, "mjpeg"});
  std::vector<std::string> want{"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "v4l2", "-thread_queue_size", "64",
                                "-video_size", "640x480", "-framerate", "30", "-input_format", "mjpeg", "-i",
                                "/dev/v4l/by-id/cam", "-vf", "fps=5,scale=320:-2,format=yuvj420p", "-c:v", "mjpeg",
                                "-q:v", "7", "-f", "image2pipe", "pipe:1"};
  EXPECT_EQ(args, want);
}

// A camera that is ffmpeg's moving test picture.
class TestPictureCamera final : public CameraSource {
 public:
  // One camera with one mode, so a preview request always finds something to open.
  std::vector<CameraInfo> cameras() override { return {{"stand-in-cam", "Stand-in camera"}}; }
  std::vector<WebcamMode> modes(const std::string&) override { return {{640, 480, 30, "mjpeg"}}; }
  // Swaps the device input for lavfi's test source at the requested size. "-re" paces reading at
  // the native frame rate, so frames come at real-time speed rather than as fast as they can be
  // made.
  std::vector<std::string> input_args(const std::string&, const WebcamMode& m) override {
    return {"-re", "-f", "lavfi", "-i",
            "testsrc=size=" + std::to_string(m.width) + "x" + std::to_string(m.height) + ":rate=30"};
  }
};

// Each character adds six bits to acc; whenever eight or more are held, the top eight come out as
// a byte. Padding ends the loop, and any character outside the alphabet yields an empty string.
// For example, "Zm9v" gives 24 bits, which make the three bytes "foo".
std::string base64_decode(const std::string& s) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    auto v = alphabet.find(c);
    if (v == std::string::npos) return {};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.set_env("ZENTROVA_FFMPEG", std::nullopt);
    set_camera_source(std::make_shared<TestPictureCamera>());
    register_recorder_states(app);
    app.manage(std::make_shared<WebcamPreview>());
    (void)app.events().listen("recorder://webcam-frame", [this](const Json& j) {
      std::lock_guard lock(mu);
      frames.push_back(j.get<std::string>());
      cv.notify_all();
    });
  }
  void TearDown() override {
    stop_webcam_preview(app);
    set_camera_source(nullptr);
  }
  // Waits under the lock up to 20 seconds for at least n frames; false on timeout.
  bool wait_frames(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return frames.size() >= n; });
  }

  zentrova::testing::TempHome home;
  host::App app = host::App::create();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> frames;
};

// Turning the preview on answers null. Every frame is a data URL whose decoded bytes number over
// 100 and begin and end with the JPEG start and end markers.
TEST_F(PreviewTest, SendsWholeJpegFramesUntilTurnedOff) {
  auto r = webcam_preview_command(app, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  ASSERT_TRUE(wait_frames(3));
  {
    std::lock_guard lock(mu);
    for (const auto& f : frames) {
      const std::string prefix = "data:image/jpeg;base64,";
      ASSERT_EQ(f.rfind(prefix, 0), 0u);
      std::string jpeg = base64_decode(f.substr(prefix.size()));
      ASSERT_GT(jpeg.size(), 100u);
      EXPECT_EQ(jpeg.substr(0, 2), std::string("\xFF\xD8", 2));
      EXPECT_EQ(jpeg.substr(jpeg.size() - 2), std::string("\xFF\xD9", 2));
    }
  }
  // A second "on" replaces the first preview; "off" stops it and no frame follows.
  ASSERT_TRUE(webcam_preview_command(app, true).ok());
  // Two more frames must arrive from the preview that replaced the first.
  ASSERT_TRUE(wait_frames(frames.size() + 2));
  ASSERT_TRUE(webcam_preview_command(app, false).ok());
  // After "off" the preview state holds no child process.
  EXPECT_EQ(app.state<WebcamPreview>()->child, nullptr);
  // The first pause lets any frame already in flight land before counting; the second pause shows
  // none arrives later.
  std::this_thread::sleep_for(500ms);
  std::size_t after_stop = 0;
  {
    std::lock_guard lock(mu);
    after_stop = frames.size();
  }
  std::this_thread::sleep_for(600ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(frames.size(), after_stop);
}

// With no cameras, "on" fails with webcamUnavailable and the camera list is empty. "Off" still
// succeeds with null even though no preview runs.
TEST_F(PreviewTest, NoCameraIsUnavailable) {
  class NoCamera final : public CameraSource {
   public:
    std::vector<CameraInfo> cameras() override { return {}; }
    std::vector<WebcamMode> modes(const std::string&) override { return {}; }
    std::vector<std::string> input_args(const std::string&, const WebcamMode&) override { return {}; }
  };
  set_camera_source(std::make_shared<NoCamera>());
  auto r = webcam_preview_command(app, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "webcamUnavailable");
  EXPECT_EQ(webcams_command(app), Json::array());
  auto off = webcam_preview_command(app, false);
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->is_null());
}

}  // namespace
}  // namespace zentrova::recorder
