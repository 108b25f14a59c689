// The asset table generator's core: collects the front-end files, compresses them with brotli,
// computes the script hashes and lays the files out in a perfect-hash table (hash and displace,
// about five keys a bucket). The generator program writes the result as a C++ source; the tests
// and the benchmark use the same builder in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_map.h"
#include "core/result.h"

namespace zentrova::assetgen {

namespace fs = std::filesystem;

// One front-end file: its table path ("/index.html") and its bytes.
struct SourceFile {
  std::string path;
  std::string bytes;
};

struct BuiltEntry {
  std::string path;
  std::string compressed;
};

struct BuiltPage {
  std::string path;
  std::vector<std::string> hashes;  // inline scripts of the page
};

// A table laid out and ready to be written or viewed. Both tables share one seed.
struct BuiltTable {
  std::uint64_t seed = 0;
  std::vector<config::Displacement> displacements;
  std::vector<BuiltEntry> entries;  // in slot order
  std::vector<std::string> script_hashes;
  std::vector<config::Displacement> page_displacements;
  std::vector<BuiltPage> pages;  // in slot order
};

// A perfect-hash layout of keys: the seed, the displacement pairs and, for each slot, the index
// of the key stored there. None when no displacement pair fits for this seed.
struct PhfLayout {
  std::vector<config::Displacement> displacements;
  std::vector<std::size_t> slot_keys;
};
std::optional<PhfLayout> layout_phf(const std::vector<std::string>& keys, std::uint64_t seed);

// Every regular file below the folder, with table paths, sorted by path.
Result<std::vector<SourceFile>> collect_files(const fs::path& root);

// Brotli at the given quality (0..11), the largest window.
Result<std::string> brotli_compress(std::string_view bytes, int quality);

// The policy source 'sha256-<base64>' for some script text.
std::string sha256_source(std::string_view bytes);

// The contents of the page's inline scripts (script elements without a src attribute).
std::vector<std::string> inline_scripts(std::string_view html);

// Is the path a script that the policy must list (".js", ".mjs"), or an HTML page?
bool is_script_path(std::string_view path);
bool is_html_path(std::string_view path);

// Builds both tables; the seed is searched from a fixed start, so builds are reproducible.
Result<BuiltTable> build_table(const std::vector<SourceFile>& files, int quality);

// The generated C++ source defining config::embedded_asset_map().
std::string write_cpp(const BuiltTable& table);

// An AssetMap that points into a table held in memory (for tests and benchmarks).
class OwnedAssetMap {
 public:
  explicit OwnedAssetMap(BuiltTable table);
  OwnedAssetMap(const OwnedAssetMap&) = delete;
  OwnedAssetMap& operator=(const OwnedAssetMap&) = delete;
  const config::AssetMap& map() const { return map_; }
  BuiltTable& table() { return table_; }

 private:
  BuiltTable table_;
  std::vector<config::AssetRecord> entries_;
  std::vector<config::HashRecord> script_hashes_;
  std::vector<std::vector<config::HashRecord>> page_hash_lists_;
  std::vector<config::PageHashRecord> pages_;
  config::AssetMap map_;
};

}  // namespace zentrova::assetgen
