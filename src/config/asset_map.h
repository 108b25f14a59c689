// The embedded front end: a read-only perfect-hash table of the files of web/, each stored
// brotli-compressed and keyed by its path below the page root ("/index.html", "/main.js"), and
// beside it the script hashes that the page's security policy must list. The table is generated
// at build time (tools/assetgen); nothing is indexed or unpacked at start-up.
//
// Threads: everything here is immutable and may be called from any thread without locking;
// each get allocates its own decoder state and output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova::host {
class App;
}

namespace zentrova::config {

// One displacement pair of a perfect-hash table.
struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// One stored file: its path (leading "/") and its brotli-compressed bytes.
struct AssetRecord {
  std::string_view path;
  std::span<const unsigned char> data;
};

enum class HashKind : std::uint8_t { script, style };

// A security-policy source such as 'sha256-<base64 of the digest>' (53 characters).
struct HashRecord {
  HashKind kind = HashKind::script;
  std::string_view text;
};

// The hash records of one page, keyed by the page's path.
struct PageHashRecord {
  std::string_view path;
  std::span<const HashRecord> hashes;
};

// A perfect-hash table over records that have a `path`.
template <class Record>
struct PhfTable {
  std::span<const Displacement> displacements;
  std::span<const Record> entries;
};

// The script hashes that every HTML page's policy lists.
using ScriptHashes = std::span<const HashRecord>;

// The descriptor of the embedded table: pointers to constant data, the counts and the seed.
struct AssetMap {
  std::span<const Displacement> displacements;
  std::span<const AssetRecord> entries;
  std::uint64_t seed = 0;
  ScriptHashes script_hashes;
  PhfTable<PageHashRecord> page_hashes;

  PhfTable<AssetRecord> assets() const { return {displacements, entries}; }
};

// The index a key lands on in a table (0 for an empty table).
template <class Record>
std::size_t phf_slot(const PhfTable<Record>& table, std::uint64_t seed, std::string_view key);

// The record stored under exactly this key, or null. There is no probing: a key that lands on
// an entry with another path is absent.
const AssetRecord* phf_lookup(const PhfTable<AssetRecord>& table, std::uint64_t seed, std::string_view key);
const PageHashRecord* phf_lookup(const PhfTable<PageHashRecord>& table, std::uint64_t seed, std::string_view key);

// The size of the pieces in which stored data is fed to the decoder and its output taken.
inline constexpr std::size_t kDecodePieceBytes = 4096;

// Decompresses one stored file piecewise; none when the data is damaged or ends early.
std::optional<std::string> brotli_decode_pieces(std::span<const unsigned char> data);

// The asset-provider interface through which the window layer reads the embedded front end.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Called once by the host when the application is built; nothing to do for the table.
  virtual void setup(const host::App& app) const = 0;
  // The decompressed bytes of the file at a normalised path (leading "/"), or none. A file
  // that fails to decode counts as absent.
  virtual std::optional<std::string> asset_provider_get(std::string_view path) const = 0;
  // Every stored record, in table order (stored, compressed bytes).
  virtual std::vector<AssetRecord> asset_provider_iter() const = 0;
  // The hash records for an HTML page: every script hash and the page's own records.
  virtual std::vector<HashRecord> asset_provider_csp_hashes(std::string_view page_path) const = 0;
};

// The provider over a generated table.
class EmbeddedAssets final : public AssetProvider {
 public:
  explicit EmbeddedAssets(AssetMap map) : map_(map) {}
  void setup(const host::App& app) const override;
  std::optional<std::string> asset_provider_get(std::string_view path) const override;
  std::vector<AssetRecord> asset_provider_iter() const override;
  std::vector<HashRecord> asset_provider_csp_hashes(std::string_view page_path) const override;
  const AssetMap& map() const { return map_; }

 private:
  AssetMap map_;
};

// The table generated from web/ at build time (defined in the generated source).
AssetMap embedded_asset_map();

}  // namespace zentrova::config
