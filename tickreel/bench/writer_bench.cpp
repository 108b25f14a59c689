// Identity rewrite of each real demo in memory, beside the read-only pass with every entity decoded: the
// rewrite should cost at most twice the read. "identity_all" asks for every interest (commands inflated,
// every message, list, table, entry and entity offered); "identity_entities" is the entity-only pass the
// movie maker's entity rewriter runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "entity/entity.h"
#include "tickreel/parser/parser.h"
#include "tickreel/stream/byte_sink.h"
#include "tickreel/writer/demo_writer.h"

namespace {

using namespace tickreel;

class EveryEntity final : public Observer {
 public:
  ObserverInterests interests() const override { return interest::kDecodeEntities | interest::kEntityEvents; }
  HookResult on_entity(const ParserContext&, EntityEvent, const Entity&) override {
    ++events;
    return {};
  }
  std::size_t events = 0;
};

// Entity events seen, or 0 when the demo does not read.
std::size_t read_demo(const Bytes& bytes) {
  auto parser = open_demo_parser(make_memory_source(bytes));
  if (!parser) return 0;
  auto observer = register_observer(*parser.value(), std::make_shared<EveryEntity>());
  if (!run_parser(*parser.value())) return 0;
  return observer->events;
}

class Neutral final : public Rewriter {
 public:
  explicit Neutral(RewriterInterests mask) : mask_(mask) {}
  RewriterInterests interests() const override { return mask_; }

 private:
  RewriterInterests mask_;
};

// The output's size, or 0 when the pass fails.
std::size_t rewrite(const Bytes& bytes, RewriterInterests mask, const std::shared_ptr<Bytes>& out) {
  auto writer = create_demo_writer(make_memory_source(bytes), make_memory_sink(out));
  if (!writer) return 0;
  register_rewriter(*writer.value(), std::make_unique<Neutral>(mask));
  if (!rewrite_demo(*writer.value())) return 0;
  return out->size();
}

void BM_ReadAllEntities(benchmark::State& state, Bytes bytes) {
  const std::size_t events = read_demo(bytes);
  if (events < 1000) {
    state.SkipWithError("the demo does not read or has few entities");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_demo(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
  state.counters["entity_events"] = static_cast<double>(events);
}

void BM_Rewrite(benchmark::State& state, Bytes bytes, RewriterInterests mask) {
  // Check the answer before timing it: the identity pass gives the input back.
  auto out = std::make_shared<Bytes>();
  if (rewrite(bytes, mask, out) != bytes.size() || *out != bytes) {
    state.SkipWithError("the identity rewrite does not give the input back");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(rewrite(bytes, mask, out));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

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
      std::fprintf(stderr, "writer_bench: %s\n", bytes.error().message().c_str());
      continue;
    }
    const std::string name = file.filename().string();
    benchmark::RegisterBenchmark(("read_all_entities/" + name).c_str(), BM_ReadAllEntities, bytes.value())
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("identity_entities/" + name).c_str(), BM_Rewrite, bytes.value(),
                                 rewrite_interest::kEntities)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("identity_all/" + name).c_str(), BM_Rewrite, bytes.value(), rewrite_interest::kAll)
        ->Unit(benchmark::kMillisecond);
  }
  return static_cast<int>(files.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (register_demos() == 0) {
    std::fprintf(stderr, "writer_bench: no demos in %s\n", TICKREEL_DEMO_DIR);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
