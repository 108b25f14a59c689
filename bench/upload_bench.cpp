// Upload throughput on loopback: the part upload engine with three parts in flight beside one
// plain `curl -T` of the same 256 MiB file to the same HTTPS server. The counter "ratio" is the
// engine's throughput over curl's (goal: at least 0.9).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/folders.h"
#include "host/app.h"
#include "net/test_hooks.h"
#include "platform/child_process.h"
#include "support/https_server.h"
#include "upload/part_upload.h"
#include "upload/transfers.h"

namespace {

namespace fs = std::filesystem;
using namespace zentrova;
using Clock = std::chrono::steady_clock;

// 256 MiB, an exact multiple of the 1 MiB chunk written in Setup, so the file ends at exactly this
// size.
constexpr std::uint64_t kFileSize = 256ULL * 1024 * 1024;

// Owns the temporary home, the generated clip and the HTTPS test server for one benchmark run, and
// removes them when destroyed.
struct Setup {
  fs::path home;
  fs::path clip;
  std::unique_ptr<testing::HttpsTestServer> server;

  Setup() {
    char templ[] = "/tmp/zentrova-upload-bench.XXXXXX";
    home = ::mkdtemp(templ);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    auto root = clips_root();
    clip = *root / "bench.mp4";
    std::ofstream out(clip, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    // A repeating byte pattern (i * 131, truncated to char); the same 1 MiB chunk is written 256
    // times.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
    for (std::uint64_t n = 0; n < kFileSize; n += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.close();
    // Every request gets the same reply, carrying an ETag header.
    server = testing::HttpsTestServer::start([](const testing::ServedRequest&) {
      testing::Reply r;
      r.headers.emplace_back("ETag", "\"bench\"");
      return r;
    });
  }
  ~Setup() {
    // The server is stopped before the home folder is removed.
    server.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

double engine_seconds(const host::App& app, upload::Transfers& transfers, const Setup& s) {
  std::vector<upload::PartTarget> parts;
  // Example: 268435456 / 3 + 1 = 89478486 gives offsets 0, 89478486 and 178956972, and a last part
  // of 89478484 bytes. The +1 keeps the count at three, because a floor division alone would leave
  // a fourth part of one byte.
  const std::uint64_t part = kFileSize / 3 + 1;
  for (std::uint32_t n = 1; (n - 1) * part < kFileSize; ++n) {
    const std::uint64_t offset = (n - 1) * part;
    parts.push_back(upload::PartTarget{n, offset, std::min(part, kFileSize - offset), s.server->url("/p" + std::to_string(n)), {}});
  }
  transfers.open("bench");
  // Only the send is timed; opening and closing the transfer fall outside it. -1 marks a failed
  // send.
  auto start = Clock::now();
  auto sent = upload::upload_transfer_send(app, transfers, "bench", s.clip.string(), parts, true);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  transfers.close("bench");
  return sent ? secs : -1;
}

double curl_seconds(const Setup& s) {
  // The timing includes starting the curl process. -1 marks a nonzero exit or no result within
  // five minutes.
  auto start = Clock::now();
  auto run = platform::run_child({"curl", "-s", "-S", "-o", "/dev/null", "--cacert", s.server->ca_file(), "-T",
                                  s.clip.string(), s.server->url("/curl")},
                                 std::chrono::minutes(5));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return run && run->exit_code == 0 ? secs : -1;
}

void BM_UploadThreePartsVsCurl(benchmark::State& state) {
  Setup s;
  if (!s.server) {
    state.SkipWithError("no server");
    return;
  }
  // Lives for the whole benchmark and hands the net layer the test server's CA file.
  net::ScopedTestHooks hooks(net::TestHooks{s.server->ca_file(), {}});
  host::App app = host::App::create();
  upload::register_upload_states(app);
  auto transfers = app.state<upload::Transfers>();
  double engine_total = 0, curl_total = 0;
  for (auto _ : state) {
    double e = engine_seconds(app, *transfers, s);
    double c = curl_seconds(s);
    if (e < 0 || c < 0) {
      state.SkipWithError("an upload failed");
      return;
    }
    engine_total += e;
    curl_total += c;
    // The reported time is the engine's alone; curl's time is gathered only for the counters.
    state.SetIterationTime(e);
  }
  const double n = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(kFileSize) / (1024.0 * 1024.0);
  state.counters["engine_MiB_per_s"] = mib * n / engine_total;
  state.counters["curl_MiB_per_s"] = mib * n / curl_total;
  // Both sides move the same bytes, so engine throughput over curl throughput equals curl time
  // over engine time. For example, 9 s against 10 s gives 0.9.
  state.counters["ratio"] = curl_total / engine_total;
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileSize) * state.iterations());
}
BENCHMARK(BM_UploadThreePartsVsCurl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
