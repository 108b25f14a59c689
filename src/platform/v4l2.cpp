/*
 * Queries Video4Linux2 devices through ioctl on descriptors each call opens itself.
 * list_v4l2_devices scans a directory for video<N> nodes, keeps those the card query accepts, and
 * swaps each node path for a by-id link resolving to the same file. list_v4l2_modes walks the
 * driver's pixel formats, then each format's frame sizes, then best_fps over each size's frame
 * intervals, producing one mode per format and size.
 */
#include "platform/v4l2.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zentrova::platform {

namespace {

// Repeats the ioctl while a signal interrupts it, so callers only see real failures.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

class Fd {
 public:
  // A failed open leaves fd_ at -1, which every caller checks through get() before any ioctl.
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The highest frame rate of a size (the shortest frame interval), 0 when none is listed.
double best_fps(int fd, std::uint32_t pixfmt, std::uint32_t w, std::uint32_t h) {
  double best = 0;
  // The 256 cap bounds the loop however many indices a driver answers.
  for (std::uint32_t i = 0; i < 256; ++i) {
    v4l2_frmivalenum iv{};
    iv.index = i;
    iv.pixel_format = pixfmt;
    iv.width = w;
    iv.height = h;
    if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0) break;
    // For a stepwise or continuous range the minimum interval is the fastest; an interval of 1/30
    // s gives 30/1 = 30 fps.
    const v4l2_fract* f = iv.type == V4L2_FRMIVAL_TYPE_DISCRETE ? &iv.discrete : &iv.stepwise.min;
    // A zero numerator is skipped to avoid dividing by zero.
    if (f->numerator > 0) best = std::max(best, static_cast<double>(f->denominator) / f->numerator);
    // A non-discrete range is described entirely at index 0, so the loop stops there.
    if (iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  return best;
}

}  // namespace

std::string v4l2_format_name(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return "mjpeg";
    case V4L2_PIX_FMT_YUYV: return "yuyv422";
    case V4L2_PIX_FMT_UYVY: return "uyvy422";
    case V4L2_PIX_FMT_NV12: return "nv12";
    case V4L2_PIX_FMT_YUV420: return "yuv420p";
    case V4L2_PIX_FMT_RGB24: return "rgb24";
    case V4L2_PIX_FMT_BGR24: return "bgr24";
    case V4L2_PIX_FMT_GREY: return "gray";
    case V4L2_PIX_FMT_H264: return "h264";
    default: break;
  }
  std::string s;
  for (int i = 0; i < 4; ++i) {
    // The lowest byte holds the first character; spaces and NULs are dropped, so a code spelling
    // "AB" followed by two spaces comes back as "AB".
    char c = static_cast<char>((fourcc >> (8 * i)) & 0xff);
    if (c != ' ' && c != '\0') s += c;
  }
  return s;
}

std::optional<std::string> v4l2_capture_card(const std::filesystem::path& node) {
  Fd fd(node.string());
  if (fd.get() < 0) return std::nullopt;
  v4l2_capability cap{};
  if (xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) < 0) return std::nullopt;
  // device_caps describes this node when V4L2_CAP_DEVICE_CAPS is set; capabilities covers the
  // whole physical device.
  std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) return std::nullopt;
  // strnlen keeps the read inside card even when the driver filled it without a NUL.
  std::string name(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
  // An empty card name falls back to the node's file name, such as "video0".
  return name.empty() ? node.filename().string() : name;
}

std::vector<V4l2Device> list_v4l2_devices(const std::filesystem::path& dev_dir,
                                          const std::filesystem::path& by_id_dir, const V4l2CardQuery& card) {
  namespace fs = std::filesystem;
  // "video<N>" nodes by number.
  std::vector<std::pair<unsigned long, fs::path>> nodes;
  std::error_code ec;
  // The error_code forms make an unreadable directory yield no nodes instead of throwing.
  for (fs::directory_iterator it(dev_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Only "video" followed by one to six digits passes, so stoul can neither throw nor overflow:
    // "video12" gives 12, while "video" and "video-x" are skipped.
    if (name.size() <= 5 || name.compare(0, 5, "video") != 0) continue;
    std::string digits = name.substr(5);
    if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    nodes.emplace_back(std::stoul(digits), it->path());
  }
  // Sorting by number puts video2 before video10, unlike name order.
  std::sort(nodes.begin(), nodes.end());
  // The by-id links, by the node they lead to (the first in name order when several do).
  std::vector<fs::path> links;
  for (fs::directory_iterator it(by_id_dir, ec), end; !ec && it != end; it.increment(ec)) links.push_back(it->path());
  // Sorted by name so the first matching link in name order wins when several lead to one node.
  std::sort(links.begin(), links.end());
  std::vector<std::pair<fs::path, fs::path>> link_targets;
  for (const auto& l : links) {
    std::error_code lec;
    if (!fs::is_symlink(l, lec)) continue;
    // canonical follows the whole link chain, so the target compares equal to the node's own
    // canonical path.
    fs::path target = fs::canonical(l, lec);
    if (!lec) link_targets.emplace_back(target, l);
  }
  std::vector<V4l2Device> out;
  for (const auto& [number, node] : nodes) {
    auto name = card(node);
    if (!name) continue;
    std::error_code cec;
    // A node whose canonical path fails keeps its /dev path as id.
    fs::path real = fs::canonical(node, cec);
    std::string id = node.string();
    if (!cec) {
      for (const auto& [target, link] : link_targets) {
        if (target == real) {
          id = link.string();
          break;
        }
      }
    }
    out.push_back({id, *name});
  }
  return out;
}

std::vector<V4l2Mode> list_v4l2_modes(const std::string& device) {
  std::vector<V4l2Mode> out;
  Fd fd(device);
  if (fd.get() < 0) return out;
  // VIDIOC_ENUM_FMT fails past the last format, ending the loop; 64 bounds it otherwise.
  for (std::uint32_t fi = 0; fi < 64; ++fi) {
    v4l2_fmtdesc desc{};
    desc.index = fi;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd.get(), VIDIOC_ENUM_FMT, &desc) < 0) break;
    const std::string format = v4l2_format_name(desc.pixelformat);
    for (std::uint32_t si = 0; si < 256; ++si) {
      v4l2_frmsizeenum size{};
      size.index = si;
      size.pixel_format = desc.pixelformat;
      if (xioctl(fd.get(), VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
      std::uint32_t w, h;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        w = size.discrete.width;
        h = size.discrete.height;
      } else {
        // A stepwise or continuous range is reported by its largest size.
        w = size.stepwise.max_width;
        h = size.stepwise.max_height;
      }
      out.push_back({format, w, h, best_fps(fd.get(), desc.pixelformat, w, h)});
      // Non-stepwise-discrete sizes are described at index 0 only, so the size loop stops after
      // one mode.
      if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
    }
  }
  return out;
}

}  // namespace zentrova::platform
