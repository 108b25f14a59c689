// Saving a 30 s clip from the ring, beside a plain stream copy of the same segments
// ("ffmpeg -f concat -c copy"). The save adds the index move to the front, the poster, the
// probe and the details sidecar; the ratio says what that costs beyond the copy itself.
//
// The fifteen 2-second segments are made once with ffmpeg's test source (with noise, so the
// stream runs at about 8 Mbit/s like a real capture) into a private temporary home; nothing
// touches the user's files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/fs.h"
#include "host/app.h"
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

  // The recorder's save of the segments, from the name reservation to the finished entry.
  bool save(fs::path* clip_out) {
    auto clips = home / "Videos" / "Zentrova";
    fs::create_directories(clips);
    auto clip = recorder::reserve_clip_path(clips, "Zentrova_bench");
    if (!clip) return false;
    if (!recorder::join_segments(buffer, segments, *clip)) return false;
    auto entry = recorder::finalize_clip(app, *rec, *clip, std::chrono::system_clock::now(), 30,
                                         recorder::WatermarkState::off(), std::nullopt);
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

BENCHMARK(BM_SaveClip)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_PlainConcatCopy)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
