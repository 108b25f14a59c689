// Video capture devices through Video4Linux2: the cameras named in /dev/v4l/by-id (stable
// names that survive replugging) and the capture modes their drivers offer.
//
// Threads: any thread; every call opens and closes the device itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zentrova::platform {

struct V4l2Device {
  std::string id;    // the by-id path, e.g. /dev/v4l/by-id/usb-Maker_Cam_123-video-index0
  std::string name;  // the driver's card name
};

struct V4l2Mode {
  std::string format;  // ffmpeg's name of the pixel format ("mjpeg", "yuyv422", "h264", ...)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;  // the highest frame rate of that size
};

// The video capture devices listed in `by_id_dir`, in name order; entries that are not video
// capture devices (metadata nodes, other device kinds) are left out.
std::vector<V4l2Device> list_v4l2_devices(const std::filesystem::path& by_id_dir = "/dev/v4l/by-id");

// The modes of one device: for every pixel format and frame size (the largest of a stepwise
// range), the highest frame rate. Empty when the device cannot be opened.
std::vector<V4l2Mode> list_v4l2_modes(const std::string& device);

// ffmpeg's name of a V4L2 pixel format code, or the four characters themselves when ffmpeg has
// no name for it.
std::string v4l2_format_name(std::uint32_t fourcc);

}  // namespace zentrova::platform
