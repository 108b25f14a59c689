// The studio export stream: a 512 MiB export sent in 8 MiB pieces through the command bridge's
// write path ("studio_export_open", then 64 raw "studio_export_write" requests with their
// headers, each answered before the next is sent, then the finish's flush to disk and rename),
// beside `dd` of the same bytes to the same folder with a flush at its end
// (`dd bs=8M conv=fsync`). Goal: at least 0.8 times dd's throughput.
//
// A third case runs the whole "studio_export_finish" command instead of its flush and rename:
// it adds filing the clip (sidecar, poster through ffmpeg, entry, event), a cost per export
// that does not depend on its size. Each case runs five times; compare the medians (the disk
// is shared with whatever else the machine does). The bytes are a well-formed MP4 (a short real video and a
// "free" box of filler), so the poster costs what it costs for a real export.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "core/folders.h"
#include "core/fs.h"
#include "host/app.h"
#include "platform/child_process.h"
#include "shell/dispatcher.h"
#include "studio/export_stream.h"

namespace {

namespace fs = std::filesystem;
using namespace zentrova;

constexpr std::size_t kPiece = 8u << 20;
constexpr std::size_t kTotal = 512u << 20;

struct Fixture {
  fs::path home;
  fs::path clips;
  fs::path source;  // the same bytes as a file, for dd
  std::vector<unsigned char> bytes;
  host::App app = host::App::create();
  std::shared_ptr<studio::StudioExports> exports = std::make_shared<studio::StudioExports>();

  Fixture() {
    char tmpl[] = "/tmp/zentrova-export-bench.XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::unsetenv("ZENTROVA_FFMPEG");
    clips = *clips_root();
    fs::path head = home / "head.mp4";
    auto run = platform::run_child({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "testsrc=size=640x360:rate=30:duration=2", "-c:v", "libx264", "-preset",
                                    "ultrafast", "-movflags", "+faststart", head.string()},
                                   std::chrono::minutes(2));
    if (!run || run->exit_code != 0) std::fprintf(stderr, "export_stream_bench: could not make the video\n");
    std::string video = read_file(head).ok() ? *read_file(head) : std::string();
    bytes.resize(kTotal);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i + 8 <= kTotal; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(bytes.data() + i, &x, 8);
    }
    std::memcpy(bytes.data(), video.data(), std::min(video.size(), kTotal));
    if (video.size() + 8 <= kTotal) {
      const auto box = static_cast<std::uint32_t>(kTotal - video.size());
      const unsigned char header[8] = {static_cast<unsigned char>(box >> 24), static_cast<unsigned char>(box >> 16),
                                       static_cast<unsigned char>(box >> 8), static_cast<unsigned char>(box),
                                       'f', 'r', 'e', 'e'};
      std::memcpy(bytes.data() + video.size(), header, sizeof header);
    }
    source = home / "export.bin";
    (void)write_file(source, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    app.manage(exports);
    app.set_command_handler([a = app](host::InvokeRequest& r) { return shell::dispatch_command(a, r); });
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  host::Answer call(const std::string& command, host::Body body, host::Headers headers = {}) {
    auto promise = std::make_shared<std::promise<host::Answer>>();
    auto answer = promise->get_future();
    host::InvokeRequest r;
    r.command = command;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.responder = host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); });
    app.invoke(std::move(r));
    return answer.get();
  }

  // One whole export through the bridge: the new clip's path, or nothing. With `file_clip`
  // the finish command ends it; otherwise the finish's flush and rename alone.
  std::optional<fs::path> export_once(bool file_clip) {
    auto opened = call("studio_export_open", Json::object());
    if (opened.kind != host::Answer::Kind::json) return std::nullopt;
    const auto id = opened.json["id"].get<std::uint32_t>();
    for (std::size_t pos = 0; pos < kTotal; pos += kPiece) {
      // The page's body arrives in a buffer of its own, as the window layer hands it over.
      host::Bytes piece(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + kPiece));
      auto w = call("studio_export_write", std::move(piece),
                    {{"x-export-id", std::to_string(id)}, {"x-position", std::to_string(pos)}});
      if (w.kind != host::Answer::Kind::json) return std::nullopt;
    }
    if (!file_clip) {
      auto closed = studio::close_export(*exports, id);
      return closed ? std::optional<fs::path>(*closed) : std::nullopt;
    }
    auto done = call("studio_export_finish", Json{{"id", id}, {"durationSeconds", 2.0}, {"width", 640},
                                                  {"height", 360}, {"watermark", false}});
    if (done.kind != host::Answer::Kind::json) return std::nullopt;
    return fs::path(done.json["path"].get<std::string>());
  }

  void clear_clips() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(clips)) fs::remove(e.path(), ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void export_through_the_bridge(benchmark::State& state, bool file_clip) {
  Fixture& f = fixture();
  // Check the answer before timing it: the clip holds exactly the bytes sent, and has its poster.
  auto clip = f.export_once(true);
  auto written = clip ? read_file(*clip) : Result<std::string>(error("no clip"));
  if (!written || *written != std::string_view(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size())) {
    state.SkipWithError("the export is not the bytes sent");
    return;
  }
  if (!fs::exists(clip->parent_path() / (clip->stem().string() + ".jpg"))) {
    state.SkipWithError("the export got no poster");
    return;
  }
  f.clear_clips();
  for (auto _ : state) {
    if (!f.export_once(file_clip)) {
      state.SkipWithError("the export failed");
      return;
    }
    state.PauseTiming();
    f.clear_clips();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_ExportStreamThroughTheBridge(benchmark::State& state) { export_through_the_bridge(state, false); }
void BM_ExportFiledAsAClip(benchmark::State& state) { export_through_the_bridge(state, true); }

void BM_DdOfTheSameBytes(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string cmd = "dd if='" + f.source.string() + "' of='" + (f.clips / "dd.mp4").string() +
                          "' bs=8M conv=fsync status=none";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("dd failed");
      return;
    }
    state.PauseTiming();
    f.clear_clips();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_DdOfTheSameBytes)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_ExportStreamThroughTheBridge)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_ExportFiledAsAClip)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
