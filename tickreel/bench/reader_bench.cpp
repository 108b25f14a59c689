// Whole pass over each real demo with game events decoded, in memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tickreel/game_event.h"
#include "tickreel/parser/parser.h"

namespace {

class EventCounter final : public tickreel::Observer {
 public:
  tickreel::ObserverInterests interests() const override { return tickreel::interest::kGameEvents; }
  tickreel::HookResult on_game_event(const tickreel::ParserContext&, const tickreel::DemoGameEvent& event) override {
    ++events;
    keys += event.values.size();
    return {};
  }
  std::size_t events = 0;
  std::size_t keys = 0;
};

// Returns the number of game events, or -1 when the demo does not read.
long long read_demo(const tickreel::Bytes& bytes) {
  auto parser = tickreel::open_demo_parser(tickreel::make_memory_source(bytes));
  if (!parser) return -1;
  auto counter = tickreel::register_observer(*parser.value(), std::make_shared<EventCounter>());
  if (!tickreel::run_parser(*parser.value())) return -1;
  return static_cast<long long>(counter->events);
}

void BM_ReadDemoWithEvents(benchmark::State& state, tickreel::Bytes bytes) {
  // Check the answer before timing it.
  const long long events = read_demo(bytes);
  if (events <= 0) {
    state.SkipWithError("the demo does not read or has no game events");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_demo(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
  state.counters["events"] = static_cast<double>(events);
}

int register_demos() {
  const std::filesystem::path dir = TICKREEL_DEMO_DIR;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".dem") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto bytes = tickreel::read_whole_file(file.string());
    if (!bytes) {
      std::fprintf(stderr, "reader_bench: %s\n", bytes.error().message().c_str());
      continue;
    }
    benchmark::RegisterBenchmark(("read_with_events/" + file.filename().string()).c_str(), BM_ReadDemoWithEvents,
                                 std::move(bytes.value()))
        ->Unit(benchmark::kMillisecond);
  }
  return static_cast<int>(files.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (register_demos() == 0) {
    std::fprintf(stderr, "reader_bench: no demos in %s\n", TICKREEL_DEMO_DIR);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
