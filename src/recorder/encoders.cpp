/*
 * Picks an H.264 encoder by running ffmpeg as a child process. It first checks that "-version"
 * exits with 0, then tries each hardware encoder in turn on a five-frame synthetic 640x360 clip,
 * and takes the first run that ends in time with exit code 0; otherwise it falls back to libx264.
 * While probing nvenc it sets nvidia_driver_old from that run's error text. encoder_args turns a
 * quality step and a bitrate into the chosen encoder's options, and every branch ends with the
 * shared rate arguments.
 */
#include "recorder/encoders.h"

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "platform/child_process.h"
#include "recorder/status.h"

namespace zentrova::recorder {

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// The first line that is not blank, without its line end.
std::optional<std::string> first_line(const std::string& text) {
  // Splits on '\n' and drops a trailing '\r', so CRLF output reads the same; empty text or text of
  // only whitespace lines gives nothing.
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!blank(line)) return line;
    // A last line without a newline ends the scan here.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> probe_encoders(const std::string& ffmpeg, std::chrono::milliseconds timeout) {
  auto version = platform::run_child({ffmpeg, "-version"}, timeout);
  // Without a working "-version" run no encoder is tried: a spawn failure, a timeout and a
  // non-zero exit all answer ffmpeg_missing.
  if (!version || version->timed_out || version->exit_code != 0) return error(ErrorCode::ffmpeg_missing);
  for (const char* candidate : {"h264_nvenc", "h264_amf", "h264_qsv"}) {
    auto run = platform::run_child({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "color=black:s=640x360:r=30", "-frames:v", "5", "-pix_fmt", "nv12", "-c:v",
                                    candidate, "-f", "null", "-"},
                                   timeout);
    // A candidate whose run could not be spawned is passed over without a log line and leaves
    // nvidia_driver_old as it was.
    if (!run) continue;
    const std::string name = candidate;
    if (!run->timed_out && run->exit_code == 0) {
      // A working nvenc clears any old-driver flag an earlier probe left.
      if (name == "h264_nvenc") nvidia_driver_old.store(false, std::memory_order_relaxed);
      return name;
    }
    // A timed-out run is logged as "timed out"; that text matches neither driver phrase, so an
    // nvenc timeout sets the flag to false.
    std::string text = run->timed_out ? std::string("timed out") : run->error_output;
    if (name == "h264_nvenc") {
      std::string low = lower_ascii(text);
      // Both phrases are matched against a lowered copy, so the check ignores case.
      bool old = !text.empty() && (low.find("driver does not support the required nvenc api version") != std::string::npos ||
                                   low.find("minimum required nvidia driver for nvenc") != std::string::npos);
      nvidia_driver_old.store(old, std::memory_order_relaxed);
    }
    // Only the first non-blank line of the error output is logged, and nothing at all when the
    // output is blank.
    if (auto line = first_line(text)) log_line("recorder", name + " is not usable: " + *line);
  }
  log_line("recorder", "no hardware encoder works, encoding on the processor (libx264)");
  return std::string("libx264");
}

void append_rate_args(std::vector<std::string>& args, const std::string& bitrate, const std::string& maxrate,
                      const std::string& bufsize) {
  args.insert(args.end(), {"-b:v", bitrate, "-maxrate", maxrate, "-bufsize", bufsize});
}

std::vector<std::string> encoder_args(const std::string& encoder, CaptureQuality quality, std::uint32_t kbps) {
  // Example: kbps 6000 gives "6000k", a maxrate of 9000k (times 3, then integer halving) and a
  // bufsize of 12000k.
  const std::string rate = std::to_string(kbps) + "k";
  const std::string maxrate = std::to_string(static_cast<std::uint32_t>(kbps * 3u) / 2u) + "k";
  const std::string bufsize = std::to_string(static_cast<std::uint32_t>(kbps * 2u)) + "k";
  // The step indexes the four-entry nvenc and amf tables directly, so it must lie in 0 to 3.
  const auto q = static_cast<std::size_t>(quality);
  std::vector<std::string> args;
  if (encoder == "h264_nvenc") {
    static const char* presets[] = {"p2", "p3", "p4", "p5"};
    args = {"-preset", presets[q], "-tune", "hq", "-rc", "vbr"};
    append_rate_args(args, rate, maxrate, bufsize);
    args.insert(args.end(), {"-spatial-aq", "1"});
  } else if (encoder == "h264_amf") {
    // The top two steps both map to "quality".
    static const char* qualities[] = {"speed", "balanced", "quality", "quality"};
    args = {"-usage", "transcoding", "-quality", qualities[q], "-rc", "vbr_peak"};
    append_rate_args(args, rate, maxrate, bufsize);
  } else if (encoder == "h264_qsv") {
    // Steps 0 and 1 take "faster"; every higher step takes "medium".
    args = {"-preset", q <= 1 ? "faster" : "medium"};
    append_rate_args(args, rate, maxrate, bufsize);
  } else {
    args = {"-preset", q <= 1 ? "ultrafast" : "superfast"};
    append_rate_args(args, rate, maxrate, bufsize);
  }
  return args;
}

}  // namespace zentrova::recorder
