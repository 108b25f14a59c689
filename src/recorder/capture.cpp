#include "recorder/capture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "recorder/encoders.h"
#include "recorder/overlay_blend.h"
#include "recorder/ts_times.h"

namespace zentrova::recorder {

namespace {

constexpr int kBelowNormalNice = 5;

double nearest(double v) { return std::round(v); }  // halves away from zero

std::string num(double v) { return std::to_string(static_cast<long long>(v)); }

}  // namespace

OutputSize capture_output_size(const std::optional<platform::MonitorInfo>& monitor, std::uint32_t height) {
  std::uint32_t w = 1920, h = 1080;
  if (monitor) {
    w = std::max<std::uint32_t>(monitor->width < 3 ? 2 : monitor->width, 2);
    h = std::max<std::uint32_t>(monitor->height < 3 ? 2 : monitor->height, 2);
  }
  if (height != 0 && height < h) {
    std::uint64_t scaled = static_cast<std::uint64_t>(w) * height / h;
    std::uint32_t nw = static_cast<std::uint32_t>(scaled);
    if (nw < 3) nw = 2;
    w = nw & ~1u;
    h = height;
  }
  return {w, h, monitor && h < monitor->height};
}

std::uint32_t capture_bitrate_kbps(std::uint32_t width, std::uint32_t height, std::uint32_t fps, CaptureQuality q) {
  static const double kQ[] = {8000, 14000, 22000, 40000};
  double v = std::pow(static_cast<double>(width) * height / 2073600.0, 0.8) * kQ[static_cast<std::size_t>(q)] *
             std::pow(fps / 60.0, 0.75);
  v = std::max(v, 2000.0);
  v = std::min(v, 150000.0);
  return static_cast<std::uint32_t>(v);
}

std::string watermark_overlay_filter(std::uint64_t i, std::uint32_t W, std::uint32_t H, Corner corner,
                                     std::string_view pixel_format) {
  const double m = std::min(W, H);
  const double g = m / 2160.0;
  const double u = 40.0 * m / 1080.0;
  auto sat = [](double v) { return std::clamp(v, 0.0, 4294967295.0); };
  double w = 2 * nearest(sat(420 * g * 0.5));
  if (w < 3) w = 2;
  double h = 2 * nearest(sat(124 * g * 0.5));
  if (h < 3) h = 2;
  double x = 0, y = 0;
  switch (corner) {
    case Corner::top_left:
    case Corner::bottom_left:
    case Corner::middle_left: x = u - 24 * g; break;
    case Corner::top_right:
    case Corner::bottom_right: x = (W - u) + 24 * g - w; break;
  }
  switch (corner) {
    case Corner::top_left:
    case Corner::top_right: y = u - 24 * g; break;
    case Corner::middle_left: y = (H - 30 * m / 1080.0) * 0.5 - 24 * g; break;
    case Corner::bottom_left:
    case Corner::bottom_right: {
      double b = W < H ? std::max(u, 0.12 * H) : u;
      y = 40 * g + (H - b) - h;
      break;
    }
  }
  const double X = std::max(nearest(x), 0.0), Y = std::max(nearest(y), 0.0);
  auto u32 = [](double v) { return static_cast<std::uint32_t>(v); };
  return overlay_blend_filter({"pic", "[" + std::to_string(i) + ":v]scale=" + num(w) + ":" + num(h), "wm", u32(w),
                               u32(h), u32(X), u32(Y), "rgba", ""},
                              pixel_format);
}

std::string concat_list_line(const fs::path& path) {
  std::string text = path_text(path);
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '/';
    else if (c == '\'') out += "'\\''";
    else out += c;
  }
  return "file '" + out + "'\n";
}

std::string concat_list_text(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += concat_list_line(p);
  return out;
}

std::vector<std::string> capture_args(const fs::path& buffer, const CaptureConfig& c, std::uint64_t t0_us,
                                      const std::optional<AudioCapture>& audio, const RecorderLinks& links) {
  // The screen: input 0.
  const std::uint32_t src_w = c.monitor ? c.monitor->width : 1920;
  const std::uint32_t src_h = c.monitor ? c.monitor->height : 1080;
  const std::int32_t left = c.monitor ? c.monitor->left : 0;
  const std::int32_t top = c.monitor ? c.monitor->top : 0;
  // A short grab queue: when the encoder falls behind, the grabber waits instead of piling up
  // pictures that a stop would throw away, and the next picture it takes is a current one.
  std::vector<std::string> inputs = {"-thread_queue_size", "2",
                                     "-f",          "x11grab",
                                     "-framerate",  std::to_string(c.fps),
                                     "-draw_mouse", c.capture_cursor ? "1" : "0",
                                     "-video_size", std::to_string(src_w) + "x" + std::to_string(src_h),
                                     "-i",          c.display + "+" + std::to_string(left) + "," + std::to_string(top)};
  // x11grab stamps every frame with the wall clock of its grab (microseconds) and "-copyts"
  // keeps those stamps, so a frame's time is its grab time less t0: the clock the sound feed
  // follows too (its origin is read right after t0). The first frame is grabbed while ffmpeg
  // still opens the other inputs; a stamp taken when it reaches the filters would come late.
  std::string filter = "[0:v]setpts='PTS-" + std::to_string(t0_us) + "/(TB*1000000)'";
  const OutputSize size = capture_output_size(c.monitor, c.height);
  if (size.scaled) filter += ",scale=" + std::to_string(size.width) + ":" + std::to_string(size.height);
  // The encoder's pixel format comes before the overlays: they then blend pictures converted
  // once (small) into frames already converted, instead of copying and blending full RGB frames
  // ahead of the conversion.
  const std::string pixel_format = c.encoder == "libx264" ? "yuv420p" : c.encoder == "h264_nvenc" ? "" : "nv12";
  if (!pixel_format.empty()) filter += ",format=" + pixel_format;
  std::uint64_t k = 1;
  if (c.webcam) {
    inputs.insert(inputs.end(), c.webcam->input_args.begin(), c.webcam->input_args.end());
    if (c.webcam->overlay_filter) filter += c.webcam->overlay_filter(k, size.width, size.height, t0_us, pixel_format);
    ++k;
  }
  if (c.watermark_png) {
    inputs.insert(inputs.end(), {"-i", path_text(*c.watermark_png)});
    filter += watermark_overlay_filter(k, size.width, size.height, c.watermark_corner, pixel_format);
    ++k;
  }
  filter += "[v]";

  const std::uint32_t kbps = capture_bitrate_kbps(size.width, size.height, c.fps, c.quality);
  // "-progress pipe:1": ffmpeg reports the footage it has written, which tells a capture that is
  // slow (short of processor time) from one that is stuck.
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-copyts"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), {"-filter_complex", filter});
  const bool with_audio = audio && !audio->sources.empty();
  if (with_audio) {
    links.audio_input_args(audio->sources, args);
    args.insert(args.end(), {"-filter_complex", links.audio_filter_graph(audio->sources, k)});
  }
  args.insert(args.end(), {"-map", "[v]"});
  if (with_audio) {
    args.insert(args.end(), {"-map", "[a]", "-c:a", "aac", "-b:a", "192k"});
  } else {
    args.emplace_back("-an");
  }
  args.insert(args.end(), {"-c:v", c.encoder});
  auto enc = encoder_args(c.encoder, c.quality, kbps);
  args.insert(args.end(), enc.begin(), enc.end());
  // Pictures are encoded at their grab times, never copied to fill a constant-rate grid: "fps"
  // is the most the screen is grabbed at, and a capture short of processor time encodes the
  // pictures it got instead of falling behind with copies. Key frames come by time, one per
  // second of footage, so segments stay about two seconds long whatever the real rate. The
  // second is counted from the last forced key frame (ffmpeg gives its time as NaN until there
  // is one: the first picture is forced), not from the start: after a gap in the times (a
  // stall, a suspend, the clock stepping) the next picture is one key frame, not a burst of
  // them until a count of seconds catches up.
  args.insert(args.end(), {"-g", std::to_string(c.fps), "-force_key_frames",
                           "expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+1))", "-fps_mode:v", "vfr"});
  // Each segment carries its origin (t0) in its service description, and the muxer's delay is
  // stated: a segment's own time stamps then say when its pictures were grabbed (ts_times.h).
  args.insert(args.end(), {"-muxdelay", std::string(kCaptureMuxDelay), "-metadata",
                           "service_name=" + std::string(kOriginServicePrefix) + std::to_string(t0_us)});
  // The names never come back: each run numbers on from the last, and the recorder keeps the
  // ring's length itself (ring.h).
  args.insert(args.end(), {"-f", "segment", "-segment_time", "2", "-segment_start_number",
                           std::to_string(c.first_segment), "-segment_format", "mpegts", "-reset_timestamps", "0",
                           path_text(buffer / "seg_%03d.ts")});
  return args;
}

void read_ffmpeg_errors(std::shared_ptr<ErrorLine> line, int fd) {
  std::string pending;
  char buf[8192];
  auto store = [&line](std::string text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    bool blank = std::all_of(text.begin(), text.end(), [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); });
    if (blank) return;
    std::lock_guard lock(line->mu);
    line->text = std::move(text);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      store(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    // Keep reading however long a line gets, but hold at most one buffer of it.
    if (pending.size() > sizeof buf) pending.erase(0, pending.size() - sizeof buf);
  }
  ::close(fd);
}

Status spawn_capture_ffmpeg(const Recorder& recorder, const fs::path& buffer, const CaptureConfig& config) {
  using namespace std::chrono;
  const WallTime wall_origin = wall_now(recorder.tuning);
  const SteadyTime sound_origin = steady_clock::now();
  const auto wall = wall_origin.time_since_epoch();
  const std::uint64_t t0 = wall.count() < 0 ? 0 : static_cast<std::uint64_t>(duration_cast<microseconds>(wall).count());
  std::optional<AudioCapture> audio =
      recorder.links.start_audio(config.game_audio, config.microphone, config.call_voices_in_clips, sound_origin);
  auto stop_audio = [](std::optional<AudioCapture>& a) {
    if (a && a->stop) a->stop->store(true);
    a.reset();
  };

  SegmentRing& ring = recorder.core->ring;
  CaptureConfig run = config;
  run.first_segment = ring.begin_run(buffer);
  platform::SpawnOptions opts;
  opts.argv.push_back(platform::ffmpeg_path());
  auto args = capture_args(buffer, run, t0, audio, recorder.links);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stdin_pipe = true;
  opts.stdout_pipe = true;
  opts.stderr_pipe = true;
  auto child = platform::spawn_child(opts);
  if (!child) {
    ring.end_run();
    stop_audio(audio);
    return error(ErrorCode::ffmpeg_missing);
  }
  std::unique_ptr<platform::ChildProcess> proc = std::move(child).value();
  // Without a reader of its progress, ffmpeg would block on a full pipe: no capture then.
  auto progress = media::ProgressWatcher::start(proc->take_stdout(), std::make_shared<media::ProgressCell>());
  if (!progress) {
    log_line("recorder", "could not follow ffmpeg's progress: " + progress.error());
    proc.reset();
    ring.end_run();
    stop_audio(audio);
    return error(ErrorCode::ffmpeg_missing);
  }
  if (config.games_first) {
    // "Below normal": five nice steps, about a third of a normal process's share of the
    // processor when both compete, so the game comes first without starving the capture.
    errno = 0;
    int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(proc->pid()));
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(proc->pid()), std::min(current + kBelowNormalNice, 19)) != 0) {
      log_line("recorder", "could not lower ffmpeg's priority: " + errno_text(errno));
    }
  }
  auto line = std::make_shared<ErrorLine>();
  int err_fd = proc->take_stderr();
  std::jthread reader;
  if (err_fd >= 0) {
    try {
      reader = std::jthread(read_ffmpeg_errors, line, err_fd);
    } catch (const std::system_error&) {
      ::close(err_fd);  // no reader: ffmpeg's error output goes nowhere, the capture goes on
    }
  }
  int stdin_fd = proc->take_stdin();

  std::unique_ptr<platform::ChildProcess> previous;
  std::optional<AudioCapture> previous_audio;
  std::jthread previous_reader;
  std::unique_ptr<media::ProgressWatcher> previous_progress;
  int previous_stdin = -1;
  {
    std::lock_guard lock(recorder.core->mu);
    RecorderCore& core = recorder.core->core;
    previous = std::move(core.capture_child);
    previous_audio = std::move(core.audio_capture);
    previous_reader = std::move(core.error_reader);
    previous_progress = std::move(core.progress);
    previous_stdin = std::exchange(core.ffmpeg_stdin, stdin_fd);
    core.capture_child = std::move(proc);
    core.audio_capture = std::move(audio);
    core.error_reader = std::move(reader);
    core.progress = std::move(progress).value();
    core.ffmpeg_error_line = line;
    core.ffmpeg_spawned = steady_clock::now();
    core.capture_origins = {wall_origin, sound_origin};
  }
  if (previous_stdin >= 0) ::close(previous_stdin);
  stop_audio(previous_audio);
  previous.reset();  // a leftover process would be killed and reaped here
  if (previous_reader.joinable()) previous_reader.join();  // its pipe has closed with the child
  previous_progress.reset();
  return {};
}

namespace {

// What shows that a stopping ffmpeg is still at work: the footage it reports and the size of the
// segment it has open.
struct StopActivity {
  std::optional<double> written;
  std::optional<std::uint64_t> open_number;
  std::uintmax_t open_bytes = 0;
  bool operator==(const StopActivity&) const = default;
};

StopActivity stop_activity(const SegmentRing& ring, const media::ProgressWatcher* progress) {
  StopActivity a;
  if (progress) a.written = progress->cell()->seconds();
  if (auto folder = ring.folder()) {
    const auto listed = list_segments(*folder);
    if (const SegmentEntry* open = open_segment(listed, ring.writing_from())) {
      std::error_code ec;
      a.open_number = open->number;
      a.open_bytes = fs::file_size(open->path, ec);
    }
  }
  return a;
}

// Waits for a child that was asked to quit: while it works, up to the grace; then the terminate
// signal, then the kill.
void end_child(platform::ChildProcess& child, const SegmentRing& ring, const media::ProgressWatcher* progress,
               const RecorderTuning& tuning) {
  using namespace std::chrono;
  const auto began = steady_clock::now();
  StopActivity seen = stop_activity(ring, progress);
  auto moved_at = began;
  std::optional<steady_clock::time_point> terminated_at;
  while (!child.try_wait()) {
    const auto now = steady_clock::now();
    if (terminated_at) {
      if (now - *terminated_at >= tuning.terminate_grace) {
        log_line("recorder", "ffmpeg did not end: killed");
        child.kill();
        child.wait();
        return;
      }
    } else {
      StopActivity current = stop_activity(ring, progress);
      if (current != seen) {
        seen = current;
        moved_at = now;
      }
      if (now - moved_at >= tuning.stop_quiet || now - began >= tuning.stop_grace) {
        child.terminate();
        terminated_at = now;
      }
    }
    std::this_thread::sleep_for(tuning.stop_poll);
  }
}

}  // namespace

void stop_ffmpeg(const Recorder& recorder) {
  int stdin_fd = -1;
  std::unique_ptr<platform::ChildProcess> child;
  std::optional<AudioCapture> audio;
  std::jthread reader;
  std::unique_ptr<media::ProgressWatcher> progress;
  {
    std::lock_guard lock(recorder.core->mu);
    RecorderCore& core = recorder.core->core;
    stdin_fd = std::exchange(core.ffmpeg_stdin, -1);
    child = std::move(core.capture_child);
    audio = std::move(core.audio_capture);
    reader = std::move(core.error_reader);
    progress = std::move(core.progress);
    core.ffmpeg_spawned.reset();
    core.capture_origins.reset();
  }
  if (stdin_fd >= 0) {
    (void)platform::write_all_fd(stdin_fd, "q");
    ::close(stdin_fd);
  }
  if (child) end_child(*child, recorder.core->ring, progress.get(), recorder.tuning);
  // Whatever the segment being written holds now is all it will hold.
  recorder.core->ring.end_run();
  if (audio && audio->stop) audio->stop->store(true);
  audio.reset();  // joins the sound threads
  if (reader.joinable()) reader.join();  // the child has ended, so has its error output
  if (progress) progress->join();
}

}  // namespace zentrova::recorder
