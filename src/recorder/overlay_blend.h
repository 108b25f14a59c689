// How a picture (the watermark, the webcam) is laid on the capture's frame: one rule for every
// overlay of the capture's filter graph.
//
// Without a pixel format the picture is converted to RGB with alpha and blended on whatever the
// chain gives, at its place. With one ("yuv420p" or "nv12": the frame is already converted to
// it) the picture is converted once to YUV 4:2:0 with alpha, the format a 4:2:0 blend takes, so
// ffmpeg inserts no second conversion in front of the blend. A 4:2:0 blend starts on even
// columns and rows only: at an odd place the picture gets one transparent column or row in
// front of it (added in full-chroma YUV with alpha, then converted to 4:2:0) and is laid one
// column or row earlier, so every pixel lands where the RGB blend puts it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zentrova::recorder {

struct OverlayBlend {
  std::string_view frame_label;    // the chain before the overlay is labelled so ("pic")
  std::string picture;             // the picture's chain from its input, scaled: "[2:v]scale=210:62"
  std::string_view picture_label;  // the picture's label once converted ("wm")
  std::uint32_t width = 0;         // the picture's size after its chain
  std::uint32_t height = 0;
  std::uint32_t x = 0;             // where its top left pixel lands on the frame
  std::uint32_t y = 0;
  std::string_view rgb_format;     // the RGB blend's format ("rgba", "bgra")
  std::string_view options;        // overlay options ahead of its format, each ending in ':'
};

// "[frame];<picture>,<conversion>[label];[frame][label]overlay=X:Y:<options>format=..."; its
// output is unlabelled, so the chain goes on after it.
std::string overlay_blend_filter(const OverlayBlend& blend, std::string_view pixel_format);

}  // namespace zentrova::recorder
