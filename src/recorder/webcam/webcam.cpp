/*
 * Lists cameras and modes, chooses a camera and mode for a capture, and builds ffmpeg's camera
 * input arguments and the camera overlay filter. Cameras come from a process-wide CameraSource,
 * created on first use as Video4Linux2 and guarded by a mutex. resolve_webcam calls list_webcams,
 * which filters and deduplicates the source's modes. pick_webcam_mode applies only when the
 * configured mode is not offered. webcam_overlay_filter derives an even picture size and an
 * in-frame position, then hands the chain to overlay_blend_filter.
 */
#include "recorder/webcam/webcam.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/v4l2.h"
#include "recorder/overlay_blend.h"

namespace zentrova::recorder {

namespace {

class V4l2CameraSource final : public CameraSource {
 public:
  std::vector<CameraInfo> cameras() override {
    std::vector<CameraInfo> out;
    for (auto& d : platform::list_v4l2_devices()) out.push_back({d.id, d.name});
    return out;
  }
  std::vector<WebcamMode> modes(const std::string& id) override {
    std::vector<WebcamMode> out;
    for (auto& m : platform::list_v4l2_modes(id)) out.push_back({m.width, m.height, m.fps, m.format});
    return out;
  }
  std::vector<std::string> input_args(const std::string& id, const WebcamMode& mode) override {
    return v4l2_input_args(id, mode);
  }
};

// Guarded by g_source_mu. camera_source returns a copy of the pointer, so a caller keeps its
// source alive even if set_camera_source replaces it meanwhile.
std::mutex g_source_mu;
std::shared_ptr<CameraSource> g_source;

// Nearest integer, halves away from zero, then to u32 with saturation (negative and NaN 0).
std::uint32_t sat_near(double v) {
  double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

// Clears the lowest bit: 1081 gives 1080, and 1 gives 0.
std::uint32_t largest_even_up_to(std::uint32_t v) { return v & ~1u; }

// Three decimals, for example 1/15 gives "0.067".
std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

}  // namespace

Json WebcamDevice::to_json() const {
  Json modes_json = Json::array();
  for (const auto& m : modes) modes_json.push_back(m.to_json());
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["modes"] = std::move(modes_json);
  return j;
}

std::shared_ptr<CameraSource> v4l2_camera_source() { return std::make_shared<V4l2CameraSource>(); }

std::shared_ptr<CameraSource> camera_source() {
  std::lock_guard lock(g_source_mu);
  // A null set through set_camera_source is replaced by a new Video4Linux2 source here on the next
  // call.
  if (!g_source) g_source = v4l2_camera_source();
  return g_source;
}

void set_camera_source(std::shared_ptr<CameraSource> source) {
  std::lock_guard lock(g_source_mu);
  g_source = std::move(source);
}

std::vector<WebcamDevice> list_webcams() {
  auto source = camera_source();
  std::vector<WebcamDevice> out;
  for (const auto& cam : source->cameras()) {
    WebcamDevice dev{cam.id, cam.name, {}};
    for (auto& m : source->modes(cam.id)) {
      if (m.format == "h264") continue;
      // Keeps the first of equal modes, preserving listing order. A camera left with no modes is
      // omitted.
      if (std::find(dev.modes.begin(), dev.modes.end(), m) == dev.modes.end()) dev.modes.push_back(std::move(m));
    }
    if (!dev.modes.empty()) out.push_back(std::move(dev));
  }
  return out;
}

bool webcam_present(const std::string& id) {
  // Asks only for cameras, not modes, so a camera offering only h264 counts as present here but is
  // absent from list_webcams.
  for (const auto& cam : camera_source()->cameras()) {
    if (cam.id == id) return true;
  }
  return false;
}

WebcamMode pick_webcam_mode(const std::vector<WebcamMode>& modes) {
  std::vector<const WebcamMode*> candidates;
  for (const auto& m : modes) {
    if (m.height <= 1080) candidates.push_back(&m);
  }
  if (candidates.empty()) {
    for (const auto& m : modes) candidates.push_back(&m);
  }
  // Tuples compare in order: being below 360 lines, then the distance to 360, then ten times the
  // distance to 60 fps, then not being MJPEG. For 640x480@30 mjpeg, 640x360@30 yuyv and 320x240@60
  // mjpeg, the keys are (f,120,300,f), (f,0,300,t) and (t,120,0,f), so 640x360 wins.
  auto key = [](const WebcamMode& m) {
    bool below = m.height < 360;
    std::uint32_t dist = m.height > 360 ? m.height - 360 : 360 - m.height;
    double fd = std::fabs(m.fps - 60.0) * 10.0;
    std::uint32_t fps_dist = !(fd > 0) ? 0u : fd >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(fd);
    bool not_mjpeg = m.format != "mjpeg";
    return std::make_tuple(below, dist, fps_dist, not_mjpeg);
  };
  const WebcamMode* best = candidates.front();
  for (const auto* c : candidates) {
    // The strict < keeps the earliest of equal keys.
    if (key(*c) < key(*best)) best = c;
  }
  return *best;
}

std::optional<WebcamCapture> resolve_webcam(const WebcamSettings& settings) {
  auto devices = list_webcams();
  const WebcamDevice* dev = nullptr;
  // With no configured device the first listed one is used. A configured device that is not listed
  // gives nothing rather than another camera.
  if (!settings.device) {
    if (!devices.empty()) dev = &devices.front();
  } else {
    for (const auto& d : devices) {
      if (d.id == *settings.device) {
        dev = &d;
        break;
      }
    }
  }
  if (!dev) return std::nullopt;
  WebcamMode mode;
  // The configured mode is kept only when it equals a listed mode exactly.
  if (settings.mode && std::find(dev->modes.begin(), dev->modes.end(), *settings.mode) != dev->modes.end()) {
    mode = *settings.mode;
  } else {
    mode = pick_webcam_mode(dev->modes);
  }
  return WebcamCapture{dev->id, mode, settings.x, settings.y, settings.width, settings.mirror};
}

std::string fps_text(double fps) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, fps, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Shortest round-trip in fixed form: to_chars with only a format gives exactly that.
  if (auto dot = s.find('.'); dot != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::vector<std::string> v4l2_input_args(const std::string& device, const WebcamMode& mode) {
  std::vector<std::string> a{"-f", "v4l2", "-thread_queue_size", "64", "-video_size",
                             std::to_string(mode.width) + "x" + std::to_string(mode.height)};
  // At 50 fps or above, no -framerate is passed.
  if (mode.fps < 50) {
    a.push_back("-framerate");
    a.push_back(fps_text(mode.fps));
  }
  a.push_back("-input_format");
  a.push_back(mode.format);
  a.push_back("-i");
  a.push_back(device);
  return a;
}

std::vector<std::string> webcam_input_args(const std::string& id, const WebcamMode& mode) {
  return camera_source()->input_args(id, mode);
}

std::string webcam_overlay_filter(std::uint64_t index, std::uint32_t width, std::uint32_t height,
                                  const WebcamCapture& camera, std::uint64_t t0_us, std::string_view pixel_format) {
  const double W = width, H = height;
  const double f = std::clamp(camera.width, 0.05, 1.0);
  // Halving before rounding and then doubling keeps the width even, which a 4:2:0 picture needs.
  // For a 1920x1080 frame, f 0.25 and a 1280x720 mode: cw = 480, ch = 2*round(480*0.5625/2) = 270.
  std::uint32_t cw = 2 * sat_near(f * W * 0.5);
  if (cw < 3) cw = 2;
  cw = std::min(cw, largest_even_up_to(width));
  // A zero mode dimension counts as 1, so the ratio never divides by zero.
  const double ratio = (camera.mode.height == 0 ? 1.0 : camera.mode.height) /
                       static_cast<double>(camera.mode.width == 0 ? 1.0 : camera.mode.width);
  std::uint32_t ch = 2 * sat_near(cw * ratio * 0.5);
  if (ch < 3) ch = 2;
  ch = std::min(ch, largest_even_up_to(height));
  // Clamps the position so the picture stays inside the frame. In the example, px = min(1402,
  // 1440) and py = min(767, 810).
  const std::uint32_t px = std::min(sat_near(W * camera.x), cw > width ? 0u : width - cw);
  const std::uint32_t py = std::min(sat_near(H * camera.y), ch > height ? 0u : height - ch);
  // The lag is two camera frame intervals within 0.05 to 0.15 s. 30 fps gives 0.067 s, 10 fps
  // gives 0.15 s, and 0 fps gives 1/15 s.
  double lag = camera.mode.fps > 0 ? 2.0 / camera.mode.fps : 1.0 / 15.0;
  lag = std::clamp(lag, 0.05, 0.15);
  std::string t = "[" + std::to_string(index) + ":v]";
  // On frame 0, st(0,…) stores the wall clock (RTCTIME, in microseconds) minus t0 minus that
  // frame's time in microseconds. Every frame then adds the stored offset, converted to ticks, so
  // camera times count from the capture's start.
  t += "setpts='PTS+if(eq(N,0),st(0,RTCTIME-" + std::to_string(t0_us) + "-PTS*TB*1000000),ld(0))/(TB*1000000)'";
  t += ",setpts=PTS+" + fixed3(lag) + "/TB";
  t += ",scale=" + std::to_string(cw) + ":" + std::to_string(ch);
  if (camera.mirror) t += ",hflip";
  return overlay_blend_filter({"scr", std::move(t), "cam", cw, ch, px, py, "bgra", "eof_action=endall:repeatlast=1:"},
                              pixel_format);
}

}  // namespace zentrova::recorder
