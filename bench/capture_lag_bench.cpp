// The capture short of processor time, as beside a game (dbus-run-session -- bash
// scripts/test-services build/bench/zentrova_capture_lag_bench): the capture's ffmpeg runs on one
// core with two busy loops, at the lowered priority "gamesFirst" gives it, at the default 60
// frames a second and high quality, while a window flashes and beeps. Fifteen seconds after the
// first picture a clip of 15 seconds is asked for, then the capture is stopped.
//
// - BM_StarvedCapture/recorder:1: the recorder (through the ffmpeg hook, which only pins the
//   capture to the busy core).
// - BM_StarvedCapture/recorder:0: a plain ffmpeg with the constant-rate command line the recorder
//   used before, on the same core, saved by the rule of that time (wait at most 2.6 s for the
//   open segment, take the finished ones) and stopped by it ("q", 3 s, then killed).
//
// Counters: lag_ms = the request instant less the grab time of the clip's last picture;
// lost_at_stop_ms = the stop instant less the grab time of the ring's last picture after the
// stop; offset_*_ms = picture minus sound of the flashes in the clip (recorder only).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "av_sync_check.h"
#include "busy_core.h"
#include "recording_home.h"
#include "core/folders.h"
#include "core/fs.h"
#include "host/app.h"
#include "platform/child_process.h"
#include "platform/monitors.h"
#include "recorder/capture.h"
#include "recorder/clips.h"
#include "recorder/control.h"
#include "recorder/register.h"
#include "recorder/settings.h"
#include "recorder/state.h"

namespace {

namespace fs = std::filesystem;
using namespace zentrova;
using namespace std::chrono_literals;
using recorder::WallTime;

constexpr auto kRecordFor = 15s;  // after the first picture
constexpr std::uint32_t kClipSeconds = 15;

// A background process ended with the object.
struct Background {
  std::unique_ptr<platform::ChildProcess> child;
  explicit Background(std::vector<std::string> argv) {
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    if (auto c = platform::spawn_child(o)) child = std::move(c).value();
  }
  ~Background() {
    if (child) {
      child->kill();
      child->wait();
    }
  }
};

// The starvation: two busy loops on the capture's core, and the flashing, beeping window.
struct Starvation {
  int core = zentrova::testing::last_allowed_cpu();
  Background loop1{zentrova::testing::busy_loop_argv(core)};
  Background loop2{zentrova::testing::busy_loop_argv(core)};
  Background playback{{"sh", "-c", "exec " + zentrova::testing::flash_beep_command(120, "zentrova_game")}};
};

// A private home with the recorder registered; its events window hook keeps the clip's end.
struct Recording : bench::RecordingHome {
  std::mutex mu;
  std::optional<WallTime> clip_end;

  Recording() : RecordingHome("zentrova-capture-lag-bench") {
    rec->links.write_game_events = [this](const host::App&, recorder::EventsGame, const fs::path&, WallTime,
                                           WallTime end) {
      std::lock_guard lock(mu);
      clip_end = end;
      return true;
    };
  }
  static recorder::RecorderSettings settings() {
    recorder::RecorderSettings s;  // 60 frames a second, high quality, games first
    s.clip_seconds = kClipSeconds;
    s.auto_clip = s.auto_clip_dota = false;
    s.game_audio = true;
    s.microphone = false;
    s.sound_effects = false;
    return s;
  }
};

// The grab time of the first picture in the folder's ring, waited for.
std::optional<WallTime> first_picture(const fs::path& buffer) {
  for (int i = 0; i < 1200; ++i) {
    for (const auto& e : recorder::list_segments(buffer)) {
      if (auto c = recorder::stamped_content(e.path, e.written, recorder::TsRead::head)) return c->first;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// The grab time of the last picture in the given segments.
std::optional<WallTime> last_picture(const std::vector<recorder::SegmentEntry>& entries) {
  std::optional<WallTime> last;
  for (const auto& e : entries) {
    if (auto c = recorder::stamped_content(e.path, e.written)) last = last ? std::max(*last, c->last) : c->last;
  }
  return last;
}

double ms(std::chrono::system_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
  double lag_ms = 0;
  double lost_ms = 0;
  std::vector<double> offsets;
};

std::optional<Run> run_recorder(Starvation& s) {
  Recording r;
  const fs::path hook = r.home / "ffmpeg";
  if (!write_file(hook, "#!/bin/sh\ncase \" $* \" in *\" -progress pipe:1 \"*) exec taskset -c " +
                            std::to_string(s.core) + " ffmpeg \"$@\";; esac\nexec ffmpeg \"$@\"\n")) {
    return std::nullopt;
  }
  ::chmod(hook.c_str(), 0755);
  ::setenv("ZENTROVA_FFMPEG", hook.c_str(), 1);
  if (!r.app.state<recorder::SettingsStore>()->save(Recording::settings()).ok()) return std::nullopt;
  if (!recorder::start_capture(r.app, r.rec).ok()) return std::nullopt;
  const fs::path buffer = *app_data_subdir("buffer");
  auto first = first_picture(buffer);
  if (!first) return std::nullopt;
  std::this_thread::sleep_until(*first + kRecordFor);
  const WallTime asked = std::chrono::system_clock::now();
  auto clip = recorder::save_clip(r.app, *r.rec);
  const WallTime stopped = std::chrono::system_clock::now();
  recorder::recorder_stop(r.app, r.rec);
  auto ring_end = last_picture(recorder::list_segments(buffer));
  std::lock_guard lock(r.mu);
  if (!clip || !r.clip_end || !ring_end) return std::nullopt;
  return Run{ms(asked - *r.clip_end), ms(stopped - *ring_end), zentrova::testing::av_offsets(clip->path)};
}

std::optional<Run> run_plain(Starvation& s) {
  Recording r;  // only for its private folders
  const fs::path buffer = r.home / "plain";
  fs::create_directories(buffer);
  const auto settings = Recording::settings();
  recorder::CaptureConfig c;
  c.display = std::getenv("DISPLAY");
  c.monitor = platform::pick_monitor(platform::list_monitors(), settings.monitor);
  c.fps = settings.fps;
  c.quality = settings.quality;
  c.segment_wrap = (kClipSeconds + 1) / 2 + 4;
  const auto t0 = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The recorder's command line without what came with its variable rate (its time stamps stay,
  // so the segments can be measured).
  std::vector<std::string> args = recorder::capture_args(buffer, c, t0, std::nullopt, recorder::RecorderLinks{});
  for (const char* option : {"-fps_mode:v", "-force_key_frames", "-progress"}) {
    auto it = std::find(args.begin(), args.end(), option);
    if (it != args.end()) args.erase(it, it + 2);
  }
  platform::SpawnOptions o;
  o.argv = {"taskset", "-c", std::to_string(s.core), "nice", "-n", "5", "ffmpeg"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_pipe = true;
  auto plain = platform::spawn_child(o);
  if (!plain) return std::nullopt;
  auto first = first_picture(buffer);
  if (!first) return std::nullopt;
  std::this_thread::sleep_until(*first + kRecordFor);
  const WallTime asked = std::chrono::system_clock::now();
  // The save of that time: the open segment waited for at most 2.6 s, the finished ones taken.
  auto open = recorder::list_segments(buffer);
  const auto deadline = std::chrono::steady_clock::now() + 2600ms;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = recorder::list_segments(buffer);
    if (!now.empty() && (open.empty() || now.back().path != open.back().path)) break;
    std::this_thread::sleep_for(100ms);
  }
  auto finished = recorder::list_segments(buffer);
  if (!finished.empty()) finished.pop_back();
  auto clip_end = last_picture(finished);
  // The stop of that time: "q", 3 s, then the kill.
  const WallTime stopped = std::chrono::system_clock::now();
  int in = (*plain)->take_stdin();
  (void)platform::write_all_fd(in, "q");
  ::close(in);
  const auto grace = std::chrono::steady_clock::now() + 3s;
  while (!(*plain)->try_wait() && std::chrono::steady_clock::now() < grace) std::this_thread::sleep_for(50ms);
  (*plain)->kill();
  (*plain)->wait();
  auto ring_end = last_picture(recorder::list_segments(buffer));
  if (!clip_end || !ring_end) return std::nullopt;
  return Run{ms(asked - *clip_end), ms(stopped - *ring_end), {}};
}

void BM_StarvedCapture(benchmark::State& state) {
  if (!std::getenv("DISPLAY") || !zentrova::testing::pulse_available()) {
    state.SkipWithError("needs the test services (X display and sound server)");
    return;
  }
  const bool ours = state.range(0) != 0;
  double lag = 0, lost = 0;
  std::vector<double> offsets;
  for (auto _ : state) {
    Starvation starvation;
    auto run = ours ? run_recorder(starvation) : run_plain(starvation);
    if (!run) {
      state.SkipWithError("the capture or its save failed");
      return;
    }
    lag += run->lag_ms;
    lost += run->lost_ms;
    offsets.insert(offsets.end(), run->offsets.begin(), run->offsets.end());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["lag_ms"] = lag / n;
  state.counters["lost_at_stop_ms"] = lost / n;
  if (!offsets.empty()) {
    state.counters["offset_median_ms"] = 1000 * *zentrova::testing::median(offsets);
    state.counters["offset_min_ms"] = 1000 * *std::min_element(offsets.begin(), offsets.end());
    state.counters["offset_max_ms"] = 1000 * *std::max_element(offsets.begin(), offsets.end());
  }
}

BENCHMARK(BM_StarvedCapture)->ArgName("recorder")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
