// The checks before every HLAE launch, at the largest release the install accepts (64 MiB):
// the kept archive's SHA-256 against its pin, and every unpacked file against the digests
// recorded at unpack. Nothing is cached between launches, so this is what each launch costs.
//
// Goal: each check well under one second at 64 MiB (SHA-256 runs at hundreds of MB/s), so a
// launch never waits noticeably for it.
//
// The release (40 files of 1.6 MiB of incompressible bytes, stored in a zip) is made once in a
// private temporary folder and unpacked with the install's own unpack.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "movie/hlae_install.h"
#include "movie/release_archive.h"

namespace {

namespace fs = std::filesystem;
using namespace zentrova;

constexpr std::size_t kFiles = 40;
constexpr std::size_t kFileBytes = (64u << 20) / kFiles;

struct Release {
  fs::path root;
  fs::path install;
  std::string digest;
  std::uint64_t bytes = 0;

  Release() {
    char tmpl[] = "/tmp/zentrova-hlae-bench.XXXXXX";
    root = ::mkdtemp(tmpl);
    install = root / "hlae/2.193.1";
    fs::create_directories(install);
    std::mt19937_64 random(7);
    std::vector<testing::ArchiveEntry> entries;
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::string data(kFileBytes, '\0');
      for (char& c : data) c = static_cast<char>(random());
      const std::string name = i == 0 ? "HLAE.exe" : i == 1 ? "x64/AfxHookSource2.dll" : "x64/part" + std::to_string(i) + ".dll";
      entries.push_back({testing::ArchiveEntry::Kind::file, name, std::move(data), 0755, ""});
    }
    const std::string zip = testing::make_zip(entries);
    bytes = zip.size();
    digest = testing::sha256_hex(zip);
    FILE* f = std::fopen(movie::hlae_archive_path(install).c_str(), "wb");
    std::fwrite(zip.data(), 1, zip.size(), f);
    std::fclose(f);
    if (!movie::unpack_hlae(install)) std::fprintf(stderr, "hlae_check_bench: could not unpack the release\n");
  }
  ~Release() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Release& release() {
  static Release r;
  return r;
}

void BM_ArchiveCheck(benchmark::State& state) {
  Release& r = release();
  if (!movie::verify_hlae_archive(movie::hlae_archive_path(r.install), r.digest)) {
    state.SkipWithError("the archive does not match");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(movie::verify_hlae_archive(movie::hlae_archive_path(r.install), r.digest));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.bytes));
}
BENCHMARK(BM_ArchiveCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnpackedReleaseCheck(benchmark::State& state) {
  Release& r = release();
  if (!movie::unpacked_release_intact(r.install)) {
    state.SkipWithError("the unpacked release does not match");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(movie::unpacked_release_intact(r.install));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
}
BENCHMARK(BM_UnpackedReleaseCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
