/*
 * Tests the embedded asset table and the generator library behind it. The checks cover: the
 * generated table holds every file of the web folder with its bytes; script hashes and per-page
 * inline-script hashes are listed; the perfect-hash lookup refuses every non-key, including ones
 * that land on an occupied slot; layouts place every key in its own slot; and entries decode in
 * pieces, while a damaged entry reads as absent. Tables built in memory go through `build_or_die`
 * and are held by `OwnedAssetMap`, whose `map()` view the readers use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "assetgen/table_builder.h"
#include "config/asset_map.h"
#include "core/fs.h"
#include "support/temp_home.h"
#include "test_tables.h"

namespace zentrova::config {
namespace {

using assetgen::OwnedAssetMap;
using assetgen::SourceFile;
using testing::build_or_die;
using testing::mixed_bytes;

std::vector<SourceFile> web_files() {
  // On failure it records a test failure and returns an empty list, so the callers' size and
  // emptiness assertions then fail as well.
  auto files = assetgen::collect_files(zentrova::testing::source_dir() / "web");
  EXPECT_TRUE(files.ok());
  return files.ok() ? files.value() : std::vector<SourceFile>{};
}

TEST(EmbeddedTable, HoldsEveryFileOfWebWithItsBytes) {
  const AssetMap map = embedded_asset_map();
  const EmbeddedAssets assets(map);
  const auto files = web_files();
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(map.entries.size(), files.size());
  for (const auto& f : files) {
    // The stored path is compared as well, so the lookup returns the record whose key is exactly
    // the requested path.
    const AssetRecord* rec = phf_lookup(map.assets(), map.seed, f.path);
    ASSERT_NE(rec, nullptr) << f.path;
    EXPECT_EQ(rec->path, f.path);
    auto body = assets.asset_provider_get(f.path);
    ASSERT_TRUE(body.has_value()) << f.path;
    EXPECT_EQ(*body, f.bytes) << f.path;
  }
}

TEST(EmbeddedTable, ListsOneScriptHashPerScriptAndTheIndexPage) {
  const AssetMap map = embedded_asset_map();
  std::set<std::string> expected;
  for (const auto& f : web_files())
    if (assetgen::is_script_path(f.path)) expected.insert(assetgen::sha256_source(f.bytes));
  ASSERT_FALSE(expected.empty());
  std::set<std::string> listed;
  for (const auto& h : map.script_hashes) {
    EXPECT_EQ(h.kind, HashKind::script);
    // 53 characters: the 8-character "'sha256-" prefix, 44 base64 characters for a 32-byte digest,
    // and the closing quote.
    EXPECT_EQ(h.text.size(), 53u);
    listed.insert(std::string(h.text));
  }
  // Compared as sets, so the order of listing does not matter and a duplicate hash would be
  // absorbed.
  EXPECT_EQ(listed, expected);
  const PageHashRecord* page = phf_lookup(map.page_hashes, map.seed, "/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->hashes.empty());  // the page has no inline script
}

TEST(EmbeddedTable, IterGivesEveryStoredRecordInTableOrder) {
  const AssetMap map = embedded_asset_map();
  const auto records = EmbeddedAssets(map).asset_provider_iter();
  ASSERT_EQ(records.size(), map.entries.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].path, map.entries[i].path);
    // The pointers must be equal, so iteration hands back views of the stored bytes, in table
    // order, rather than copies.
    EXPECT_EQ(records[i].data.data(), map.entries[i].data.data());
  }
}

TEST(Sha256Source, MatchesKnownDigest) {
  // The standard SHA-256 digests of the empty string and "abc", base64-encoded inside the quoted
  // 'sha256-…' source form.
  EXPECT_EQ(assetgen::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(assetgen::sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(Lookup, MissesAndNearMissesAreAbsent) {
  const AssetMap map = embedded_asset_map();
  using namespace std::literals;
  for (std::string_view key : {""sv, "/"sv, "/missing.js"sv, "/index.htm"sv, "/INDEX.HTML"sv, "index.html"sv,
                               "/index.html/"sv, "/index.html\0x"sv, "/index.html\0"sv}) {
    EXPECT_EQ(phf_lookup(map.assets(), map.seed, key), nullptr) << key;
  }
  // A default table has no slots, and lookup gives null instead of a record.
  EXPECT_EQ(phf_lookup(PhfTable<AssetRecord>{}, map.seed, "/index.html"), nullptr);
}

TEST(Lookup, PathThatLandsOnAnotherEntryIsAbsent) {
  // Every slot holds an entry, so any path that is not a key lands on another entry's slot.
  const AssetMap map = embedded_asset_map();
  int checked = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string key = "/assets/chunk-" + std::to_string(i) + ".js";
    const std::size_t slot = phf_slot(map.assets(), map.seed, key);
    ASSERT_LT(slot, map.entries.size());
    // The slot is always in range and held by a different key, so a lookup that trusted the slot
    // alone would return the wrong record; null here shows the stored path is compared.
    ASSERT_NE(map.entries[slot].path, key);
    EXPECT_EQ(phf_lookup(map.assets(), map.seed, key), nullptr) << key;
    ++checked;
  }
  EXPECT_EQ(checked, 200);
}

TEST(Layout, PlacesEveryKeyInItsOwnSlot) {
  for (std::size_t n : {1u, 2u, 5u, 6u, 313u, 2000u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/stickers/" + std::to_string(i * 7919) + ".png");
    std::optional<assetgen::PhfLayout> layout;
    // Seeds 1 through 19 are tried until one gives a layout. Each size must succeed within that
    // range.
    for (std::uint64_t seed = 1; seed < 20 && !layout; ++seed) layout = assetgen::layout_phf(keys, seed);
    ASSERT_TRUE(layout.has_value()) << n;
    ASSERT_EQ(layout->slot_keys.size(), n);
    // Keys are grouped in buckets of up to five, one displacement each, so the count is the
    // rounded-up n / 5: n = 6 gives 2, n = 313 gives 63.
    EXPECT_EQ(layout->displacements.size(), (n + 4) / 5);
    std::set<std::size_t> used(layout->slot_keys.begin(), layout->slot_keys.end());
    // As many distinct slots as keys means no two keys share a slot.
    EXPECT_EQ(used.size(), n);
  }
}

TEST(BuiltTable, FindsEveryFileOfAManyFileTable) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 400; ++i) files.push_back({"/stickers/apple-emoji/1f" + std::to_string(300 + i) + ".png",
                                                 mixed_bytes(64 + i, static_cast<std::uint32_t>(i))});
  files.push_back({"/index.html", "<!doctype html><div id=root></div>"});
  OwnedAssetMap owned(build_or_die(files, 1));
  const EmbeddedAssets assets(owned.map());
  for (const auto& f : files) {
    auto body = assets.asset_provider_get(f.path);
    ASSERT_TRUE(body.has_value()) << f.path;
    EXPECT_EQ(*body, f.bytes);
  }
  // "1f299" is just below the generated names 1f300 to 1f699, so it is absent.
  EXPECT_FALSE(assets.asset_provider_get("/stickers/apple-emoji/1f299.png").has_value());
}

// A table with a large entry: decoding goes through many 4096-byte pieces in and out.
TEST(BuiltTable, LargeEntryDecodesPiecewiseToItsSourceBytes) {
  const std::string big = mixed_bytes(6 * 1024 * 1024 + 123, 7);
  const std::vector<SourceFile> files = {
      {"/assets/ort-wasm-simd-threaded.asyncify-Ab12_cD3.wasm", big},
      {"/index.html", "<html><body><div id=\"root\"></div></body></html>"},
      {"/empty.txt", ""},
  };
  OwnedAssetMap owned(build_or_die(files));
  const EmbeddedAssets assets(owned.map());
  const AssetRecord* rec = phf_lookup(owned.map().assets(), owned.map().seed, files[0].path);
  ASSERT_NE(rec, nullptr);
  // The stored data must exceed four decode pieces, so the piecewise path is really used.
  EXPECT_GT(rec->data.size(), 4 * kDecodePieceBytes);
  auto body = assets.asset_provider_get(files[0].path);
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(body->size(), big.size());
  // Comparing with EXPECT_TRUE keeps a failure from printing both multi-megabyte strings.
  EXPECT_TRUE(*body == big);
  auto empty = assets.asset_provider_get("/empty.txt");
  ASSERT_TRUE(empty.has_value());
  // An empty file is present and decodes to an empty body, not to "absent".
  EXPECT_TRUE(empty->empty());
}

TEST(BuiltTable, DamagedEntryIsAbsent) {
  const std::string page = "<html>" + mixed_bytes(50000, 3) + "</html>";
  const std::vector<SourceFile> files = {{"/index.html", page}, {"/main.js", "export const x = 1;\n"}};
  OwnedAssetMap owned(build_or_die(files));
  const AssetMap good = owned.map();
  ASSERT_TRUE(EmbeddedAssets(good).asset_provider_get("/index.html").has_value());

  const AssetRecord* rec = phf_lookup(good.assets(), good.seed, "/index.html");
  ASSERT_NE(rec, nullptr);
  // The slot index is taken from the record's position in `entries`, so the copies below can
  // replace exactly that entry.
  const std::size_t slot = static_cast<std::size_t>(rec - good.entries.data());
  const std::string stored(reinterpret_cast<const char*>(rec->data.data()), rec->data.size());

  struct Damage {
    const char* name;
    std::string bytes;
  };
  std::string flipped = stored;
  for (std::size_t i = 2; i < flipped.size(); i += 97) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
  const std::vector<Damage> damages = {
      {"bytes flipped", flipped},
      {"cut in half", stored.substr(0, stored.size() / 2)},
      {"last byte missing", stored.substr(0, stored.size() - 1)},
      {"empty", ""},
      {"not brotli", std::string(300, '\xff')},
  };
  for (const auto& d : damages) {
    std::vector<AssetRecord> entries(good.entries.begin(), good.entries.end());
    // `entries` is declared inside the loop body before `assets`, so the replaced bytes outlive
    // the reader built over them.
    entries[slot].data = {reinterpret_cast<const unsigned char*>(d.bytes.data()), d.bytes.size()};
    AssetMap bad = good;
    bad.entries = entries;
    const EmbeddedAssets assets(bad);
    EXPECT_FALSE(assets.asset_provider_get("/index.html").has_value()) << d.name;
    // Only the damaged entry becomes absent. The other entry of the same table still decodes.
    EXPECT_EQ(assets.asset_provider_get("/main.js"), std::optional<std::string>("export const x = 1;\n")) << d.name;
  }
}

TEST(BuiltTable, PageHashesListInlineScriptsOfEachPage) {
  const std::vector<SourceFile> files = {
      {"/index.html", "<html><script type=\"module\" src=\"/a.js\"></script></html>"},
      {"/help/index.html", "<html><script>console.log(1)</script><SCRIPT type=module>go()</SCRIPT></html>"},
      {"/a.js", "export {};"},
      {"/worker.mjs", "self.onmessage = () => {};"},
  };
  OwnedAssetMap owned(build_or_die(files));
  const EmbeddedAssets assets(owned.map());
  const auto scripts = {assetgen::sha256_source("export {};"), assetgen::sha256_source("self.onmessage = () => {};")};

  auto texts = [](const std::vector<HashRecord>& hs) {
    std::set<std::string> out;
    for (const auto& h : hs) out.insert(std::string(h.text));
    return out;
  };
  std::set<std::string> index_expected(scripts.begin(), scripts.end());
  // The index page has no inline script (its script has a src), so it lists just the hashes of the
  // two script files.
  EXPECT_EQ(texts(assets.asset_provider_csp_hashes("/index.html")), index_expected);
  std::set<std::string> help_expected = index_expected;
  help_expected.insert(assetgen::sha256_source("console.log(1)"));
  help_expected.insert(assetgen::sha256_source("go()"));
  // Each page lists every script file's hash plus its own inline scripts, found regardless of the
  // case of the tag name.
  EXPECT_EQ(texts(assets.asset_provider_csp_hashes("/help/index.html")), help_expected);
}

TEST(InlineScripts, FindsScriptsWithoutSource) {
  struct Case {
    const char* html;
    std::vector<std::string> scripts;
  };
  // A src attribute excludes the script even when it has a body; data-src does not count as src;
  // "scripts" is not a script tag; and an unterminated or empty script contributes nothing.
  const std::vector<Case> cases = {
      {"", {}},
      {"<script src=\"/main.js\"></script>", {}},
      {"<script type=module src='/x.js'>ignored</script>", {}},
      {"<script>a()</script>", {"a()"}},
      {"<script type=\"module\">b()</script><script>c()</script>", {"b()", "c()"}},
      {"<Script data-src=\"x\">d()</sCRIPT>", {"d()"}},
      {"<scripts>e()</scripts>", {}},
      {"<script>unterminated", {}},
      {"<script></script>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(assetgen::inline_scripts(c.html), c.scripts) << c.html;
}

TEST(BuildTable, RefusesPathsWithoutLeadingSlashAndDuplicates) {
  // Paths without a leading slash and duplicate paths are refused.
  EXPECT_FALSE(assetgen::build_table({{"index.html", "x"}}, 1).ok());
  EXPECT_FALSE(assetgen::build_table({{"/a", "x"}, {"/a", "y"}}, 1).ok());
  auto empty = assetgen::build_table({}, 1);
  ASSERT_TRUE(empty.ok());
  // An empty file list builds a valid table in which every lookup misses.
  OwnedAssetMap owned(std::move(empty).value());
  EXPECT_FALSE(EmbeddedAssets(owned.map()).asset_provider_get("/index.html").has_value());
}

}  // namespace
}  // namespace zentrova::config
