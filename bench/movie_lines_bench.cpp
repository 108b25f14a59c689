// The kill-lines read of the movie planning (game events only) beside the summary read of the
// same demo (game events and every entity): the goal is at most a fifth of the summary's time,
// since the kill lines are read a second time after an inspection. Each demo is the real one with
// a round end after its last tick and the kills of a forged round.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "demos/demo_forge.h"
#include "demos/summary.h"
#include "movie/lines.h"
#include "tickreel/stream/byte_source.h"

namespace {

using tickreel::Bytes;

std::size_t lines_pass(const Bytes& bytes) {
  return zentrova::movie::read_kill_lines_from(tickreel::make_memory_source(bytes)).by_key.size();
}

std::size_t summary_pass(const Bytes& bytes) {
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> read{0};
  auto summary = zentrova::demos::parse_demo_source(tickreel::make_memory_source(bytes), cancel, read);
  return summary ? summary->kills.size() : 0;
}

void BM_Pass(benchmark::State& state, Bytes bytes, bool lines) {
  // Check the answer before timing it: the forged kills are found either way.
  const std::size_t check = lines ? lines_pass(bytes) : summary_pass(bytes);
  if (check < 2) {
    state.SkipWithError("the demo's kills are not read");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(lines ? lines_pass(bytes) : summary_pass(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path shared = ZENTROVA_SHARED_DIR;
  ::setenv("ZENTROVA_SHARED_DIR", shared.c_str(), 0);
  const auto demos = zentrova::testing::real_demos();
  if (demos.empty()) {
    std::fprintf(stderr, "movie_lines_bench: no demos in %s\n", shared.c_str());
    return 1;
  }
  for (const auto& path : demos) {
    // Two kills between user ids 0 and 1, then the round's end.
    Bytes bytes = zentrova::testing::forge_demo(
        path, {{100000, "player_death", {{"userid", 1}, {"attacker", 0}, {"weapon", std::string("ak47")}}},
               {100010, "player_death", {{"userid", 0}, {"attacker", 1}, {"weapon", std::string("awp")}}},
               {100100, "round_end", {{"winner", 3}}}});
    const std::string name = path.filename().string();
    benchmark::RegisterBenchmark(("kill_lines/" + name).c_str(), BM_Pass, bytes, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("summary/" + name).c_str(), BM_Pass, bytes, false)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
