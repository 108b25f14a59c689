// Saving a 30 s clip from the ring, beside a plain stream copy of the same segments
// ("ffmpeg -f concat -c copy"). The save adds the index move to the front, the poster, the
// read-back of the result and the details sidecar; BM_SaveClip ÷ BM_PlainConcatCopy says what
// that costs beyond the copy itself. BM_Probe and BM_Poster time the two extra ffmpeg runs of a
// clip on their own.
//
// BM_UserWait is what a user waits: a live ring is written in real time by an ffmpeg of the
// same settings, and each iteration is one "save" request from the call to the answer. Its
// counters split that time: open_segment_ms (until the segment being written at the request
// was closed: the clip must reach the moment of the request), after_close_ms (from there to
// the answer) and poster_ms (from the request until the clip's poster exists).
//
// The fifteen 2-second segments are made once with ffmpeg's test source (with noise, so the
// stream runs at about 8 Mbit/s like a real capture) into a private temporary home; nothing
// touches the user's files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/folders.h"
#include "core/fs.h"
#include "host/app.h"
#include "library/clip_listing.h"
#include "library/media_probe.h"
#include "platform/child_process.h"
#include "recorder/capture.h"
#include "recorder/clips.h"
#include "recorder/state.h"

namespace {

namespace fs = std::filesystem;
using namespace zentrova;

struct Fixture {
  fs::path home;
  fs::path buffer;
  fs::path out;
  std::vector<fs::path> segments;
  host::App app = host::App::create();
  std::shared_ptr<recorder::Recorder> rec = std::make_shared<recorder::Recorder>();

  Fixture() {
    char tmpl[] = "/tmp/zentrova-clip-bench.XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::unsetenv("ZENTROVA_FFMPEG");
    buffer = home / "buffer";
    out = home / "out";
    fs::create_directories(buffer);
    fs::create_directories(out);
    auto run = platform::run_child({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "testsrc=size=1280x720:rate=30", "-t", "30", "-vf", "noise=alls=24:allf=t",
                                    "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8M", "-maxrate", "8M",
                                    "-bufsize", "16M", "-g", "30", "-f", "segment", "-segment_time", "2",
                                    "-segment_format", "mpegts", (buffer / "seg_%03d.ts").string()},
                                   std::chrono::minutes(5));
    if (!run || run->exit_code != 0) std::fprintf(stderr, "clip_save_bench: could not make the segments\n");
    for (const auto& e : recorder::list_segments(buffer)) segments.push_back(e.path);
    app.manage(rec);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // The recorder's save of the segments, from the name reservation to the finished entry (as a
  // save does it after the open-segment wait).
  bool save(fs::path* clip_out) {
    auto clips = home / "Videos" / "Zentrova";
    fs::create_directories(clips);
    auto clip = recorder::reserve_clip_path(clips, "Zentrova_bench");
    if (!clip) return false;
    auto joined = recorder::join_clip(buffer, segments, *clip);
    if (!joined) return false;
    auto entry = recorder::finalize_clip(app, *rec, *clip, std::chrono::system_clock::now(), 30,
                                         recorder::WatermarkState::off(), std::nullopt, joined->info,
                                         joined->has_poster);
    if (clip_out) *clip_out = *clip;
    return entry.ok();
  }
  void remove_clip(const fs::path& clip) {
    std::error_code ec;
    for (const char* ext : {"mp4", "jpg", "json"}) fs::remove(library::sidecar_path(clip, ext), ec);
  }

  // The plain copy: a list file and "ffmpeg -f concat -safe 0 -i list -c copy out.mp4".
  bool plain_copy(const fs::path& target) {
    fs::path list = out / "list.txt";
    if (!write_file(list, recorder::concat_list_text(segments))) return false;
    auto run = platform::run_child({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i",
                                    list.string(), "-c", "copy", "-y", target.string()},
                                   std::chrono::minutes(5));
    return run && run->exit_code == 0;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::uint64_t segment_bytes() {
  std::uint64_t n = 0;
  for (const auto& s : fixture().segments) n += fs::file_size(s);
  return n;
}

void BM_SaveClip(benchmark::State& state) {
  Fixture& f = fixture();
  fs::path clip;
  // Check the answer before timing it: a 30 s clip.
  if (f.segments.size() != 15 || !f.save(&clip)) {
    state.SkipWithError("the save failed");
    return;
  }
  auto info = library::probe_media(clip);
  f.remove_clip(clip);
  if (!info.duration_seconds || *info.duration_seconds < 29 || *info.duration_seconds > 31) {
    state.SkipWithError("the saved clip is not 30 s long");
    return;
  }
  for (auto _ : state) {
    if (!f.save(&clip)) {
      state.SkipWithError("the save failed");
      return;
    }
    state.PauseTiming();
    f.remove_clip(clip);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment_bytes()));
}

void BM_PlainConcatCopy(benchmark::State& state) {
  Fixture& f = fixture();
  fs::path target = f.out / "plain.mp4";
  if (f.segments.size() != 15 || !f.plain_copy(target)) {
    state.SkipWithError("the plain copy failed");
    return;
  }
  auto info = library::probe_media(target);
  if (!info.duration_seconds || *info.duration_seconds < 29 || *info.duration_seconds > 31) {
    state.SkipWithError("the plain copy is not 30 s long");
    return;
  }
  for (auto _ : state) {
    if (!f.plain_copy(target)) {
      state.SkipWithError("the plain copy failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment_bytes()));
}

void BM_Probe(benchmark::State& state) {
  Fixture& f = fixture();
  fs::path target = f.out / "probed.mp4";
  if (f.segments.size() != 15 || !f.plain_copy(target)) {
    state.SkipWithError("the plain copy failed");
    return;
  }
  for (auto _ : state) {
    if (!library::probe_media(target).duration_seconds) {
      state.SkipWithError("the probe read no duration");
      return;
    }
  }
}

void BM_Poster(benchmark::State& state) {
  Fixture& f = fixture();
  fs::path target = f.out / "postered.mp4";
  if (f.segments.size() != 15 || !f.plain_copy(target)) {
    state.SkipWithError("the plain copy failed");
    return;
  }
  fs::path poster = library::sidecar_path(target, "jpg");
  for (auto _ : state) {
    library::make_poster(target);
    if (!fs::exists(poster)) {
      state.SkipWithError("no poster");
      return;
    }
    state.PauseTiming();
    fs::remove(poster);
    state.ResumeTiming();
  }
}

// A recording in progress: the fixture's segments stand for the older part of the ring (their
// write times in the past, oldest first), and an ffmpeg writes new 2-second segments in real
// time as the capture would. The recorder takes it as its capture.
struct LiveRing {
  fs::path buffer;
  std::shared_ptr<recorder::Recorder> rec = std::make_shared<recorder::Recorder>();
  host::App app = host::App::create();
  bool ok = false;
  std::uint64_t live_from = 0;  // the live run's first segment

  explicit LiveRing(Fixture& f) {
    auto dir = app_data_subdir("buffer");
    if (!dir) return;
    buffer = *dir;
    // The recording's older footage first, then the live run numbering on after it, as the
    // recorder's own runs do.
    rec->core->ring.begin_recording(buffer);
    for (std::size_t i = 0; i < f.segments.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "seg_%03zu.ts", i);
      fs::path copy = buffer / name;
      fs::copy_file(f.segments[i], copy, fs::copy_options::overwrite_existing);
      auto age = std::chrono::seconds(2 * (f.segments.size() - i));
      fs::last_write_time(copy, fs::file_time_type::clock::now() - age);
    }
    const std::uint64_t first_live = rec->core->ring.begin_run(buffer);
    live_from = first_live;
    auto child = platform::spawn_child(
        {.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                  "testsrc=size=1280x720:rate=30", "-vf", "noise=alls=24:allf=t", "-c:v", "libx264", "-preset",
                  "ultrafast", "-b:v", "8M", "-maxrate", "8M", "-bufsize", "16M", "-g", "30", "-f", "segment",
                  "-segment_time", "2", "-segment_start_number", std::to_string(first_live), "-segment_format",
                  "mpegts", "-reset_timestamps", "0", (buffer / "seg_%03d.ts").string()}});
    if (!child) return;
    {
      std::lock_guard lock(rec->core->mu);
      rec->core->core.capture_child = std::move(*child);
      rec->core->core.clip_seconds = 30;
      rec->core->core.watermark = recorder::WatermarkState::off();
    }
    app.manage(rec);
    // Two live segments finished: the ring runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int live = 0;
      for (const auto& e : recorder::list_segments(buffer)) live += e.number >= live_from;
      if (live >= 3) {
        ok = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~LiveRing() {
    std::lock_guard lock(rec->core->mu);
    rec->core->core.capture_child.reset();
  }
};

void BM_UserWait(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.segments.size() != 15) {
    state.SkipWithError("no segments");
    return;
  }
  LiveRing ring(f);
  if (!ring.ok) {
    state.SkipWithError("the live ring did not start");
    return;
  }
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double open_segment = 0, after_close = 0, poster = 0;
  for (auto _ : state) {
    auto segs = recorder::list_segments(ring.buffer);
    fs::path open = segs.empty() ? fs::path() : segs.back().path;
    // Notes when the segment being written at the request is closed (a new one opens).
    std::atomic<bool> stop{false};
    Clock::time_point closed{};
    std::thread watch([&] {
      while (!stop) {
        auto now = recorder::list_segments(ring.buffer);
        if (!now.empty() && now.back().path != open) {
          closed = Clock::now();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto t0 = Clock::now();
    auto entry = recorder::save_clip(ring.app, *ring.rec);
    auto t1 = Clock::now();
    if (!entry) {
      stop = true;
      watch.join();
      state.SkipWithError(("the save failed: " + entry.error()).c_str());
      return;
    }
    fs::path jpg = library::sidecar_path(entry->path, "jpg");
    auto deadline = t1 + std::chrono::seconds(30);
    while (!fs::exists(jpg) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto t2 = entry->poster_path ? t1 : Clock::now();
    watch.join();
    if (closed == Clock::time_point{}) closed = t0;
    open_segment += ms(closed - t0);
    after_close += ms(t1 - closed);
    poster += ms(t2 - t0);
    state.PauseTiming();
    std::error_code ec;
    for (const char* ext : {"mp4", "jpg", "json", "events.json"}) fs::remove(library::sidecar_path(entry->path, ext), ec);
    state.ResumeTiming();
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["open_segment_ms"] = open_segment / n;
  state.counters["after_close_ms"] = after_close / n;
  state.counters["poster_ms"] = poster / n;
}

BENCHMARK(BM_SaveClip)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_PlainConcatCopy)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Poster)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_UserWait)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
