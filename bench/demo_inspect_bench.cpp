// Demo inspection's read (the summary) per real demo, beside tickreel's read-only pass with
// every entity decoded and announced and every game event: the goal is at most 1.3 times the
// pass. Each demo gets a round end after its last tick, so that its summary is complete.
// A forged demo of 40,000 rounds, each with a kill, is read and inspected as a whole: the
// summary keeps its limit of rounds and the inspection's time follows the demo's size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "demos/demo_forge.h"
#include "demos/inspect.h"
#include "demos/summary.h"
#include "tickreel/parser/parser.h"
#include "tickreel/stream/byte_source.h"

namespace {

using tickreel::Bytes;

class EveryEntity final : public tickreel::Observer {
 public:
  tickreel::ObserverInterests interests() const override {
    using namespace tickreel::interest;
    return kGameEvents | kDecodeEntities | kEntityEvents;
  }
  tickreel::HookResult on_entity(const tickreel::ParserContext&, tickreel::EntityEvent, const tickreel::Entity&) override {
    ++entities;
    return {};
  }
  tickreel::HookResult on_game_event(const tickreel::ParserContext&, const tickreel::DemoGameEvent&) override {
    ++events;
    return {};
  }
  std::size_t entities = 0;
  std::size_t events = 0;
};

std::size_t every_entity_pass(const Bytes& bytes) {
  auto parser = tickreel::open_demo_parser(tickreel::make_memory_source(bytes));
  if (!parser) return 0;
  auto counter = tickreel::register_observer(*parser.value(), std::make_shared<EveryEntity>());
  if (!tickreel::run_parser(*parser.value())) return 0;
  return counter->entities;
}

std::size_t summary_pass(const Bytes& bytes) {
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> read{0};
  auto summary = zentrova::demos::parse_demo_source(tickreel::make_memory_source(bytes), cancel, read);
  return summary ? summary->rounds.size() : 0;
}

// The summary read and the players' rounds listed, as "demo_movie_inspect" does.
std::size_t inspection(const Bytes& bytes) {
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> read{0};
  auto summary = zentrova::demos::parse_demo_source(tickreel::make_memory_source(bytes), cancel, read);
  if (!summary) return 0;
  return summary->rounds.size() + zentrova::demos::inspect_players(*summary, std::nullopt).size();
}

void BM_ForgedRounds(benchmark::State& state, Bytes bytes) {
  // The limit's rounds, and the one player with two kills in a round listed.
  if (inspection(bytes) != zentrova::demos::SummaryLimits{}.rounds + 1) {
    state.SkipWithError("the forged demo does not inspect as expected");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(inspection(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

// 40,000 rounds of 4 ticks on cs2_14090.dem, Ferris (userid 8) killing in each and twice in the first.
Bytes forged_rounds(const std::filesystem::path& shared) {
  std::vector<zentrova::testing::ForgedEvent> events;
  for (std::int64_t r = 0; r < 40000; ++r) {
    const auto t = static_cast<std::uint32_t>(1000 + r * 4);
    const std::int64_t victim = r == 0 ? 7 : 10;
    events.push_back({t, "player_death", {{"userid", victim}, {"attacker", 8}, {"weapon", std::string("awp")}}});
    events.push_back({t + 1, "round_end", {{"winner", 2 + r % 2}}});
  }
  return zentrova::testing::forge_demo(shared / "demos/cs2_14090.dem", events);
}

void BM_Pass(benchmark::State& state, Bytes bytes, bool summary) {
  // Check the answer before timing it.
  const std::size_t check = summary ? summary_pass(bytes) : every_entity_pass(bytes);
  if (check == 0 || (!summary && check < 1000)) {
    state.SkipWithError("the demo does not read");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(summary ? summary_pass(bytes) : every_entity_pass(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path shared = ZENTROVA_SHARED_DIR;
  ::setenv("ZENTROVA_SHARED_DIR", shared.c_str(), 0);
  const auto demos = zentrova::testing::real_demos();
  if (demos.empty()) {
    std::fprintf(stderr, "demo_inspect_bench: no demos in %s\n", shared.c_str());
    return 1;
  }
  for (const auto& path : demos) {
    Bytes bytes = zentrova::testing::forge_demo(path, {{100000, "round_end", {{"winner", 3}}}});
    const std::string name = path.filename().string();
    benchmark::RegisterBenchmark(("every_entity_pass/" + name).c_str(), BM_Pass, bytes, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("inspection_summary/" + name).c_str(), BM_Pass, bytes, true)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("inspection_forged_rounds/40000", BM_ForgedRounds, forged_rounds(shared))
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
