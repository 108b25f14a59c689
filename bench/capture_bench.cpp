// The capture on the X display and the sound server of the test services
// (dbus-run-session -- bash scripts/test-services build/bench/zentrova_capture_bench):
//
// - BM_CaptureCpu: the processor time (user + system) of the recorder's ffmpeg over a fixed run,
//   beside a plain ffmpeg with the same grab, encoder settings, watermark overlay and segment
//   output, both while the same playback moves on the screen. Counters: each one's share of a
//   core and capture / plain.
// - BM_AvOffset/idle and BM_AvOffset/loaded: a window that flashes and a beep at the same
//   instants, recorded and saved as a clip; the offset (picture minus sound) of each flash in
//   the clip, median, lowest and highest, in milliseconds. "loaded" keeps every core of the
//   process's affinity busy with spinning threads during the recording.
//
// Everything runs in a private temporary home.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "av_sync_check.h"
#include "recording_home.h"
#include "core/folders.h"
#include "gsi/links.h"
#include "gsi/records.h"
#include "host/app.h"
#include "platform/child_process.h"
#include "recorder/capture.h"
#include "recorder/clips.h"
#include "recorder/control.h"
#include "recorder/encoders.h"
#include "recorder/register.h"
#include "recorder/settings.h"
#include "recorder/state.h"

namespace {

namespace fs = std::filesystem;
using namespace zentrova;
using namespace std::chrono_literals;

constexpr std::uint32_t kFps = 30;
constexpr auto kCpuRun = 10s;
constexpr auto kWarmUp = 3s;

// User plus system time of a running process, in seconds (fields 14 and 15 of its stat line).
double process_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Share of one core that `pid` used over `run`, after `kWarmUp`.
double cpu_share(int pid, std::chrono::seconds run) {
  std::this_thread::sleep_for(kWarmUp);
  const double c0 = process_cpu_seconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(run);
  const double c1 = process_cpu_seconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return c0 < 0 || c1 < 0 ? -1 : (c1 - c0) / wall;
}

// A background process (the playback) ended with the object.
struct Background {
  std::unique_ptr<platform::ChildProcess> child;
  explicit Background(const std::string& command) {
    platform::SpawnOptions o;
    o.argv = {"sh", "-c", "exec " + command};
    auto c = platform::spawn_child(o);
    if (c) child = std::move(c).value();
  }
  ~Background() {
    if (child) {
      child->kill();
      child->wait();
    }
  }
};

struct Recording : bench::RecordingHome {
  Recording() : RecordingHome("zentrova-capture-bench") {}
  bool start(bool sound, std::uint32_t clip_seconds) {
    recorder::RecorderSettings s;
    s.clip_seconds = clip_seconds;
    s.fps = kFps;
    s.quality = recorder::CaptureQuality::low;
    s.auto_clip = s.auto_clip_dota = false;
    s.game_audio = sound;
    s.microphone = false;
    s.sound_effects = false;
    s.watermark = true;
    s.games_first = false;
    if (!app.state<recorder::SettingsStore>()->save(s).ok()) return false;
    return recorder::start_capture(app, rec).ok();
  }
  int ffmpeg_pid() {
    std::lock_guard lock(rec->core->mu);
    return rec->core->core.capture_child ? rec->core->core.capture_child->pid() : -1;
  }
};

bool have_services() { return std::getenv("DISPLAY") && zentrova::testing::pulse_available(); }

// The plain command: the same grab, watermark overlay (blended before the conversion, as one
// would write it), pixel format, encoder options and segment output as the recorder's capture.
std::vector<std::string> plain_ffmpeg(const fs::path& folder, const fs::path& watermark) {
  const std::uint32_t W = 1280, H = 800;  // the test services' screen
  const std::uint32_t kbps = recorder::capture_bitrate_kbps(W, H, kFps, recorder::CaptureQuality::low);
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostats", "-f", "x11grab",
                                "-framerate", std::to_string(kFps), "-draw_mouse", "1", "-video_size",
                                std::to_string(W) + "x" + std::to_string(H), "-i",
                                std::string(std::getenv("DISPLAY")) + "+0,0", "-i", watermark.string(),
                                "-filter_complex",
                                "[0:v]null" +
                                    recorder::watermark_overlay_filter(1, W, H, recorder::Corner::middle_left) +
                                    ",format=yuv420p[v]",
                                "-map", "[v]", "-an", "-c:v", "libx264"};
  auto enc = recorder::encoder_args("libx264", recorder::CaptureQuality::low, kbps);
  a.insert(a.end(), enc.begin(), enc.end());
  a.insert(a.end(), {"-g", std::to_string(kFps), "-f", "segment", "-segment_time", "2", "-segment_wrap", "7",
                     "-segment_format", "mpegts", "-reset_timestamps", "0", (folder / "seg_%03d.ts").string()});
  return a;
}

void BM_CaptureCpu(benchmark::State& state) {
  if (!have_services()) {
    state.SkipWithError("needs the test services (X display and sound server)");
    return;
  }
  double capture_sum = 0, plain_sum = 0;
  for (auto _ : state) {
    Background playback(zentrova::testing::flash_beep_command(3600, "zentrova_mic"));
    {
      Recording r;
      if (!r.start(false, 5)) {
        state.SkipWithError("the capture did not start");
        return;
      }
      capture_sum += cpu_share(r.ffmpeg_pid(), kCpuRun);
    }
    Recording r;  // only for its private folders
    auto assets = app_data_subdir("assets");
    auto wm = assets ? watermark_png_path(*assets) : std::nullopt;
    if (!wm) {
      state.SkipWithError("no watermark picture");
      return;
    }
    fs::create_directories(r.home / "plain");
    platform::SpawnOptions o;
    o.argv = plain_ffmpeg(r.home / "plain", *wm);
    o.stdin_pipe = true;
    auto plain = platform::spawn_child(o);
    if (!plain) {
      state.SkipWithError("the plain ffmpeg did not start");
      return;
    }
    plain_sum += cpu_share((*plain)->pid(), kCpuRun);
    (*plain)->kill();
    (*plain)->wait();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["capture_core_pct"] = 100 * capture_sum / n;
  state.counters["plain_core_pct"] = 100 * plain_sum / n;
  state.counters["capture_per_plain"] = plain_sum > 0 ? capture_sum / plain_sum : 0;
}

void BM_AvOffset(benchmark::State& state) {
  if (!have_services()) {
    state.SkipWithError("needs the test services (X display and sound server)");
    return;
  }
  const bool loaded = state.range(0) != 0;
  std::vector<double> offsets;
  for (auto _ : state) {
    Recording r;
    if (!r.start(true, 12)) {
      state.SkipWithError("the capture did not start");
      return;
    }
    std::atomic<bool> stop{false};
    std::vector<std::jthread> hogs;
    if (loaded) {
      cpu_set_t set;
      CPU_ZERO(&set);
      int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 4;
      for (int i = 0; i < cores; ++i) {
        hogs.emplace_back([&stop] {
          volatile std::uint64_t x = 0;
          while (!stop.load(std::memory_order_relaxed)) x = x + 1;
        });
      }
    }
    std::this_thread::sleep_for(3s);  // the ring is running
    int played = std::system(zentrova::testing::flash_beep_command(10, "zentrova_game").c_str());
    stop = true;
    hogs.clear();
    auto clip = recorder::save_clip(r.app, *r.rec);
    if (played != 0 || !clip) {
      state.SkipWithError("the playback or the save failed");
      return;
    }
    auto o = zentrova::testing::av_offsets(clip->path);
    offsets.insert(offsets.end(), o.begin(), o.end());
  }
  if (offsets.empty()) {
    state.SkipWithError("no flash matched a beep");
    return;
  }
  state.counters["offset_median_ms"] = 1000 * *zentrova::testing::median(offsets);
  state.counters["offset_min_ms"] = 1000 * *std::min_element(offsets.begin(), offsets.end());
  state.counters["offset_max_ms"] = 1000 * *std::max_element(offsets.begin(), offsets.end());
  state.counters["flashes"] = static_cast<double>(offsets.size());
}

BENCHMARK(BM_CaptureCpu)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_AvOffset)->ArgName("loaded")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
