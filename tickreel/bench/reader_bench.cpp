// Whole pass over each real demo, in memory: with game events decoded only (what `tickreel events` and the
// kill lines ask for), and with every entity decoded as well (the demo summary and the skins pass).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tickreel/game_event.h"
#include "tickreel/parser/parser.h"

namespace {

// Counts game events, the values those events carry in total, and entity callbacks; the mask is
// what interests() reports to the parser.
class Counter final : public tickreel::Observer {
 public:
  explicit Counter(tickreel::ObserverInterests mask) : mask_(mask) {}
  tickreel::ObserverInterests interests() const override { return mask_; }
  tickreel::HookResult on_game_event(const tickreel::ParserContext&, const tickreel::DemoGameEvent& event) override {
    ++events;
    keys += event.values.size();
    return {};
  }
  tickreel::HookResult on_entity(const tickreel::ParserContext&, tickreel::EntityEvent,
                                 const tickreel::Entity&) override {
    ++entity_events;
    return {};
  }
  std::size_t events = 0;
  std::size_t keys = 0;
  std::size_t entity_events = 0;

 private:
  tickreel::ObserverInterests mask_;
};

constexpr tickreel::ObserverInterests kEventsOnly = tickreel::interest::kGameEvents;
constexpr tickreel::ObserverInterests kWithEntities =
    tickreel::interest::kGameEvents | tickreel::interest::kDecodeEntities | tickreel::interest::kEntityEvents;

// events is signed so that −1 can mark a demo that did not open or did not finish.
struct Counts {
  long long events = -1;  // -1: the demo does not read
  std::size_t entity_events = 0;
};

Counts read_demo(const tickreel::Bytes& bytes, tickreel::ObserverInterests mask) {
  auto parser = tickreel::open_demo_parser(tickreel::make_memory_source(bytes));
  // A parser that does not open, or a pass that fails, returns the default Counts with events −1.
  if (!parser) return {};
  auto counter = tickreel::register_observer(*parser.value(), std::make_shared<Counter>(mask));
  if (!tickreel::run_parser(*parser.value())) return {};
  return {static_cast<long long>(counter->events), counter->entity_events};
}

void BM_ReadDemo(benchmark::State& state, tickreel::Bytes bytes, tickreel::ObserverInterests mask) {
  // Check the answer before timing it: events always, entities when asked for.
  const Counts check = read_demo(bytes, mask);
  // events <= 0 rejects both a failed read and a demo with no game events; a pass that asks for
  // entity events must also see at least 1000 of them.
  if (check.events <= 0 || ((mask & tickreel::interest::kEntityEvents) && check.entity_events < 1000)) {
    state.SkipWithError("the demo does not read, or lacks game events or entities");
    return;
  }
  // DoNotOptimize keeps each timed pass's result from being discarded.
  for (auto _ : state) benchmark::DoNotOptimize(read_demo(bytes, mask));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
  // The counters come from the untimed check pass, so they describe the demo, not the number of
  // iterations.
  state.counters["events"] = static_cast<double>(check.events);
  state.counters["entity_events"] = static_cast<double>(check.entity_events);
}

// A directory that cannot be listed leaves the error in ec and yields no files instead of
// throwing; each sorted .dem file gets an events-only and an entities benchmark, each with its own
// copy of the bytes.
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
    const std::string name = file.filename().string();
    benchmark::RegisterBenchmark(("read_with_events/" + name).c_str(), BM_ReadDemo, bytes.value(), kEventsOnly)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("read_with_entities/" + name).c_str(), BM_ReadDemo, bytes.value(), kWithEntities)
        ->Unit(benchmark::kMillisecond);
  }
  // Counts every .dem file found, including any that failed to read.
  return static_cast<int>(files.size());
}

}  // namespace

// Exits with 1 before the benchmark library starts when no .dem file was found.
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
