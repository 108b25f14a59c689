// The time stamps a ring segment carries itself. The capture writes each 2-second MPEG-TS segment
// with its origin (the wall-clock start stamp t0 of the ffmpeg run that wrote it, in the service
// name of the stream's service description: "zentrova-origin-<microseconds>") and pictures stamped
// with their grab times less t0, shifted by the muxer's fixed delay. From those the recorder knows
// what a segment holds whatever its file's write time says: a capture that falls behind writes its
// segments seconds after their content.
//
// Reading is bounded: the head of a file (its first packets) and, for the last picture, its tail
// from the end backwards. Malformed packets are skipped; nothing is asserted about the input.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ratio>
#include <span>
#include <string>
#include <string_view>

namespace zentrova::recorder {

inline constexpr std::size_t kTsPacketBytes = 188;
inline constexpr std::uint64_t kPtsTicksPerSecond = 90000;
inline constexpr std::uint64_t kPtsWrap = 1ull << 33;  // presentation times are 33 bits
// A span in presentation ticks; duration_cast converts to and from other clocks' units.
using PtsTicks = std::chrono::duration<std::int64_t, std::ratio<1, kPtsTicksPerSecond>>;

// Seconds written as ffmpeg's options take them, in decimal ("0.7", "2"), in presentation ticks;
// nothing for a text that is not such a number or not a whole number of ticks.
constexpr std::optional<std::uint64_t> pts_ticks_of_seconds_text(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::uint64_t whole = 0, fraction = 0, scale = 1;
  bool point = false;
  for (char ch : text) {
    if (ch == '.' && !point) {
      point = true;
    } else if (ch < '0' || ch > '9') {
      return std::nullopt;
    } else if (point) {
      fraction = fraction * 10 + static_cast<std::uint64_t>(ch - '0');
      scale *= 10;
    } else {
      whole = whole * 10 + static_cast<std::uint64_t>(ch - '0');
    }
  }
  if (text == "." || fraction * kPtsTicksPerSecond % scale != 0) return std::nullopt;
  return whole * kPtsTicksPerSecond + fraction * kPtsTicksPerSecond / scale;
}

// The capture asks the muxer for a delay of 0.7 s ("-muxdelay 0.7"); MPEG-TS adds twice that to
// every presentation time.
inline constexpr std::string_view kCaptureMuxDelay = "0.7";
inline constexpr std::uint64_t kTsMuxOffsetTicks = 2 * pts_ticks_of_seconds_text(kCaptureMuxDelay).value();
// The service name prefix that carries the origin.
inline constexpr std::string_view kOriginServicePrefix = "zentrova-origin-";

struct TsTimes {
  std::optional<std::uint64_t> origin_us;  // the capture's t0, microseconds since the Unix epoch
  std::optional<std::uint64_t> first_pts;  // the first picture's presentation time (33 bits)
  // The latest picture time near the end, as an offset from the first (a file's pictures never
  // span half of the 33-bit range, so the offset is exact across a wrap of the counter).
  std::optional<std::uint64_t> last_offset_ticks;
};

enum class TsRead : std::uint8_t { head, whole };

// The origin and the first picture from the file's head; with `whole`, also its last picture from
// the tail. An unreadable file gives an empty record.
TsTimes read_ts_times(const std::filesystem::path& file, TsRead how = TsRead::whole);

// One packet's share, for the parts that read bytes: the service name of a service description
// section that starts in this packet, and the presentation time of a video PES that starts in it.
std::optional<std::string> ts_service_name(std::span<const std::uint8_t> packet);
std::optional<std::uint64_t> ts_video_pts(std::span<const std::uint8_t> packet);

// The origin that a service name carries ("zentrova-origin-1700000000123456").
std::optional<std::uint64_t> origin_of_service_name(std::string_view name);

}  // namespace zentrova::recorder
