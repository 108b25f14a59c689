// What a user waits for when the capture is short of processor time, as beside a game
// (dbus-run-session -- bash scripts/test-services build/bench/zentrova_capture_lag_bench): the
// capture's ffmpeg runs on one core with two busy loops, at the lowered priority "gamesFirst"
// gives it, at the default 60 frames a second, high quality, with the game sound and the
// watermark, while a window flashes and beeps. Fifteen seconds after the first picture a clip of
// 15 seconds is asked for; when it is saved the capture is stopped.
//
// Every run starts the recorder; its ffmpeg hook pins the capture to the busy core, notes when a
// join starts and, for the previous command line, takes out what came with the variable rate:
//
// - recorder_line:1/recorder_save:1: the recorder as it is.
// - recorder_line:0/recorder_save:1: the previous command line (a constant 60 frames a second,
//   key frames by "-g" alone, no short grab queue: no "-fps_mode:v vfr", no "-force_key_frames",
//   no "-thread_queue_size 2") saved by today's save, which waits for the footage.
// - recorder_line:0/recorder_save:0: the previous command line saved by the rule of its time:
//   the segment being written waited for (at most 2.6 s), then the last finished segments by
//   their write times, joined and finished as today.
//
// The previous command line keeps two options of today's that change nothing in what ffmpeg
// encodes or when: the stated mux delay ("-muxdelay 0.7", ffmpeg's default) and the origin in the
// service name, so that its segments can be measured the same way.
//
// Counters, each the median, min and max over the runs:
// - saved_ms: the request to the clip saved (the call returned);
// - wait_ms: the request to the start of the join, the save's wait for footage;
// - lag_ms: the request less the grab time of the clip's last picture (> 0: the clip ends
//   before the moment asked for);
// - bound_hits: the runs whose wait ran to its bound (today's: `RecorderTuning::footage_wait`;
//   the rule of that time: 2.6 s);
// - offset_ms: picture minus sound of the flashes in the clips.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
constexpr auto kOpenSegmentWait = 2600ms;  // the previous save's wait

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

// The ffmpeg hook. The capture (the run that reports its progress) is pinned to the busy core,
// with its arguments written to `args` (one a line), and for the previous command line without
// the options the variable rate brought; a join notes its start (nanoseconds of the wall clock)
// in `joins`; every other run is ffmpeg's own.
std::string hook_script(int core, bool previous_line, const fs::path& args, const fs::path& joins) {
  std::string s = "#!/bin/sh\n";
  s += "case \" $* \" in\n";
  s += "  *\" -progress pipe:1 \"*) ;;\n";
  s += "  *\" -f concat \"*) date +%s%N >> '" + joins.string() + "'; exec ffmpeg \"$@\";;\n";
  s += "  *) exec ffmpeg \"$@\";;\n";
  s += "esac\n";
  if (previous_line) {
    // Each argument is taken off the front and put back at the end unless it goes.
    s += "drop=0\n";
    s += "for a do\n";
    s += "  shift\n";
    s += "  if [ $drop = 1 ]; then drop=0; continue; fi\n";
    s += "  case \"$a\" in\n";
    s += "    -fps_mode:v|-force_key_frames) drop=1; continue;;\n";
    s += "    -thread_queue_size) if [ \"$1\" = 2 ]; then drop=1; continue; fi;;\n";
    s += "  esac\n";
    s += "  set -- \"$@\" \"$a\"\n";
    s += "done\n";
  }
  s += "printf '%s\\n' \"$@\" > '" + args.string() + "'\n";
  s += "exec taskset -c " + std::to_string(core) + " ffmpeg \"$@\"\n";
  return s;
}

// A private home with the recorder registered and the hook set; its events window hook keeps
// the clip's end (its last picture).
struct Recording : bench::RecordingHome {
  std::mutex mu;
  std::optional<WallTime> clip_end;
  fs::path args_file = home / "capture-args";
  fs::path joins_file = home / "joins";

  Recording(int core, bool previous_line) : RecordingHome("zentrova-capture-lag-bench") {
    rec->links.write_game_events = [this](const host::App&, recorder::EventsGame, const fs::path&, WallTime,
                                           WallTime end) {
      std::lock_guard lock(mu);
      clip_end = end;
      return true;
    };
    const fs::path hook = home / "ffmpeg";
    if (write_file(hook, hook_script(core, previous_line, args_file, joins_file)) &&
        ::chmod(hook.c_str(), 0755) == 0) {
      ::setenv("ZENTROVA_FFMPEG", hook.c_str(), 1);
    }
  }
  static recorder::RecorderSettings settings() {
    recorder::RecorderSettings s;  // 60 frames a second, high quality, games first, the watermark
    s.clip_seconds = kClipSeconds;
    s.auto_clip = s.auto_clip_dota = false;
    s.game_audio = true;
    s.microphone = false;
    s.sound_effects = false;
    return s;
  }
  // The capture's arguments as the hook ran them.
  std::vector<std::string> capture_args() const {
    std::vector<std::string> out;
    std::ifstream in(args_file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The first join's start.
  std::optional<WallTime> join_started() const {
    std::ifstream in(joins_file);
    long long ns = 0;
    if (!(in >> ns)) return std::nullopt;
    return WallTime{std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns))};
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

double ms(std::chrono::system_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The save of the previous command line's time: the segment being written waited for (at most
// 2.6 s), the last finished segments by write time taken, then joined and finished as today.
// Whether the wait ran to its bound goes to `bound_hit`.
Result<library::ClipEntry> save_of_that_time(Recording& r, const fs::path& buffer, bool& bound_hit) {
  auto open = recorder::list_segments(buffer);
  const auto deadline = std::chrono::steady_clock::now() + kOpenSegmentWait;
  bound_hit = true;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = recorder::list_segments(buffer);
    if (!now.empty() && (open.empty() || now.back().path != open.back().path)) {
      bound_hit = false;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  auto finished = recorder::list_segments(buffer);
  if (!finished.empty()) finished.pop_back();
  const std::size_t n = (kClipSeconds + 1) / 2;
  if (finished.size() > n) finished.erase(finished.begin(), finished.end() - static_cast<std::ptrdiff_t>(n));
  if (finished.empty()) return error(ErrorCode::no_footage);
  std::vector<fs::path> parts;
  for (const auto& e : finished) parts.push_back(e.path);
  const auto end = recorder::segment_content(finished.back()).last;
  auto root = clips_root();
  if (!root) return std::move(root).take_error();
  auto output = recorder::reserve_clip_path(*root, "Zentrova_" + recorder::clip_file_stamp());
  if (!output) return std::move(output).take_error();
  auto joined = recorder::join_clip(buffer, parts, *output);
  if (!joined) return error(ErrorCode::save_failed);
  recorder::WatermarkState watermark;
  {
    std::lock_guard lock(r.rec->core->mu);
    watermark = r.rec->core->core.watermark;
  }
  return recorder::finalize_clip(r.app, *r.rec, *output, end, 2 * parts.size(), watermark, std::nullopt, joined->info,
                                 joined->has_poster);
}

struct Run {
  double saved_ms = 0;
  double wait_ms = 0;
  double lag_ms = 0;
  bool bound_hit = false;
  std::vector<double> offsets;
};

// One run; the error says what failed.
Result<Run> run_once(bool previous_line, bool todays_save) {
  Starvation s;
  Recording r(s.core, previous_line);
  if (!r.app.state<recorder::SettingsStore>()->save(Recording::settings()).ok()) return error("settings not saved");
  if (auto started = recorder::start_capture(r.app, r.rec); !started) return error("start: " + started.error());
  const fs::path buffer = *app_data_subdir("buffer");
  auto first = first_picture(buffer);
  if (!first) return error("no picture recorded");
  // The command line is the one meant.
  const auto args = r.capture_args();
  const bool variable = std::find(args.begin(), args.end(), "-fps_mode:v") != args.end();
  if (args.empty() || variable == previous_line) return error("the hook did not run the command line meant");

  std::this_thread::sleep_until(*first + kRecordFor);
  Run run;
  const WallTime asked = std::chrono::system_clock::now();
  Result<library::ClipEntry> clip = error(ErrorCode::save_failed);
  if (todays_save) {
    clip = recorder::save_clip(r.app, *r.rec);
  } else {
    clip = save_of_that_time(r, buffer, run.bound_hit);
  }
  const WallTime saved = std::chrono::system_clock::now();
  recorder::recorder_stop(r.app, r.rec);
  if (!clip) return error("save: " + clip.error());
  auto joined = r.join_started();
  std::lock_guard lock(r.mu);
  if (!r.clip_end || !joined) return error("the clip's end or its join's start was not seen");
  run.saved_ms = ms(saved - asked);
  run.wait_ms = ms(*joined - asked);
  run.lag_ms = ms(asked - *r.clip_end);
  if (todays_save) run.bound_hit = *joined - asked >= r.rec->tuning.footage_wait;
  run.offsets = zentrova::testing::av_offsets(clip->path);
  return run;
}

void set_spread(benchmark::State& state, const std::string& name, std::vector<double> values) {
  if (values.empty()) return;
  state.counters[name + "_median"] = *zentrova::testing::median(values);
  state.counters[name + "_min"] = *std::min_element(values.begin(), values.end());
  state.counters[name + "_max"] = *std::max_element(values.begin(), values.end());
}

void BM_StarvedCapture(benchmark::State& state) {
  if (!std::getenv("DISPLAY") || !zentrova::testing::pulse_available()) {
    state.SkipWithError("needs the test services (X display and sound server)");
    return;
  }
  const bool previous_line = state.range(0) == 0;
  const bool todays_save = state.range(1) != 0;
  std::vector<double> saved, wait, lag, offsets;
  int bound_hits = 0;
  for (auto _ : state) {
    auto run = run_once(previous_line, todays_save);
    if (!run) {
      state.SkipWithError(("the run failed: " + run.error()).c_str());
      return;
    }
    saved.push_back(run->saved_ms);
    wait.push_back(run->wait_ms);
    lag.push_back(run->lag_ms);
    bound_hits += run->bound_hit ? 1 : 0;
    // The median of each clip's offsets, so every run weighs the same.
    if (auto m = zentrova::testing::median(run->offsets)) offsets.push_back(1000 * *m);
  }
  set_spread(state, "saved_ms", saved);
  set_spread(state, "wait_ms", wait);
  set_spread(state, "lag_ms", lag);
  set_spread(state, "offset_ms", offsets);
  state.counters["bound_hits"] = bound_hits;
}

BENCHMARK(BM_StarvedCapture)
    ->ArgNames({"recorder_line", "recorder_save"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
