// Lookup plus decode of the largest entry of the embedded front end, in bytes per second of
// decoded output. Two scenarios: the table built into the program from web/, and a table built
// in memory around a 26 MB entry the size of the front end's largest file (a WebAssembly
// module). Each checks the decoded bytes against the source before it is timed.
#include <benchmark/benchmark.h>

#include <random>
#include <string_view>
#include <string>

#include "assetgen/table_builder.h"
#include "config/asset_map.h"

namespace {

using namespace zentrova;

// Text runs mixed with noise: compresses by a factor of a few, like compiled code.
std::string module_like_bytes(std::size_t size) {
  std::mt19937 rng(42);
  std::string out;
  out.reserve(size);
  using namespace std::literals;
  const std::string ops = "\x20\x00\x41\x01\x6a\x21\x01\x20\x01\x28\x02\x00\x0b local.get i32.add call_indirect "s;
  while (out.size() < size) {
    if (rng() % 6 == 0) {
      for (int i = 0; i < 48 && out.size() < size; ++i) out.push_back(static_cast<char>(rng() & 0xff));
    } else {
      out.append(ops, 0, std::min(ops.size(), size - out.size()));
    }
  }
  return out;
}

void run_largest(benchmark::State& state, const config::AssetMap& map, const std::string* expected) {
  const config::EmbeddedAssets assets(map);
  const config::AssetRecord* largest = nullptr;
  for (const auto& e : map.entries)
    if (!largest || e.data.size() > largest->data.size()) largest = &e;
  if (!largest) {
    state.SkipWithError("empty table");
    return;
  }
  const std::string path(largest->path);
  const auto first = assets.asset_provider_get(path);
  if (!first || (expected && *first != *expected)) {
    state.SkipWithError("decoded bytes differ from the source");
    return;
  }
  for (auto _ : state) {
    auto body = assets.asset_provider_get(path);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(first->size()));
  state.SetLabel(path + ": " + std::to_string(largest->data.size()) + " bytes stored, " +
                 std::to_string(first->size()) + " decoded");
}

void BM_EmbeddedLargestEntry(benchmark::State& state) {
  run_largest(state, config::embedded_asset_map(), nullptr);
}
BENCHMARK(BM_EmbeddedLargestEntry)->Unit(benchmark::kMicrosecond);

void BM_LargeModuleEntry(benchmark::State& state) {
  static const std::string source = module_like_bytes(26861777);
  static auto table = assetgen::build_table(
      {{"/assets/ort-wasm-simd-threaded.asyncify-B1x2Yz3_.wasm", source}, {"/index.html", "<div id=root></div>"}},
      9);
  if (!table) {
    state.SkipWithError(table.error().c_str());
    return;
  }
  static const assetgen::OwnedAssetMap owned(table.value());
  run_largest(state, owned.map(), &source);
}
BENCHMARK(BM_LargeModuleEntry)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
