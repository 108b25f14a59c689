// The capture process: one long-running ffmpeg that records the chosen monitor (with sound,
// webcam and watermark when present) into a ring of 2-second MPEG-TS segments, "seg_%03d.ts" in
// the buffer folder, numbered on from where the run before it stopped (ring.h).
//
// The screen comes from X11: the capture reads the monitor's rectangle of the X screen through
// ffmpeg's x11grab input ("-f x11grab -framerate F -draw_mouse 0|1 -video_size WxH -i
// <display>+<left>,<top>"). A desktop-duplication capture would produce the picture inside the
// filter graph with no "-i" input of its own; x11grab is an ordinary input instead, so the
// screen is input 0 and every other input moves up by one: the webcam is input 1, the watermark
// picture input 1 (or 2 after a webcam), and the first sound input follows them. The filter
// graph starts from "[0:v]": time stamps (the grab times, kept by "-copyts"), scaling, the
// encoder's pixel format, then the webcam and the watermark overlays, ending in "[v]".
//
// Pictures are encoded at a variable rate, at their grab times ("-fps_mode:v vfr"), with a key
// frame per second of footage; each segment carries the capture's origin so that its own time
// stamps say when its pictures were grabbed (ts_times.h). ffmpeg reports its progress on its
// standard output ("-progress pipe:1"), which the watchdog reads to tell a slow capture from a
// stuck one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/app.h"
#include "platform/monitors.h"
#include "recorder/state.h"

namespace zentrova::recorder {

struct CaptureConfig {
  std::optional<platform::MonitorInfo> monitor;
  std::optional<fs::path> watermark_png;
  std::optional<WebcamInput> webcam;
  std::string encoder = "libx264";
  std::uint64_t ring_length = 1;    // the segments the ring keeps (the recorder prunes the rest)
  std::uint64_t first_segment = 0;  // the number of this run's first segment
  std::uint32_t fps = 60;
  std::uint32_t height = 0;
  bool game_audio = true;
  bool microphone = true;
  bool call_voices_in_clips = false;
  bool capture_cursor = true;
  bool games_first = true;
  CaptureQuality quality = CaptureQuality::high;
  Corner watermark_corner = Corner::middle_left;
  std::string display;  // the X display (":99")
};

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool scaled = false;
  bool operator==(const OutputSize&) const = default;
};

OutputSize capture_output_size(const std::optional<platform::MonitorInfo>& monitor, std::uint32_t height);
std::uint32_t capture_bitrate_kbps(std::uint32_t width, std::uint32_t height, std::uint32_t fps, CaptureQuality q);
// The watermark overlay on the chain before it, laid by the capture's overlay rule
// (overlay_blend.h): in RGBA without a pixel format, in 4:2:0 with one ("yuv420p" or "nv12", the
// chain already converted to it), its pixels at the same place either way.
std::string watermark_overlay_filter(std::uint64_t input_index, std::uint32_t width, std::uint32_t height, Corner corner,
                                     std::string_view pixel_format = {});
// "file '<path>'\n" with "\" turned into "/" and "'" escaped as "'\''".
std::string concat_list_line(const fs::path& path);
std::string concat_list_text(const std::vector<fs::path>& paths);

// The whole argument list of the capture (without the program), for a start stamp t0 (wall
// clock, microseconds) and the live sound sources.
std::vector<std::string> capture_args(const fs::path& buffer, const CaptureConfig& config, std::uint64_t t0_us,
                                      const std::optional<AudioCapture>& audio, const RecorderLinks& links);

// Starts the capture and puts it into the core (replacing the previous process, which the caller
// has stopped), numbering its segments after every one in the ring. The caller holds the core's
// transition lock, not its data lock. The only error is "ffmpegMissing".
Status spawn_capture_ffmpeg(const Recorder& recorder, const fs::path& buffer, const CaptureConfig& config);

// Ends the capture: takes it out of the core (the recorder is off from then on), sends "q" so
// that ffmpeg encodes and writes out the pictures and sound it still holds, and waits for it
// while it goes on writing (its progress or its open segment moves), at most
// `RecorderTuning::stop_grace`. An ffmpeg that writes nothing for `stop_quiet` (or is still there
// at the grace's end) gets the terminate signal, and the kill `terminate_grace` after that. Then
// the ring's run ends (every segment is final) and the sound sources stop. The caller holds the
// core's transition lock, not its data lock.
void stop_ffmpeg(const Recorder& recorder);

// The error-output reader: keeps the last non-blank line in `line` until the pipe ends.
void read_ffmpeg_errors(std::shared_ptr<ErrorLine> line, int fd);

}  // namespace zentrova::recorder
