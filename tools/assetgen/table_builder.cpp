#include "assetgen/table_builder.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>

#include "config/phf_hash.h"

namespace zentrova::assetgen {

namespace {

constexpr std::size_t kKeysPerBucket = 5;
constexpr std::uint64_t kFirstSeed = 0x5a454e54524f5641ULL;
constexpr int kSeedTries = 64;

std::uint64_t next_seed(std::uint64_t& state) {
  // splitmix64
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive search for an ASCII needle.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool eq = true;
    for (std::size_t j = 0; j < needle.size() && eq; ++j) eq = lower(hay[i + j]) == lower(needle[j]);
    if (eq) return i;
  }
  return std::string_view::npos;
}

// Does the start tag (text between "<script" and ">") carry a src attribute?
bool has_src_attribute(std::string_view tag) {
  for (std::size_t i = find_ci(tag, "src", 0); i != std::string_view::npos; i = find_ci(tag, "src", i + 1)) {
    const bool starts = i == 0 || tag[i - 1] == ' ' || tag[i - 1] == '\t' || tag[i - 1] == '\n' || tag[i - 1] == '\r';
    std::size_t k = i + 3;
    while (k < tag.size() && (tag[k] == ' ' || tag[k] == '\t')) ++k;
    const bool ends = k >= tag.size() || tag[k] == '=' || tag[k] == ' ' || tag[k] == '/' || tag[k] == '>';
    if (starts && ends) return true;
  }
  return false;
}

template <class Record>
std::vector<Record> in_slot_order(const std::vector<Record>& items, const PhfLayout& layout) {
  std::vector<Record> out;
  out.reserve(items.size());
  for (std::size_t k : layout.slot_keys) out.push_back(items[k]);
  return out;
}

}  // namespace

std::optional<PhfLayout> layout_phf(const std::vector<std::string>& keys, std::uint64_t seed) {
  PhfLayout layout;
  const std::size_t n = keys.size();
  if (n == 0) return layout;
  if (n > UINT32_MAX) return std::nullopt;
  const std::size_t n_buckets = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<config::PhfHashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(config::phf_hash(seed, k));

  std::vector<std::vector<std::size_t>> buckets(n_buckets);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % n_buckets].push_back(i);
  std::vector<std::size_t> order(n_buckets);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr std::size_t kFree = SIZE_MAX;
  std::vector<std::size_t> slots(n, kFree);
  std::vector<std::uint64_t> tried(n, 0);  // generation mark of slots taken by the current try
  std::uint64_t generation = 0;
  layout.displacements.assign(n_buckets, {});
  const auto n32 = static_cast<std::uint32_t>(n);
  std::vector<std::uint32_t> placed;
  for (std::size_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool done = false;
    for (std::uint32_t d1 = 0; d1 < n32 && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n32 && !done; ++d2) {
        ++generation;
        placed.clear();
        bool fits = true;
        for (std::size_t key : bucket) {
          const std::uint32_t idx = config::phf_index(hashes[key], d1, d2, n32);
          if (slots[idx] != kFree || tried[idx] == generation) {
            fits = false;
            break;
          }
          tried[idx] = generation;
          placed.push_back(idx);
        }
        if (!fits) continue;
        for (std::size_t j = 0; j < bucket.size(); ++j) slots[placed[j]] = bucket[j];
        layout.displacements[b] = {d1, d2};
        done = true;
      }
    }
    if (!done) return std::nullopt;
  }
  layout.slot_keys = std::move(slots);
  return layout;
}

Result<std::vector<SourceFile>> collect_files(const fs::path& root) {
  std::error_code ec;
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return error("cannot read " + root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return error("cannot read " + root.string() + ": " + ec.message());
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return error("cannot read " + it->path().string());
    std::string rel = it->path().lexically_relative(root).generic_string();
    files.push_back(SourceFile{"/" + rel, std::move(bytes)});
  }
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

Result<std::string> brotli_compress(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(bytes.size() + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(std::clamp(quality, BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY), BROTLI_MAX_WINDOW_BITS,
                             BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    return error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = find_ci(html, "<script", pos)) != std::string_view::npos) {
    const std::size_t after = pos + 7;
    if (after < html.size() && html[after] != '>' && html[after] != ' ' && html[after] != '\t' &&
        html[after] != '\n' && html[after] != '\r' && html[after] != '/') {
      pos = after;  // another element, such as <scripts>
      continue;
    }
    const std::size_t close = html.find('>', after);
    if (close == std::string_view::npos) break;
    const std::string_view tag = html.substr(after, close - after);
    const std::size_t end = find_ci(html, "</script", close + 1);
    if (end == std::string_view::npos) break;
    const std::string_view body = html.substr(close + 1, end - close - 1);
    if (!has_src_attribute(tag) && !body.empty()) out.emplace_back(body);
    pos = end + 8;
  }
  return out;
}

bool is_script_path(std::string_view path) { return ends_with(path, ".js") || ends_with(path, ".mjs"); }

bool is_html_path(std::string_view path) { return ends_with(path, ".html") || ends_with(path, ".htm"); }

Result<BuiltTable> build_table(const std::vector<SourceFile>& files, int quality) {
  std::vector<std::string> keys;
  std::vector<BuiltEntry> entries;
  std::vector<std::string> page_keys;
  std::vector<BuiltPage> pages;
  BuiltTable table;
  for (const auto& f : files) {
    if (f.path.empty() || f.path[0] != '/') return error("table path without a leading slash: " + f.path);
    auto packed = brotli_compress(f.bytes, quality);
    if (!packed) return error(packed.error());
    keys.push_back(f.path);
    entries.push_back(BuiltEntry{f.path, std::move(packed.value())});
    if (is_script_path(f.path)) table.script_hashes.push_back(sha256_source(f.bytes));
    if (is_html_path(f.path)) {
      BuiltPage page{f.path, {}};
      for (const auto& script : inline_scripts(f.bytes)) page.hashes.push_back(sha256_source(script));
      page_keys.push_back(f.path);
      pages.push_back(std::move(page));
    }
  }
  {
    auto sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return error("duplicate table path");
  }
  std::uint64_t state = kFirstSeed;
  for (int attempt = 0; attempt < kSeedTries; ++attempt) {
    const std::uint64_t seed = next_seed(state);
    auto layout = layout_phf(keys, seed);
    if (!layout) continue;
    auto page_layout = layout_phf(page_keys, seed);
    if (!page_layout) continue;
    table.seed = seed;
    table.displacements = std::move(layout->displacements);
    table.entries = in_slot_order(entries, *layout);
    table.page_displacements = std::move(page_layout->displacements);
    table.pages = in_slot_order(pages, *page_layout);
    return table;
  }
  return error("no perfect-hash layout found");
}

namespace {

std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string view_literal(std::string_view s) {
  return "std::string_view{" + c_string(s) + ", " + std::to_string(s.size()) + "}";
}

void append_bytes(std::string& out, std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out += "0x";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
    out.push_back(',');
    if (i % 24 == 23) out.push_back('\n');
  }
}

std::string displacement_array(const std::string& name, const std::vector<config::Displacement>& ds) {
  if (ds.empty()) return "";
  std::string out = "constexpr Displacement " + name + "[] = {\n";
  for (const auto& d : ds) out += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
  return out + "};\n";
}

std::string span_of(const std::string& name, bool empty) { return empty ? "{}" : "std::span{" + name + "}"; }

}  // namespace

std::string write_cpp(const BuiltTable& table) {
  std::string out;
  out += "// Generated by assetgen from the front-end folder. Do not edit.\n";
  out += "#include <span>\n#include <string_view>\n\n#include \"config/asset_map.h\"\n\n";
  out += "namespace zentrova::config {\nnamespace {\n\n";
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const auto& e = table.entries[i];
    out += "// " + std::to_string(e.compressed.size()) + " bytes\n";
    out += "alignas(16) constexpr unsigned char kData" + std::to_string(i) + "[] = {\n";
    append_bytes(out, e.compressed);
    if (e.compressed.empty()) out += "0";
    out += "\n};\n";
  }
  if (!table.entries.empty()) {
    out += "\nconstexpr AssetRecord kEntries[] = {\n";
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
      const auto& e = table.entries[i];
      out += "    {" + view_literal(e.path) + ", std::span<const unsigned char>{kData" + std::to_string(i) + ", " +
             std::to_string(e.compressed.size()) + "}},\n";
    }
    out += "};\n";
  }
  out += displacement_array("kDisplacements", table.displacements);
  if (!table.script_hashes.empty()) {
    out += "\nconstexpr HashRecord kScriptHashes[] = {\n";
    for (const auto& h : table.script_hashes) out += "    {HashKind::script, " + view_literal(h) + "},\n";
    out += "};\n";
  }
  for (std::size_t i = 0; i < table.pages.size(); ++i) {
    if (table.pages[i].hashes.empty()) continue;
    out += "constexpr HashRecord kPageHashes" + std::to_string(i) + "[] = {\n";
    for (const auto& h : table.pages[i].hashes) out += "    {HashKind::script, " + view_literal(h) + "},\n";
    out += "};\n";
  }
  if (!table.pages.empty()) {
    out += "\nconstexpr PageHashRecord kPages[] = {\n";
    for (std::size_t i = 0; i < table.pages.size(); ++i) {
      out += "    {" + view_literal(table.pages[i].path) + ", " +
             span_of("kPageHashes" + std::to_string(i), table.pages[i].hashes.empty()) + "},\n";
    }
    out += "};\n";
  }
  out += displacement_array("kPageDisplacements", table.page_displacements);
  char seed[32];
  std::snprintf(seed, sizeof seed, "0x%016llxULL", static_cast<unsigned long long>(table.seed));
  out += "\n}  // namespace\n\nAssetMap embedded_asset_map() {\n  AssetMap map;\n";
  out += "  map.displacements = " + span_of("kDisplacements", table.displacements.empty()) + ";\n";
  out += "  map.entries = " + span_of("kEntries", table.entries.empty()) + ";\n";
  out += "  map.seed = " + std::string(seed) + ";\n";
  out += "  map.script_hashes = " + span_of("kScriptHashes", table.script_hashes.empty()) + ";\n";
  out += "  map.page_hashes.displacements = " + span_of("kPageDisplacements", table.page_displacements.empty()) + ";\n";
  out += "  map.page_hashes.entries = " + span_of("kPages", table.pages.empty()) + ";\n";
  out += "  return map;\n}\n\n}  // namespace zentrova::config\n";
  return out;
}

OwnedAssetMap::OwnedAssetMap(BuiltTable table) : table_(std::move(table)) {
  for (const auto& e : table_.entries) {
    entries_.push_back(config::AssetRecord{
        e.path, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(e.compressed.data()),
                                               e.compressed.size())});
  }
  for (const auto& h : table_.script_hashes) script_hashes_.push_back(config::HashRecord{config::HashKind::script, h});
  for (const auto& p : table_.pages) {
    std::vector<config::HashRecord> list;
    for (const auto& h : p.hashes) list.push_back(config::HashRecord{config::HashKind::script, h});
    page_hash_lists_.push_back(std::move(list));
  }
  for (std::size_t i = 0; i < table_.pages.size(); ++i) {
    pages_.push_back(config::PageHashRecord{table_.pages[i].path, page_hash_lists_[i]});
  }
  map_.displacements = table_.displacements;
  map_.entries = entries_;
  map_.seed = table_.seed;
  map_.script_hashes = script_hashes_;
  map_.page_hashes.displacements = table_.page_displacements;
  map_.page_hashes.entries = pages_;
}

}  // namespace zentrova::assetgen
