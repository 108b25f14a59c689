/*
 * Checks an audio request's times and format, builds ffmpeg's arguments, and runs ffmpeg on the
 * blocking pool to decode the first audio stream into raw 32-bit float samples. The command checks
 * the path, then the range, then runs ffmpeg while holding a run place taken from the studio
 * media.
 */
#include "studio/audio_extract.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/fs.h"
#include "media/ffmpeg_input.h"
#include "media/ffmpeg_runner.h"
#include "studio/media_access.h"

namespace zentrova::studio {

namespace {

// Six decimal places: 1.5 gives "1.500000", and anything below 0.0000005 gives "0.000000".
std::string six_places(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

}  // namespace

bool audio_request_in_range(const AudioRequest& r) {
  if (!std::isfinite(r.from) || !std::isfinite(r.to)) return false;
  if (r.from < 0 || !(r.to > r.from) || r.to - r.from > kMaxAudioSeconds) return false;
  // ffmpeg reads the span as it is written: one written "0.000000" would be no limit at all.
  if (!(std::strtod(six_places(r.to - r.from).c_str(), nullptr) > 0)) return false;
  if (r.sample_rate < 8000 || r.sample_rate > 192000) return false;
  return r.channels == 1 || r.channels == 2;
}

std::vector<std::string> audio_extract_args(const std::string& path, double from, double to, std::uint32_t sample_rate,
                                            std::uint32_t channels) {
  // The span is clamped at zero, so a reversed pair never writes a negative duration.
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "error", "-ss", six_places(from), "-t",
                                six_places(std::max(to - from, 0.0))};
  auto input = media::file_input(path, media::kStudioDemuxers);
  a.insert(a.end(), input.begin(), input.end());
  a.insert(a.end(), {"-map", "0:a:0", "-vn", "-ac", std::to_string(channels), "-ar", std::to_string(sample_rate), "-f",
                     "f32le", "pipe:1"});
  return a;
}

Result<std::vector<unsigned char>> audio_extract_command(const host::App& app, StudioMedia& media,
                                                         const AudioRequest& request) {
  auto source = checked_studio_path(request.path);
  if (!source) return std::move(source).take_error();
  if (!audio_request_in_range(request)) return error(kBadRange);
  media::FfmpegCommand cmd;
  cmd.program = platform::ffmpeg_path();
  cmd.args = audio_extract_args(path_text(*source), request.from, request.to, request.sample_rate, request.channels);
  cmd.stdout_pipe = true;
  // Whatever ffmpeg makes of the range, no more than the longest range's samples come back.
  cmd.max_output = static_cast<std::size_t>(kMaxAudioSeconds) * request.sample_rate * request.channels * sizeof(float);
  const auto timeout = media.tuning().audio_timeout;
  try {
    auto run = app.tasks().blocking([&media, &cmd, timeout] {
      // The value from begin_audio_run is held until ffmpeg returns.
      auto place = media.begin_audio_run();
      return media::run_ffmpeg(cmd, timeout);
    });
    if (!run) return std::move(run).take_error();
    if (run->timed_out) return error(kTimedOut);
    return std::move(run->out);
  } catch (const std::exception& e) {
    return error(e.what());
  }
}

}  // namespace zentrova::studio
