/*
 * Tests serve_page, which answers a request path from an asset provider. It decodes escapes and
 * normalizes the path, then looks up the key with fallbacks that end at the index page, and picks
 * a MIME type from the extension. When a policy is given, only HTML responses get a
 * Content-Security-Policy header carrying the script hashes. The PageRequest fixture builds an
 * in-memory table from eight source files and the production policy. RecordingAssets wraps a
 * provider and logs each key that is looked up, which fixes the order of the fallbacks. Separate
 * tests cover percent_decode_lossy, normalize_table_key and mime_type_for.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "assetgen/table_builder.h"
#include "config/app_config.h"
#include "config/page_request.h"
#include "core/fs.h"
#include "support/temp_home.h"
#include "test_tables.h"

namespace zentrova::config {
namespace {

using assetgen::OwnedAssetMap;
using assetgen::SourceFile;

// A provider that records every key it is asked for.
class RecordingAssets final : public AssetProvider {
 public:
  // Holds a reference, so the wrapped provider must outlive this object; each method forwards to
  // it, and only asset_provider_get also records.
  explicit RecordingAssets(const AssetProvider& inner) : inner_(inner) {}
  void setup(const host::App& app) const override { inner_.setup(app); }
  std::optional<std::string> asset_provider_get(std::string_view path) const override {
    // The key is logged before forwarding, so it is recorded whether or not the inner provider has
    // it.
    asked.emplace_back(path);
    return inner_.asset_provider_get(path);
  }
  std::vector<AssetRecord> asset_provider_iter() const override { return inner_.asset_provider_iter(); }
  std::vector<HashRecord> asset_provider_csp_hashes(std::string_view p) const override {
    return inner_.asset_provider_csp_hashes(p);
  }
  // Mutable because the provider interface is const; keys are kept in request order, duplicates
  // included.
  mutable std::vector<std::string> asked;

 private:
  const AssetProvider& inner_;
};

const std::string kPage = "<!doctype html><title>Zentrova</title><div id=\"root\"></div>";

class PageRequest : public ::testing::Test {
 protected:
  PageRequest()
      : owned_(testing::build_or_die({
            {"/index.html", kPage},
            {"/main.js", "import './chunk.js';"},
            {"/assets/chunk-Xy_12-ab.js", "export const chunk = 1;"},
            {"/assets/loader.mjs", "export default 2;"},
            {"/icons/steam.webp", "RIFF....WEBP"},
            {"/docs/index.html", "<p>docs</p>"},
            {"/about.html", "<p>about</p>"},
            {"/caf\xC3\xA9.txt", "accent"},
        })),
        assets_(owned_.map()),
        policy_(production_policy(build_settings())) {}

  PageResponse get(std::string_view path) const { return serve_page(assets_, policy_, path); }

  // Declared before assets_, so it is constructed first; assets_ is built from owned_.map() in the
  // initializer list.
  OwnedAssetMap owned_;
  EmbeddedAssets assets_;
  std::optional<ContentSecurityPolicy> policy_;
};

TEST_F(PageRequest, AnswersEachAddressWithItsFile) {
  struct Case {
    std::string path;
    std::string body;
    std::string mime;
  };
  // Each request must reach the given file: "" and "/" reach the index page, unknown screen
  // addresses fall back to it, extensionless names try ".html" and then "/index.html", and escapes
  // are decoded before lookup.
  const std::vector<Case> cases = {
      {"/", kPage, "text/html"},
      {"", kPage, "text/html"},
      {"/index.html", kPage, "text/html"},
      {"/settings", kPage, "text/html"},                     // a screen address of the router
      {"/chats/42/thread", kPage, "text/html"},              // deeper screen address
      {"/main.js", "import './chunk.js';", "text/javascript"},
      {"/main.js/", "import './chunk.js';", "text/javascript"},  // one trailing "/"
      {"/icons/steam%2ewebp", "RIFF....WEBP", "image/webp"},     // escaped dot
      {"/icons/steam%2Ewebp", "RIFF....WEBP", "image/webp"},
      {"/%69cons/steam.webp", "RIFF....WEBP", "image/webp"},
      {"/assets/loader.mjs", "export default 2;", "text/javascript"},
      {"/about", "<p>about</p>", "text/html"},             // ".html" appended
      {"/docs", "<p>docs</p>", "text/html"},               // "/index.html" appended
      {"/docs/", "<p>docs</p>", "text/html"},
      {"/caf%C3%A9.txt", "accent", "text/plain"},
      {"/main.js?v=3", "import './chunk.js';", "text/javascript"},  // a query names no file
      {"/./icons/../main.js", "import './chunk.js';", "text/javascript"},
      {"/../../etc/passwd", kPage, "text/html"},             // never leaves the table
  };
  for (const auto& c : cases) {
    const PageResponse r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.mime_type, c.mime) << c.path;
    // Header lookup ignores case: the lower-case name is checked here and the mixed-case name on
    // the next line.
    ASSERT_NE(r.header("content-type"), nullptr) << c.path;
    EXPECT_EQ(*r.header("Content-Type"), c.mime) << c.path;
  }
}

TEST_F(PageRequest, TriesTheFallbacksInOrder) {
  const RecordingAssets rec(assets_);
  const PageResponse r = serve_page(rec, policy_, "/settings");
  EXPECT_EQ(r.body, kPage);
  // For "/settings" the lookups are the bare key, the key plus ".html", the key plus
  // "/index.html", and finally the index page, stopping at the first hit; "/" goes straight to the
  // index page.
  EXPECT_EQ(rec.asked,
            (std::vector<std::string>{"/settings", "/settings.html", "/settings/index.html", "/index.html"}));

  const RecordingAssets rec2(assets_);
  (void)serve_page(rec2, policy_, "/");
  EXPECT_EQ(rec2.asked, (std::vector<std::string>{"/index.html"}));
}

TEST_F(PageRequest, HtmlPagesCarryThePolicyWithEveryScriptHash) {
  const PageResponse r = get("/");
  const std::string* csp = r.header("Content-Security-Policy");
  ASSERT_NE(csp, nullptr);
  // Used only to compare lengths, because the header lists the hashes in slot order rather than in
  // this order.
  const std::string expected_script_src =
      "script-src 'self' 'wasm-unsafe-eval' " + assetgen::sha256_source("export const chunk = 1;") + " " +
      assetgen::sha256_source("export default 2;") + " " + assetgen::sha256_source("import './chunk.js';") + ";";
  // The hashes follow the table's slot order; check each is in script-src and the rest is intact.
  const std::size_t at = csp->find("script-src ");
  ASSERT_NE(at, std::string::npos);
  const std::string script_src = csp->substr(at, csp->find(';', at) - at);
  for (const char* body : {"export const chunk = 1;", "export default 2;", "import './chunk.js';"}) {
    EXPECT_NE(script_src.find(assetgen::sha256_source(body)), std::string::npos) << body;
  }
  // The +1 covers the trailing ';' in the expected text, which substr left out; equal lengths,
  // with all three hashes present, rule out any extra entries.
  EXPECT_EQ(script_src.size() + 1, expected_script_src.size());
  EXPECT_EQ(script_src.rfind("script-src 'self' 'wasm-unsafe-eval' 'sha256-", 0), 0u);
  EXPECT_EQ(csp->rfind("default-src 'self'; script-src ", 0), 0u);
  EXPECT_NE(csp->find("; style-src 'self' 'unsafe-inline'; img-src "), std::string::npos);
  // Only HTML responses carry the policy; "/about" resolves to about.html, so it carries the
  // policy too.
  for (const char* other : {"/main.js", "/icons/steam.webp", "/caf%C3%A9.txt"}) {
    EXPECT_EQ(get(other).header("Content-Security-Policy"), nullptr) << other;
  }
  EXPECT_NE(get("/about").header("Content-Security-Policy"), nullptr);
}

TEST_F(PageRequest, NoPolicyConfiguredMeansNoPolicyHeader) {
  const PageResponse r = serve_page(assets_, std::nullopt, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Security-Policy"), nullptr);
}

// With no index page there is nothing to fall back to, so an unknown address gets 404 while an
// existing file still gets 200.
TEST(PageRequestFailure, FailsWhenEvenTheIndexPageIsAbsent) {
  OwnedAssetMap owned(testing::build_or_die({{"/main.js", "x"}}));
  const PageResponse r = serve_page(EmbeddedAssets(owned.map()), std::nullopt, "/settings");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(serve_page(EmbeddedAssets(owned.map()), std::nullopt, "/main.js").status, 200);
}

TEST(PageRequestEmbedded, ServesTheEmbeddedPageUnderTheProductionPolicy) {
  const AppContext ctx = build_context(embedded_asset_map());
  const auto source = read_file(zentrova::testing::source_dir() / "web" / "index.html");
  ASSERT_TRUE(source.ok());
  for (const char* path : {"/", "/settings", "/index.html/", "/index%2Ehtml"}) {
    const PageResponse r = serve_page(ctx, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, source.value()) << path;
    EXPECT_NE(r.body.find("id=\"root\""), std::string::npos);
    const std::string* csp = r.header("Content-Security-Policy");
    ASSERT_NE(csp, nullptr) << path;
    // The header must equal the configured policy combined with the index page's hash list, and
    // every embedded script hash must appear in it.
    EXPECT_EQ(*csp, ctx.config.csp->with_hashes(ctx.assets->asset_provider_csp_hashes("/index.html")).text());
    for (const auto& h : embedded_asset_map().script_hashes) {
      EXPECT_NE(csp->find(std::string(h.text)), std::string::npos) << h.text;
    }
  }
  const PageResponse js = serve_page(ctx, "/main%2Ejs");
  EXPECT_EQ(js.mime_type, "text/javascript");
  EXPECT_NE(js.body.find("__ZENTROVA__"), std::string::npos);
  EXPECT_EQ(js.header("Content-Security-Policy"), nullptr);
}

TEST(PercentDecode, DecodesEscapesAndReplacesInvalidUtf8) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // Valid escapes decode to bytes. An invalid UTF-8 result becomes the replacement character: once
  // for a truncated sequence, and once per byte for overlong and surrogate forms. Malformed
  // escapes such as "%", "%2" and "%zz" stay as literal text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/a%2Eb", "/a.b"},
      {"%2f", "/"},
      {"%C3%A9", "\xC3\xA9"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%F0%9F%94%A5", "\xF0\x9F\x94\xA5"},
      {"%FF", r},
      {"%C3", r},
      {"%C3x", r + "x"},
      {"%E2%82", r},
      {"%ED%A0%80", r + r + r},  // an encoded surrogate is invalid
      {"%C0%AF", r + r},         // overlong
      {"%", "%"},
      {"%2", "%2"},
      {"%zz", "%zz"},
      {"100%", "100%"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

TEST(NormalizeKey, JoinsSegmentsAfterOneSlash) {
  // Keys always start with a single '/'. Empty and "." segments are dropped, ".." removes the
  // previous segment and stops at the root, a trailing '/' is removed, and "" becomes "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "/index.html"}, {"/index.html", "/index.html"}, {"a//b", "/a/b"},   {"./a/./b", "/a/b"},
      {"a/../b", "/b"},             {"../../b", "/b"},              {"", "/"},          {"a/b/", "/a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_table_key(in), out) << in;
}

TEST(MimeType, ByExtension) {
  // The extension match ignores case (".JS"), and a dot in a folder name is not an extension, so
  // "/dir.v2/file" gets the octet-stream default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},         {"/a/b.JS", "text/javascript"},  {"/x.wasm", "application/wasm"},
      {"/f.woff2", "font/woff2"},           {"/h.mp4", "video/mp4"},         {"/i.svg", "image/svg+xml"},
      {"/noext", "application/octet-stream"}, {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mime_type_for(in), out) << in;
}

}  // namespace
}  // namespace zentrova::config
