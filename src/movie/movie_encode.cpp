/*
 * Builds ffmpeg's command line for a round movie from the recorded takes and each part's length,
 * runs it, and turns its progress output into fractions and time-left estimates. movie_arguments
 * gives each take's video either its own audio or generated silence. Inputs therefore alternate
 * video and audio, and movie_filter_graph addresses them as 2i and 2i+1. encode_movie polls the
 * child process, a watcher that parses its standard output, and the cancel token in one loop. Each
 * failure path deletes the partial output.
 */
#include "movie/movie_encode.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/folders.h"
#include "core/log.h"
#include "media/ffmpeg_progress.h"
#include "media/ffmpeg_runner.h"
#include "platform/child_process.h"
#include "recorder/capture.h"

namespace zentrova::movie {
namespace {

// Fixed-point text with the given number of decimals; 2.5 with 4 digits gives "2.5000".
std::string fixed_text(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

std::string movie_filter_graph(const std::vector<double>& parts, const std::string& filter, const std::string& watermark) {
  std::string g;
  const std::size_t n = parts.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string I = std::to_string(i);
    const std::string d = fixed_text(parts[i], 4);
    // Each take is trimmed to its part length and its timestamps restart at zero. The sound gets
    // 20 ms fades, with the fade-out starting 0.02 s before the end, never below 0. For a 3 s part
    // this gives atrim=end=3.0000 and a fade-out at st=2.9800.
    g += "[" + std::to_string(2 * i) + ":v]trim=end=" + d + ",setpts=PTS-STARTPTS[v" + I + "];[" + std::to_string(2 * i + 1) +
         ":a]atrim=end=" + d + ",asetpts=PTS-STARTPTS,afade=t=in:d=0.02,afade=t=out:st=" +
         fixed_text(std::max(parts[i] - 0.02, 0.0), 4) + ":d=0.02[a" + I + "];";
  }
  // concat takes its inputs interleaved: [v0][a0][v1][a1] and so on.
  for (std::size_t i = 0; i < n; ++i) g += "[v" + std::to_string(i) + "][a" + std::to_string(i) + "]";
  g += "concat=n=" + std::to_string(n) + ":v=1:a=1[cut][a];";
  // The movie filter (or "null" when there is none) is followed directly by the watermark filter
  // text, and the chain ends at the [v] label that is mapped as the output.
  g += "[cut]" + (filter.empty() ? std::string("null") : filter) + watermark + "[v]";
  return g;
}

FilmResult<MovieEncode> movie_arguments(const std::filesystem::path& takes_folder, const std::vector<double>& parts,
                                        const EncodeFormat& format, const std::optional<MovieWatermark>& watermark,
                                        const std::filesystem::path& output) {
  const auto takes = find_takes(takes_folder);
  // Any mismatch is logged with both counts, since parts are matched to takes by index.
  if (takes.size() != parts.size()) {
    log_line("demo movie", std::to_string(takes.size()) + " takes for " + std::to_string(parts.size()) + " parts");
    return FilmError::record_failed;
  }
  MovieEncode e;
  e.args = {"-hide_banner", "-loglevel", "error", "-y"};
  for (std::size_t i = 0; i < takes.size(); ++i) {
    e.args.insert(e.args.end(), {"-i", takes[i].video.string()});
    // A missing or silent audio file is replaced by a silent stereo lavfi source of the part's
    // length, which keeps each take's audio at input 2i+1. `sound` becomes true once any take
    // contributes real audio.
    if (takes[i].audio && take_has_sound(*takes[i].audio)) {
      e.args.insert(e.args.end(), {"-i", takes[i].audio->string()});
      e.sound = true;
    } else {
      e.args.insert(e.args.end(), {"-f", "lavfi", "-t", fixed_text(parts[i], 3), "-i", "anullsrc=r=48000:cl=stereo"});
    }
  }
  std::string wm;
  if (watermark) {
    e.args.insert(e.args.end(), {"-i", watermark->image.string()});
    // The watermark image is the input after all the takes, at index 2 × takes.
    wm = recorder::watermark_overlay_filter(2 * takes.size(), format.width, format.height, watermark->corner);
  }
  // "-progress pipe:1" makes ffmpeg write key=value progress lines to standard output, and the
  // watcher reads them there.
  e.args.insert(e.args.end(),
                {"-filter_complex", movie_filter_graph(parts, format.filter, wm), "-map", "[v]", "-map", "[a]", "-c:v",
                 "libx264", "-preset", "medium", "-crf", "16", "-profile:v", "high", "-pix_fmt", "yuv420p", "-colorspace",
                 "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-r", "60", "-c:a", "aac", "-b:a", "192k",
                 "-ar", "48000", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "-f", "mp4", output.string()});
  return e;
}

std::vector<double> round_parts(const std::vector<TickSpan>& spans) {
  std::vector<double> parts;
  parts.reserve(spans.size());
  // A reversed span gives 0; otherwise, 320 ticks give 5 seconds.
  for (const auto& s : spans) parts.push_back(s.end >= s.start ? (s.end - s.start) / 64.0 : 0.0);
  return parts;
}

double encode_fraction(double seconds, double total) {
  // The 0.001 floor avoids dividing by zero. 30 s of a 60 s total gives 0.5; with a total of 0,
  // any positive seconds give 1.
  return std::clamp(seconds / std::max(total, 0.001), 0.0, 1.0);
}

std::optional<MovieWatermark> round_movie_watermark() {
  auto assets = app_data_subdir("assets");
  if (!assets) return std::nullopt;
  auto image = watermark_png_path(*assets);
  if (!image) return std::nullopt;
  return MovieWatermark{*image, recorder::Corner::middle_left};
}

namespace {

// Removes any partial output, ignoring errors such as a missing file, and passes the error
// through.
FilmError failed_encode(const std::filesystem::path& output, FilmError error) {
  std::error_code ec;
  std::filesystem::remove(output, ec);
  return error;
}

}  // namespace

FilmResult<bool> encode_movie(const std::filesystem::path& takes_folder, const std::vector<double>& parts,
                              const EncodeFormat& format, const std::optional<MovieWatermark>& watermark,
                              const std::filesystem::path& output, const CancelToken& cancel,
                              const FilmProgress& progress, const MovieEncodeHooks& hooks) {
  if (cancel.cancelled()) return failed_encode(output, FilmError::cancelled);
  auto encode = movie_arguments(takes_folder, parts, format, watermark, output);
  if (!encode) return failed_encode(output, encode.error());
  double total = 0;
  for (double d : parts) total += d;

  media::FfmpegCommand command;
  command.program = hooks.program.empty() ? platform::ffmpeg_path() : hooks.program;
  command.args = std::move(encode->args);
  command.stdout_pipe = true;  // "-progress pipe:1"; standard input and error go nowhere
  auto child = media::FfmpegProcess::start(command);
  if (!child) {
    log_line("demo movie", "could not start ffmpeg: " + child.error());
    return failed_encode(output, FilmError::encode_failed);
  }
  auto& ffmpeg = **child;
  auto cell = std::make_shared<media::ProgressCell>();
  std::unique_ptr<media::ProgressWatcher> watcher;
  // A negative descriptor means there is no pipe; the loop then reads 0 seconds until the child
  // ends.
  if (int fd = ffmpeg.take_stdout(); fd >= 0) {
    auto started = media::ProgressWatcher::start(fd, cell);
    if (!started) {
      log_line("demo movie", "could not follow ffmpeg's progress: " + started.error());
      // The child is killed and reaped before returning, so no ffmpeg process is left running.
      ffmpeg.kill();
      ffmpeg.wait();
      return failed_encode(output, FilmError::encode_failed);
    }
    watcher = std::move(*started);
  }

  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    if (hooks.elapsed_seconds) return hooks.elapsed_seconds();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const auto report = [&](double fraction, std::optional<std::uint32_t> remaining) {
    if (progress) progress(fraction, remaining);
  };
  report(0, std::nullopt);
  RemainingEstimate estimate;
  for (;;) {
    if (auto code = ffmpeg.try_wait()) {
      // Resetting the watcher joins its thread once the pipe has closed.
      watcher.reset();  // the pipe has ended with the child; joined here
      if (*code != 0) {
        log_line("demo movie", "ffmpeg ended with code " + std::to_string(*code));
        return failed_encode(output, FilmError::encode_failed);
      }
      report(1, 0);
      return encode->sound;
    }
    const double seconds = cell->seconds().value_or(0);
    // estimate.next may return nothing, in which case no report is sent on this poll.
    if (auto next = estimate.next(encode_fraction(seconds, total), elapsed())) report(next->first, next->second);
    // Sleeps up to hooks.poll; a true result is treated as cancellation and leaves the loop.
    if (cancel.wait_for(hooks.poll)) break;
  }
  // Kill, reap, then join the watcher, in that order, so the watcher's pipe has closed before it
  // is joined.
  ffmpeg.kill();
  ffmpeg.wait();
  watcher.reset();
  return failed_encode(output, FilmError::cancelled);
}

}  // namespace zentrova::movie
