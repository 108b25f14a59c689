// Webcams: the cameras and their capture modes, the choice of camera and mode for a capture
// or a preview, the camera's ffmpeg input arguments and the overlay filter that places the
// camera picture on the screen picture.
//
// Cameras come from a `CameraSource`: the application's is Video4Linux2 (devices named in
// /dev/v4l/by-id, modes from the driver, ffmpeg's v4l2 input); tests put a stand-in camera
// behind the same interface. Nothing is cached: every call asks the source again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "recorder/settings.h"

namespace zentrova::recorder {

// One camera of the list: its id (how it is opened), the name shown, and its modes in listing
// order, without duplicates, never empty.
struct WebcamDevice {
  std::string id;
  std::string name;
  std::vector<WebcamMode> modes;

  Json to_json() const;  // {"id", "name", "modes"}
};

// The camera a capture or a preview uses.
struct WebcamCapture {
  std::string device;
  WebcamMode mode;
  double x = 0.73;
  double y = 0.71;
  double width = 0.25;
  bool mirror = false;
};

struct CameraInfo {
  std::string id;
  std::string name;
};

class CameraSource {
 public:
  virtual ~CameraSource() = default;
  // The attached cameras, in listing order.
  virtual std::vector<CameraInfo> cameras() = 0;
  // The modes one camera offers, in listing order (duplicates and unusable formats allowed).
  virtual std::vector<WebcamMode> modes(const std::string& id) = 0;
  // ffmpeg's input arguments that open the camera in a mode.
  virtual std::vector<std::string> input_args(const std::string& id, const WebcamMode& mode) = 0;
};

// The process's camera source (Video4Linux2 unless replaced).
std::shared_ptr<CameraSource> camera_source();
// Replaces it (tests); null restores Video4Linux2.
void set_camera_source(std::shared_ptr<CameraSource> source);
std::shared_ptr<CameraSource> v4l2_camera_source();

// Cameras with at least one usable mode (h264 modes are not usable: the overlay and the
// preview need decodable pictures).
std::vector<WebcamDevice> list_webcams();
// Whether a camera of that exact id is attached.
bool webcam_present(const std::string& id);
// The configured camera (the first one when none is configured) in the configured mode when
// it offers it, else in the mode `pick_webcam_mode` chooses. Nothing when the camera is absent.
std::optional<WebcamCapture> resolve_webcam(const WebcamSettings& settings);
// The mode closest to 360 lines (none below 360 unless nothing else), 60 fps, MJPEG; among
// equals the first. Modes taller than 1080 only when there is no other. `modes` is not empty.
WebcamMode pick_webcam_mode(const std::vector<WebcamMode>& modes);

// The camera's ffmpeg input arguments through the camera source.
std::vector<std::string> webcam_input_args(const std::string& id, const WebcamMode& mode);
// Video4Linux2's: -f v4l2 -thread_queue_size 64 -video_size WxH [-framerate F below 50]
// -input_format <format> -i <device>.
std::vector<std::string> v4l2_input_args(const std::string& device, const WebcamMode& mode);
// A frame rate in its shortest decimal form that reads back the same, without exponent and
// without a trailing ".0" (30, 29.97).
std::string fps_text(double fps);

// The filter graph piece that stamps, delays, scales, mirrors and places the camera picture
// (ffmpeg input `index`) on a W×H frame; t0 is the capture's start in microseconds since the
// Unix epoch. Begins by labelling the chain so far "[scr]"; its output is unlabelled. The
// picture is laid by the capture's overlay rule (overlay_blend.h), as the watermark is: with a
// pixel format ("yuv420p" or "nv12": the chain is already converted to it) the small camera
// picture is converted to 4:2:0 with alpha and blended in that format, so the full frame is
// never converted back; without one it is blended in BGRA on whatever the chain gives. Its
// pixels land at the same place either way.
std::string webcam_overlay_filter(std::uint64_t index, std::uint32_t width, std::uint32_t height,
                                  const WebcamCapture& camera, std::uint64_t t0_us,
                                  std::string_view pixel_format = {});

}  // namespace zentrova::recorder
