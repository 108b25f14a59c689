// Video capture devices through Video4Linux2: the cameras among the /dev/video* nodes, named by
// their /dev/v4l/by-id link where they have one (a stable name that survives replugging), and
// the capture modes their drivers offer.
//
// Threads: any thread; every call opens and closes the device itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zentrova::platform {

struct V4l2Device {
  std::string id;    // the by-id path, e.g. /dev/v4l/by-id/usb-Maker_Cam_123-video-index0, else /dev/videoN
  std::string name;  // the driver's card name
};

struct V4l2Mode {
  std::string format;  // ffmpeg's name of the pixel format ("mjpeg", "yuyv422", "h264", ...)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;  // the highest frame rate of that size
};

// The card name of a video capture node; none when the node is no video capture device
// (a metadata node, another device kind) or cannot be opened.
using V4l2CardQuery = std::function<std::optional<std::string>(const std::filesystem::path& node)>;
std::optional<std::string> v4l2_capture_card(const std::filesystem::path& node);

// The video capture devices among the "video<N>" nodes of `dev_dir`, in node number order. A
// device's id is the link of `by_id_dir` that leads to its node when there is one (cameras
// without one, such as loopback devices and many built-in ones, keep the node's path).
std::vector<V4l2Device> list_v4l2_devices(const std::filesystem::path& dev_dir = "/dev",
                                          const std::filesystem::path& by_id_dir = "/dev/v4l/by-id",
                                          const V4l2CardQuery& card = v4l2_capture_card);

// The modes of one device: for every pixel format and frame size (the largest of a stepwise
// range), the highest frame rate. Empty when the device cannot be opened.
std::vector<V4l2Mode> list_v4l2_modes(const std::string& device);

// ffmpeg's name of a V4L2 pixel format code, or the four characters themselves when ffmpeg has
// no name for it.
std::string v4l2_format_name(std::uint32_t fourcc);

}  // namespace zentrova::platform
