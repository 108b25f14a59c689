// Whole pass over each real demo with every entity decoded, beside the events-only pass, in memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "entity/entity.h"
#include "tickreel/game_event.h"
#include "tickreel/parser/parser.h"

namespace {

using namespace tickreel;

// Counts the game event and entity callbacks it receives; the mask is what interests() reports to
// the parser, so it decides which callbacks the pass asks for.
class Counter final : public Observer {
 public:
  explicit Counter(ObserverInterests mask) : mask_(mask) {}
  ObserverInterests interests() const override { return mask_; }
  HookResult on_game_event(const ParserContext&, const DemoGameEvent&) override {
    ++events;
    return {};
  }
  HookResult on_entity(const ParserContext&, EntityEvent, const Entity&) override {
    ++entity_events;
    return {};
  }
  std::size_t events = 0;
  std::size_t entity_events = 0;

 private:
  ObserverInterests mask_;
};

// The outcome of one pass; ok stays false with zero counts when the parser does not open or does
// not finish.
struct PassResult {
  bool ok = false;
  std::size_t events = 0;
  std::size_t entity_events = 0;
};

// Each call builds its own parser over the in-memory bytes and its own observer, so timed
// iterations share no state.
PassResult read_demo(const Bytes& bytes, ObserverInterests mask) {
  PassResult out;
  auto parser = open_demo_parser(make_memory_source(bytes));
  if (!parser) return out;
  auto counter = register_observer(*parser.value(), std::make_shared<Counter>(mask));
  out.ok = run_parser(*parser.value()).ok();
  out.events = counter->events;
  out.entity_events = counter->entity_events;
  return out;
}

constexpr ObserverInterests kEventsOnly = interest::kGameEvents;
constexpr ObserverInterests kEverything = interest::kGameEvents | interest::kDecodeEntities | interest::kEntityEvents;

void BM_Pass(benchmark::State& state, Bytes bytes, ObserverInterests mask) {
  // Check the answer before timing it: the pass succeeds, with events, and with entities when asked.
  const PassResult check = read_demo(bytes, mask);
  // A pass that asks for entity events must see at least 1000 of them to count as a real entity
  // pass.
  if (!check.ok || check.events == 0 || ((mask & interest::kEntityEvents) && check.entity_events < 1000)) {
    state.SkipWithError("the demo does not read, or lacks events or entities");
    return;
  }
  // DoNotOptimize keeps the result of each pass from being discarded.
  for (auto _ : state) benchmark::DoNotOptimize(read_demo(bytes, mask));
  // Throughput is the demo's size times the number of timed passes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
  state.counters["entity_events"] = static_cast<double>(check.entity_events);
}

// A directory that cannot be listed leaves the error in ec and yields no files instead of
// throwing; sorting keeps benchmark order stable, and each file gets an events-only and an
// all-entities benchmark, each holding its own copy of the bytes.
int register_demos() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(TICKREEL_DEMO_DIR, ec)) {
    if (entry.path().extension() == ".dem") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto bytes = read_whole_file(file.string());
    if (!bytes) {
      std::fprintf(stderr, "entities_bench: %s\n", bytes.error().message().c_str());
      continue;
    }
    const std::string name = file.filename().string();
    benchmark::RegisterBenchmark(("events_only/" + name).c_str(), BM_Pass, bytes.value(), kEventsOnly)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("all_entities/" + name).c_str(), BM_Pass, bytes.value(), kEverything)
        ->Unit(benchmark::kMillisecond);
  }
  // Counts every .dem file found, including any that failed to read.
  return static_cast<int>(files.size());
}

}  // namespace

// Exits with 1 before the benchmark library starts when no .dem file was found.
int main(int argc, char** argv) {
  if (register_demos() == 0) {
    std::fprintf(stderr, "entities_bench: no demos in %s\n", TICKREEL_DEMO_DIR);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
