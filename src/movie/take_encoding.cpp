/*
 * Turns the recorded takes into encoded shot files. find_takes pairs each video.mp4 under the take
 * folder with its sibling audio.wav, in sorted path order. encode_takes matches these takes one
 * for one to the shot takes and checks each audio file for real sound by its WAVE peak. It then
 * runs ffmpeg with the arguments from shot_arguments, retrying without sound if a run fails. The
 * encode format joins output_size with a base scale, a shape filter and an optional body-cam
 * filter. shot_filter_graph cuts a take into segments, each slowed by its step's factor.
 */
#include "movie/take_encoding.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/log.h"

namespace zentrova::movie {
namespace fs = std::filesystem;

namespace {

// Fixed-point text with `digits` decimals, used for ffmpeg times and the logged peak.
std::string fixed_digits(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::uint32_t base_height(Quality q) { return q == Quality::q1440 ? 1440 : 1080; }
std::uint32_t base_width(Quality q) { return q == Quality::q1440 ? 2560 : 1920; }

// Little-endian reads; callers make sure that at + 2 (or at + 4) bytes lie within b.
std::uint32_t u16le(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t u32le(std::string_view b, std::size_t at) { return u16le(b, at) | (u16le(b, at + 2) << 16); }

// Fallback used when the audio cannot be read or parsed: more than 1024 bytes counts as sound, and
// a size error counts as silence.
bool size_says_sound(const fs::path& audio) {
  std::error_code ec;
  const auto size = fs::file_size(audio, ec);
  return !ec && size > 1024;
}

// The peak of a WAVE file's first data chunk; none when the file is not a WAVE file this reads.
std::optional<double> wave_peak(std::string_view b) {
  // Needs RIFF and WAVE in the header and at least 20 bytes. Chunks are then walked from offset
  // 12, each needing 8 bytes of id and size.
  if (b.size() < 20 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
  bool have_format = false;
  bool is_float = false;
  std::uint32_t bits = 0;
  std::size_t at = 12;
  while (b.size() - at >= 8) {
    const std::string_view id = b.substr(at, 4);
    const std::uint64_t size = u32le(b, at + 4);
    const std::size_t data_at = at + 8;
    // A chunk that claims more bytes than the file holds is cut at the end of the file, so a
    // truncated data chunk is still measured.
    const std::size_t data_end = static_cast<std::size_t>(std::min<std::uint64_t>(data_at + size, b.size()));
    const std::string_view data = b.substr(data_at, data_end - data_at);
    if (id == "fmt " && data.size() >= 16) {
      const std::uint32_t tag = u16le(data, 0);
      bits = u16le(data, 14);
      // Format tag 3 is IEEE float; 0xFFFE is the extensible format, whose sub-format tag at
      // offset 24 decides.
      is_float = tag == 3 || (tag == 0xFFFE && data.size() >= 26 && u16le(data, 24) == 3);
      have_format = true;
    } else if (id == "data") {
      // A data chunk before any fmt chunk cannot be read, so the file size decides instead.
      if (!have_format) return std::nullopt;
      double peak = 0;
      if (is_float) {
        if (bits != 32) return std::nullopt;
        for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
          float f;
          const std::uint32_t raw = u32le(data, i);
          std::memcpy(&f, &raw, sizeof f);
          // NaN samples are skipped so they cannot enter the maximum.
          if (!std::isnan(f)) peak = std::max(peak, static_cast<double>(std::fabs(f)));
        }
        return peak;
      }
      if (bits == 16) {
        for (std::size_t i = 0; i + 2 <= data.size(); i += 2)
          peak = std::max(peak, std::abs(static_cast<double>(static_cast<std::int16_t>(u16le(data, i)))) / 32768.0);
        return peak;
      }
      if (bits == 24) return sound_peak(data);
      if (bits == 32) {
        for (std::size_t i = 0; i + 4 <= data.size(); i += 4)
          peak = std::max(peak, std::abs(static_cast<double>(static_cast<std::int32_t>(u32le(data, i)))) / 2147483648.0);
        return peak;
      }
      return std::nullopt;
    }
    // RIFF chunks are padded to an even length, so an odd size skips one more byte. A next chunk
    // beyond the file ends the walk with no peak.
    const std::uint64_t next = data_at + size + (size & 1);
    if (next > b.size()) break;
    at = static_cast<std::size_t>(next);
  }
  return std::nullopt;
}

bool path_less(const fs::path& a, const fs::path& b) {
  // Compares paths component by component rather than as whole strings.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::vector<fs::path> walk_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  // Any listing error ends this folder's listing with what was found so far. Folders, including
  // symlinked ones since is_directory follows links, are walked recursively.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    std::error_code dir_ec;
    if (fs::is_directory(p, dir_ec)) {
      auto below = walk_files(p);
      out.insert(out.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    } else {
      out.push_back(p);
    }
  }
  return out;
}

std::vector<TakeFiles> find_takes(const fs::path& folder) {
  std::vector<TakeFiles> takes;
  for (const auto& p : walk_files(folder)) {
    // Only video.mp4 marks a take; an audio.wav without a video beside it is ignored.
    if (p.filename() != "video.mp4") continue;
    TakeFiles t{p, std::nullopt};
    const fs::path audio = p.parent_path() / "audio.wav";
    std::error_code ec;
    if (fs::is_regular_file(audio, ec)) t.audio = audio;
    takes.push_back(std::move(t));
  }
  // encode_takes pairs the i-th take with the i-th shot take by this order. Equal videos put the
  // one without audio first.
  std::sort(takes.begin(), takes.end(), [](const TakeFiles& a, const TakeFiles& b) {
    if (a.video != b.video) return path_less(a.video, b.video);
    if (!a.audio || !b.audio) return !a.audio && b.audio;
    return path_less(*a.audio, *b.audio);
  });
  return takes;
}

bool takes_readable(const fs::path& folder) {
  for (const auto& p : walk_files(folder)) {
    // A write lease is granted only while nobody else has the file open.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // F_SETLEASE is Linux-specific; the lease is dropped at once, since only whether it was
    // granted matters.
    const bool alone = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (alone) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    if (!alone) return false;
  }
  return true;
}

void wait_takes_released(const fs::path& folder, Millis limit, Millis step, const CancelToken& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Gives up without error at the deadline; a true result from the cancel token's wait ends it
  // early.
  while (!takes_readable(folder) && std::chrono::steady_clock::now() < deadline)
    if (cancel.wait_for(step)) return;
}

double sound_peak(std::string_view samples) {
  double peak = 0;
  for (std::size_t i = 0; i + 3 <= samples.size(); i += 3) {
    std::int32_t v = static_cast<unsigned char>(samples[i]) | (static_cast<unsigned char>(samples[i + 1]) << 8) |
                     (static_cast<unsigned char>(samples[i + 2]) << 16);
    // Sign-extends the 24-bit little-endian sample: bytes 00 00 80 give -8388608, a peak of 1.0.
    if (v & 0x800000) v -= 0x1000000;
    peak = std::max(peak, std::abs(static_cast<double>(v)) / 8388608.0);
  }
  return peak;
}

bool take_has_sound(const fs::path& audio) {
  std::ifstream in(audio, std::ios::binary);
  // The whole file is read into memory. If it cannot be opened, read or parsed as WAVE, the file
  // size decides instead.
  if (!in) return size_says_sound(audio);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return size_says_sound(audio);
  const auto peak = wave_peak(bytes);
  if (!peak) return size_says_sound(audio);
  log_line("demo movie", "take sound peak " + fixed_digits(*peak, 5));
  // Only a peak above 0.0001 of full scale counts as sound.
  return *peak > 0.0001;
}

std::pair<std::uint32_t, std::uint32_t> output_size(Shape shape, Quality quality) {
  const std::uint32_t h = base_height(quality);
  switch (shape) {
    case Shape::wide_16x9:
    // The height is fixed by quality. At 1080 this gives 1920x1080 for 16:9 and stretch, 1440x1080
    // for 4:3, 1080x1080 for 1:1, 1080x1920 for 9:16 and 1080x1440 for 3:4.
    case Shape::stretch: return {h * 16 / 9, h};
    case Shape::classic_4x3: return {h * 4 / 3, h};
    case Shape::square_1x1: return {h, h};
    case Shape::tall_9x16: return {h, h * 16 / 9};
    case Shape::portrait_3x4: return {h, h * 4 / 3};
  }
  return {h * 16 / 9, h};
}

std::optional<std::string> shape_filter(Shape shape, Quality quality) {
  const std::uint32_t h = base_height(quality);
  const std::string H = std::to_string(h);
  switch (shape) {
    case Shape::wide_16x9:
    // These shapes need nothing after the base scale in movie_video_filter.
    case Shape::classic_4x3: return std::nullopt;
    case Shape::stretch: return "scale=" + std::to_string(base_width(quality)) + ":" + H + ",setsar=1";
    case Shape::square_1x1: return "crop=" + H + ":" + H + ",setsar=1";
    case Shape::tall_9x16: {
      // Crops a 9:16 column from the 16:9 frame, its width rounded up to even. At 1080,
      // lround(607.5) = 608, which is then scaled to 1080x1920.
      auto c = static_cast<std::uint32_t>(std::lround(h * 9 / 16.0));
      if (c % 2) ++c;
      return "crop=" + std::to_string(c) + ":" + H + ",scale=" + H + ":" + std::to_string(h * 16 / 9) +
             ":flags=lanczos,setsar=1";
    }
    case Shape::portrait_3x4:
      return "crop=" + std::to_string(h * 3 / 4) + ":" + H + ",scale=" + H + ":" + std::to_string(h * 4 / 3) +
             ":flags=lanczos,setsar=1";
  }
  return std::nullopt;
}

std::string movie_video_filter(Shape shape, Quality quality) {
  const std::uint32_t h = base_height(quality);
  // 4:3 and stretch frames are first scaled to h × 4/3 (1440 at 1080); stretch then widens that to
  // the full base width with square pixels.
  const std::uint32_t w = (shape == Shape::classic_4x3 || shape == Shape::stretch) ? h * 4 / 3 : base_width(quality);
  std::string base = "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=lanczos";
  if (auto s = shape_filter(shape, quality)) return base + "," + *s;
  return base;
}

std::string body_cam_filter(std::uint32_t width, std::uint32_t height) {
  const std::string gap(9, ' ');
  return "lenscorrection=k1=0.12:k2=0.03,crop=trunc(iw*0.84/2)*2:trunc(ih*0.84/2)*2," + gap + "scale=" +
         std::to_string(width) + ":" + std::to_string(height) + ":flags=lanczos,eq=saturation=0.8:contrast=1.08:gamma=0.96," +
         gap + "vignette=angle=PI/4.5,noise=alls=5:allf=t";
}

EncodeFormat encode_format(const OutputOptions& output, bool body_cam) {
  EncodeFormat f;
  std::tie(f.width, f.height) = output_size(output.shape, output.quality);
  f.filter = movie_video_filter(output.shape, output.quality);
  if (body_cam) f.filter += "," + body_cam_filter(f.width, f.height);
  return f;
}

std::vector<ShotSegment> shot_segments(const PlannedShot& shot, const ShotTake& take) {
  // Ticks before the take's start clamp to second 0 of the take.
  const auto seconds = [&](std::uint32_t tick) {
    return tick < take.start_tick ? 0.0 : (tick - take.start_tick) / static_cast<double>(kTicksPerSecond);
  };
  std::vector<ShotSegment> out;
  for (std::size_t i = 0; i < shot.steps.size(); ++i) {
    // Each step covers the ticks from the previous step's to_tick, or the shot's start for the
    // first step, up to its own to_tick.
    const std::uint32_t a = i == 0 ? shot.start_tick : shot.steps[i - 1].to_tick;
    out.push_back({seconds(a), seconds(shot.steps[i].to_tick), shot.steps[i].slow});
  }
  return out;
}

double shot_seconds(const PlannedShot& shot, const ShotTake& take) {
  // A shot without steps lasts the whole take at normal speed.
  if (shot.steps.empty()) return (take.end_tick - take.start_tick) / static_cast<double>(kTicksPerSecond);
  double total = 0;
  for (const auto& s : shot_segments(shot, take)) total += s.slow * (s.end - s.start);
  return total;
}

std::string shot_filter_graph(const std::vector<ShotSegment>& segments, std::uint32_t fps, const std::string& filter,
                              bool with_audio) {
  const std::size_t n = segments.size();
  // setpts=N/(fps*TB) renumbers the frames at the take's frame rate, so trim times are measured in
  // take seconds whatever timestamps the file carries.
  std::string g = "[0:v]setpts=N/(" + std::to_string(fps) + "*TB),split=" + std::to_string(n);
  for (std::size_t i = 0; i < n; ++i) g += "[v" + std::to_string(i) + "]";
  g += ";";
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = segments[i];
    const std::string I = std::to_string(i);
    // Each piece restarts at 0, and its timestamps are multiplied by its slow factor, stretching
    // it that many times.
    g += "[v" + I + "]trim=start=" + fixed_digits(s.start, 4) + ":end=" + fixed_digits(s.end, 4) + ",setpts=(PTS-STARTPTS)*" +
         std::to_string(s.slow) + "[p" + I + "];";
  }
  for (std::size_t i = 0; i < n; ++i) g += "[p" + std::to_string(i) + "]";
  // The joined pieces are resampled to 60 fps before the format's filter runs.
  g += "concat=n=" + std::to_string(n) + ":v=1:a=0,fps=60," + filter + ",setsar=1[v]";
  if (!with_audio) return g;
  g += ";[1:a]aresample=48000,asplit=" + std::to_string(n);
  for (std::size_t i = 0; i < n; ++i) g += "[a" + std::to_string(i) + "]";
  g += ";";
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = segments[i];
    std::string chain = "[a" + std::to_string(i) + "]atrim=start=" + fixed_digits(s.start, 4) + ":end=" + fixed_digits(s.end, 4) +
                        ",asetpts=PTS-STARTPTS";
    // A slowed piece's audio is stretched by lowering its rate, resampled back to 48 kHz and
    // muted.
    if (s.slow > 1) chain += ",asetrate=" + std::to_string(48000 / s.slow) + ",aresample=48000,volume=0";
    if (i > 0) chain += ",afade=t=in:d=0.03";
    // Every join gets a 0.03 s fade. The fade-out starts 0.03 s before the piece's slowed length,
    // held at 0.
    if (i + 1 < n) chain += ",afade=t=out:st=" + fixed_digits(std::max(s.slow * (s.end - s.start) - 0.03, 0.0), 4) + ":d=0.03";
    g += chain + "[q" + std::to_string(i) + "];";
  }
  for (std::size_t i = 0; i < n; ++i) g += "[q" + std::to_string(i) + "]";
  // apad lets the audio run on past its end, and -t cuts both streams to the shot's length.
  g += "concat=n=" + std::to_string(n) + ":v=0:a=1,apad[a]";
  return g;
}

std::vector<std::string> shot_arguments(const fs::path& video, const std::optional<fs::path>& audio,
                                        const PlannedShot& shot, const ShotTake& take, const std::string& filter,
                                        const fs::path& output) {
  const std::string duration = fixed_digits(shot_seconds(shot, take), 3);
  std::vector<std::string> a{"-hide_banner", "-loglevel", "error", "-y", "-i", video.string()};
  if (audio) {
    a.insert(a.end(), {"-i", audio->string()});
  } else {
    // Without audio, a silent 48 kHz stereo source of the shot's length becomes input 1, so the
    // output always has an audio stream.
    a.insert(a.end(), {"-f", "lavfi", "-t", duration, "-i", "anullsrc=r=48000:cl=stereo"});
  }
  a.insert(a.end(), {"-t", duration});
  if (shot.steps.empty()) {
    // Without steps the take is only filtered, and input 1 (real or silent) supplies the audio.
    a.insert(a.end(), {"-map", "0:v", "-map", "1:a", "-vf", filter + ",setsar=1"});
  } else {
    // With steps and no real audio the graph has no audio part, and the silent input 1 is mapped
    // directly.
    a.insert(a.end(), {"-filter_complex", shot_filter_graph(shot_segments(shot, take), take.frame_rate, filter, audio.has_value()),
                       "-map", "[v]", "-map", audio ? "[a]" : "1:a"});
  }
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", "16", "-pix_fmt", "yuv420p", "-colorspace", "bt709",
                     "-color_primaries", "bt709", "-color_trc", "bt709", "-r", "60", "-c:a", "aac", "-b:a", "192k",
                     "-ar", "48000", "-movflags", "+faststart", output.string()});
  return a;
}

std::string shot_file_name(std::size_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "shot_%02zu.mp4", number);
  return buf;
}

FilmResult<std::vector<MovieShot>> encode_takes(const fs::path& takes_folder, const std::vector<PlannedShot>& plan,
                                                const std::vector<ShotTake>& shot_takes, const EncodeFormat& format,
                                                const fs::path& output_folder, const CancelToken& cancel,
                                                const FfmpegRun& run,
                                                const std::function<void(double, std::uint32_t)>& progress) {
  const auto takes = find_takes(takes_folder);
  // Takes are paired with shot takes by position, so any count mismatch fails the whole movie.
  if (takes.size() != shot_takes.size()) {
    log_line("demo movie", std::to_string(takes.size()) + " takes for " + std::to_string(shot_takes.size()) + " shots");
    return FilmError::record_failed;
  }
  const auto started = std::chrono::steady_clock::now();
  std::vector<MovieShot> shots;
  for (std::size_t i = 0; i < shot_takes.size(); ++i) {
    const std::size_t k = i + 1;
    if (cancel.cancelled()) return FilmError::cancelled;
    const ShotTake& take = shot_takes[i];
    // take.index picks the planned shot; an index outside the plan fails the recording.
    if (take.index >= plan.size()) return FilmError::record_failed;
    const PlannedShot& shot = plan[take.index];
    const fs::path output = output_folder / shot_file_name(k);
    bool sound = takes[i].audio && take_has_sound(*takes[i].audio);
    bool ok = run(shot_arguments(takes[i].video, sound ? takes[i].audio : std::nullopt, shot, take, format.filter, output));
    // A failed run during cancellation is reported as cancelled rather than as an encoding
    // failure.
    if (!ok && cancel.cancelled()) return FilmError::cancelled;
    // A failed run with sound is tried once more without the audio, and the shot is then marked
    // silent.
    if (!ok && sound) {
      log_line("demo movie", "shot " + std::to_string(k) + " encoded again without its sound");
      sound = false;
      ok = run(shot_arguments(takes[i].video, std::nullopt, shot, take, format.filter, output));
      if (!ok && cancel.cancelled()) return FilmError::cancelled;
    }
    if (!ok) return FilmError::encode_failed;
    MovieShot m;
    m.path = output.string();
    m.seconds = shot_seconds(shot, take);
    m.width = format.width;
    m.height = format.height;
    m.speed = 1.0;
    m.kind = shot.kind;
    m.camera = shot.camera;
    m.round = shot.round;
    m.kills = static_cast<std::uint32_t>(shot.kills.size());
    m.sound = sound;
    shots.push_back(std::move(m));
    if (progress) {
      const double f = static_cast<double>(k) / static_cast<double>(std::max<std::size_t>(shot_takes.size(), 1));
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // Linear estimate from the shots done: 2 of 4 shots after 30 s give f 0.5 and 30 s left.
      const double left = std::round(elapsed * (1 - f) / f);
      progress(f, static_cast<std::uint32_t>(std::clamp(left, 0.0, 4294967295.0)));
    }
  }
  return shots;
}

}  // namespace zentrova::movie
