/*
 * Looks up stored files and page hash records in the generated perfect-hash tables and
 * decompresses a file on request. A lookup hashes the key with the table's seed, picks a
 * displacement pair by g, computes a single slot and accepts it only when that entry's path equals
 * the key. EmbeddedAssets wraps one AssetMap and uses its one seed for both the asset table and
 * the page-hash table. Decoding streams the stored bytes through brotli in 4096-byte pieces.
 */
#include "config/asset_map.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "config/phf_hash.h"

namespace zentrova::config {

template <class Record>
std::size_t phf_slot(const PhfTable<Record>& table, std::uint64_t seed, std::string_view key) {
  if (table.entries.empty() || table.displacements.empty()) return 0;
  const PhfHashes h = phf_hash(seed, key);
  const Displacement& d = table.displacements[h.g % table.displacements.size()];
  return phf_index(h, d.d1, d.d2, static_cast<std::uint32_t>(table.entries.size()));
}

// The template is defined only in this file, so these two explicit instantiations are the record
// types other files can call it with.
template std::size_t phf_slot(const PhfTable<AssetRecord>&, std::uint64_t, std::string_view);
template std::size_t phf_slot(const PhfTable<PageHashRecord>&, std::uint64_t, std::string_view);

namespace {

template <class Record>
const Record* lookup(const PhfTable<Record>& table, std::uint64_t seed, std::string_view key) {
  if (table.entries.empty() || table.displacements.empty()) return nullptr;
  const Record& candidate = table.entries[phf_slot(table, seed, key)];
  // Every key lands on some slot, whether it is stored or not, so the path comparison is what
  // turns an unknown key into null.
  return candidate.path == key ? &candidate : nullptr;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

const AssetRecord* phf_lookup(const PhfTable<AssetRecord>& table, std::uint64_t seed, std::string_view key) {
  return lookup(table, seed, key);
}

const PageHashRecord* phf_lookup(const PhfTable<PageHashRecord>& table, std::uint64_t seed, std::string_view key) {
  return lookup(table, seed, key);
}

std::optional<std::string> brotli_decode_pieces(std::span<const unsigned char> data) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> dec(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!dec) return std::nullopt;
  std::string out;
  out.reserve(data.size());
  unsigned char piece[kDecodePieceBytes];
  std::size_t offset = 0;
  std::size_t avail_in = 0;
  const unsigned char* next_in = nullptr;
  for (;;) {
    // Input is refilled only once the decoder has used up the previous piece. After
    // NEEDS_MORE_OUTPUT, the unread rest stays in next_in and avail_in.
    if (avail_in == 0 && offset < data.size()) {
      next_in = data.data() + offset;
      avail_in = std::min(kDecodePieceBytes, data.size() - offset);
      offset += avail_in;
    }
    std::size_t avail_out = sizeof piece;
    unsigned char* next_out = piece;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The output of each call is appended before the result is examined, so the final piece is
    // kept on success.
    out.append(reinterpret_cast<const char*>(piece), sizeof piece - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (offset >= data.size()) return std::nullopt;  // the data ends before the stream does
        continue;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

void EmbeddedAssets::setup(const host::App&) const {}

std::optional<std::string> EmbeddedAssets::asset_provider_get(std::string_view path) const {
  const AssetRecord* rec = phf_lookup(map_.assets(), map_.seed, path);
  if (!rec) return std::nullopt;
  return brotli_decode_pieces(rec->data);
}

std::vector<AssetRecord> EmbeddedAssets::asset_provider_iter() const { return {map_.entries.begin(), map_.entries.end()}; }

std::vector<HashRecord> EmbeddedAssets::asset_provider_csp_hashes(std::string_view page_path) const {
  std::vector<HashRecord> out(map_.script_hashes.begin(), map_.script_hashes.end());
  // A page without a record of its own still gets the table-wide script hashes, and those always
  // come first.
  if (const PageHashRecord* page = phf_lookup(map_.page_hashes, map_.seed, page_path)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

}  // namespace zentrova::config
