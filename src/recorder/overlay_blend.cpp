/*
 * Builds the filter-graph fragment that converts a picture and overlays it on the labelled frame,
 * blending in RGB without a pixel format and in 4:2:0 YUV with one.
 */
#include "recorder/overlay_blend.h"

namespace zentrova::recorder {

std::string overlay_blend_filter(const OverlayBlend& b, std::string_view pixel_format) {
  auto n = [](std::uint32_t v) { return std::to_string(v); };
  std::string t = "[" + std::string(b.frame_label) + "];" + b.picture;
  std::string_view blend_format = "auto";
  std::uint32_t x = b.x, y = b.y;
  if (pixel_format.empty()) {
    t += ",format=" + std::string(b.rgb_format);
  } else {
    // Example: x=5, y=4 gives dx=1, dy=0, so the picture is padded one transparent column wider on
    // the left and laid at x=4.
    const std::uint32_t dx = x % 2, dy = y % 2;
    if (dx != 0 || dy != 0) {
      t += ",format=yuva444p,pad=" + n(b.width + dx) + ":" + n(b.height + dy) + ":" + n(dx) + ":" + n(dy) +
           ":color=black@0";
      x -= dx;
      y -= dy;
    }
    t += ",format=yuva420p";
    blend_format = "yuv420";
  }
  const std::string label = "[" + std::string(b.picture_label) + "]";
  t += label + ";[" + std::string(b.frame_label) + "]" + label + "overlay=" + n(x) + ":" + n(y) + ":" +
       std::string(b.options) + "format=" + std::string(blend_format);
  return t;
}

}  // namespace zentrova::recorder
