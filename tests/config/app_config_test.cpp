/*
 * Tests the configuration side of the application: the content security policy texts built from
 * build settings, the context built from the embedded asset table (window, plugins, updater,
 * package data and icon), the updater key checks, the version and URL parsers, and how the
 * configured asset scope resolves against a videos folder. Each test builds its values fresh
 * through `build_context`, `build_settings` or the policy functions, so no state is shared between
 * tests. The updater key tests depend on `TempHome` to control the process environment before
 * `build_settings` reads it.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "config/app_config.h"
#include "core/fs.h"
#include "host/asset_scope.h"
#include "support/temp_home.h"

namespace zentrova::config {
namespace {

// Host names that appear verbatim in the expected policy and updater texts below. The tests pass
// them explicitly where they compare against these literals, and use `build_settings()` where they
// compare against the real build.
const BuildSettings kHosts{"dl.example.test", "api.example.test", "rtc.example.test", ""};

TEST(Policies, ProductionPolicyText) {
  // The comparison is on the full text, so the order of directives, the order of sources inside
  // each one and the single spaces between them are all part of what is checked. The download host
  // shows up as https, the api host as wss, and the rtc host as a wildcard subdomain under both
  // wss and https.
  EXPECT_EQ(production_policy(kHosts).text(),
            "default-src 'self'; "
            "script-src 'self' 'wasm-unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https: asset: http://asset.localhost; "
            "media-src 'self' blob: https: asset: http://asset.localhost; "
            "font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost https://dl.example.test "
            "wss://api.example.test wss://*.rtc.example.test https://*.rtc.example.test");
}

TEST(Policies, DevelopmentPolicyText) {
  // Compared with production, script-src gains 'unsafe-inline' and connect-src adds the localhost
  // development ports. The api host's wss entry does not appear here, while the rtc wildcard
  // entries stay.
  EXPECT_EQ(development_policy(kHosts).text(),
            "default-src 'self'; "
            "script-src 'self' 'wasm-unsafe-eval' 'unsafe-inline'; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https: asset: http://asset.localhost; "
            "media-src 'self' blob: https: asset: http://asset.localhost; "
            "font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost https://dl.example.test "
            "http://localhost:1420 ws://localhost:1420 ws://localhost:1421 ws://localhost:8080 "
            "wss://*.rtc.example.test https://*.rtc.example.test ws://localhost:7880 http://localhost:7880");
}

TEST(Policies, HashesGoToTheirDirectives) {
  const HashRecord hashes[] = {{HashKind::script, "'sha256-A='"}, {HashKind::style, "'sha256-B='"},
                               {HashKind::script, "'sha256-C='"}};
  // Each hash goes to the directive named by its kind and is appended after that directive's
  // existing sources, keeping input order: A and C under script-src, B under style-src.
  const ContentSecurityPolicy p = production_policy(kHosts).with_hashes(hashes);
  EXPECT_EQ(p.find("script-src")->sources,
            (std::vector<std::string>{"'self'", "'wasm-unsafe-eval'", "'sha256-A='", "'sha256-C='"}));
  EXPECT_EQ(p.find("style-src")->sources, (std::vector<std::string>{"'self'", "'unsafe-inline'", "'sha256-B='"}));
  // Adding hashes adds no directive, so the count stays at the seven directives of the base
  // policy. An empty hash list leaves the text unchanged.
  EXPECT_EQ(p.directives.size(), 7u);
  EXPECT_EQ(production_policy(kHosts).with_hashes({}).text(), production_policy(kHosts).text());
}

TEST(BuildContext, IdentityWindowAndScope) {
  const AppContext ctx = build_context(embedded_asset_map());
  const AppConfig& c = ctx.config;
  EXPECT_EQ(c.product_name, "Zentrova");
  EXPECT_EQ(c.version, "0.8.0");
  EXPECT_EQ(c.identifier, "com.quillbrook.zentrova");
  EXPECT_EQ(c.identifier, kIdentifier);
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(c.window("other"), nullptr);

  const Json j = w->to_json();
  // The window's JSON carries 63 members. The loop below only spot-checks a subset of them.
  EXPECT_EQ(j.size(), 63u);
  // The null values show that unset optional members are written as JSON null instead of being
  // left out.
  const Json set = {{"label", "main"},         {"url", "index.html"}, {"title", "Zentrova"},
                    {"width", 1280.0},         {"height", 800.0},     {"minWidth", 1100.0},
                    {"minHeight", 700.0},      {"decorations", false}, {"dragDropEnabled", false},
                    {"resizable", true},       {"visible", true},     {"center", false},
                    {"fullscreen", false},     {"maxWidth", nullptr}, {"x", nullptr},
                    {"allowLinkPreview", true}, {"titleBarStyle", "visible"}};
  // The key is streamed into the failure message so a mismatch names the member that differs.
  for (const auto& [key, value] : set.items()) EXPECT_EQ(j.at(key), value) << key;

  EXPECT_EQ(c.asset_scope, std::vector<std::string>{"$VIDEO/Zentrova/**"});
  EXPECT_EQ(c.dev_url.scheme, "http");
  EXPECT_EQ(c.dev_url.host, "localhost");
  EXPECT_EQ(c.dev_url.port, 1420);
  EXPECT_EQ(c.dev_url.path, "/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.external_bin, std::vector<std::string>{"binaries/ffmpeg"});
  ASSERT_TRUE(c.csp && c.dev_csp);
  // Both policies come from `build_settings()`, the real build hosts, and not from `kHosts`,
  // because this test calls `build_context` without hosts.
  EXPECT_EQ(c.csp->text(), production_policy(build_settings()).text());
  EXPECT_EQ(c.dev_csp->text(), development_policy(build_settings()).text());
}

TEST(BuildContext, PluginConfiguration) {
  const AppContext ctx = build_context(embedded_asset_map(), kHosts);
  const Json& p = ctx.config.plugins;
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  // The test expects exactly these three plugin keys in this iteration order.
  EXPECT_EQ(keys, (std::vector<std::string>{"deep-link", "updater", "window"}));
  EXPECT_EQ(p["deep-link"], Json::parse(R"({"desktop":{"schemes":["zentrova"]}})"));
  EXPECT_EQ(ctx.config.deep_link_schemes(), std::vector<std::string>{"zentrova"});
  EXPECT_EQ(p["window"], Json::parse(R"({"all":false,"close":true,"hide":true,"maximize":true,"minimize":true,
      "resize":true,"show":true,"startDragging":true,"unmaximize":true,"unminimize":true})"));
  EXPECT_EQ(p["updater"]["endpoints"], Json::array({"https://dl.example.test/desktop/latest.json"}));
  EXPECT_EQ(p["updater"]["windows"]["installMode"], "passive");
  const auto u = ctx.config.updater();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->endpoints, std::vector<std::string>{"https://dl.example.test/desktop/latest.json"});
  EXPECT_EQ(u->windows_install_mode, "passive");
}

TEST(BuildContext, UpdaterKeyIsTheBuildSettingAndWellFormed) {
  zentrova::testing::TempHome home;
  // Clearing the variable first means the key checked here is the one built in, not one taken from
  // the environment.
  home.set_env("ZENTROVA_UPDATER_PUBKEY", std::nullopt);
  const BuildSettings s = build_settings();
  EXPECT_EQ(s.updater_pubkey.size(), 152u);
  EXPECT_TRUE(is_minisign_pubkey(s.updater_pubkey));
  const AppContext ctx = build_context(embedded_asset_map());
  EXPECT_EQ(ctx.config.updater()->pubkey, s.updater_pubkey);
  // The decoded key text: a comment line naming the key id, then the key.
  std::string decoded(120, '\0');
  // 152 base64 characters decode to at most 152 / 4 * 3 = 114 bytes, so the 120-byte buffer holds
  // the output. A non-positive return means the text was not valid base64.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(s.updater_pubkey.data()), 152);
  ASSERT_GT(n, 0);
  EXPECT_EQ(decoded.rfind("untrusted comment: minisign public key ", 0), 0u);
  EXPECT_EQ(s.download_host.empty(), false);
}

TEST(BuildContext, NoEnvironmentReplacesTheUpdaterKey) {
  zentrova::testing::TempHome home;
  home.set_env("ZENTROVA_UPDATER_PUBKEY", std::nullopt);
  const std::string built_in = build_settings().updater_pubkey;
  // Another well-formed key (comment and "Ed" + id + 32 bytes) is ignored like any other text.
  const std::string other =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDEyMzQ1Njc4OUFCQ0RFRgpSV1FBQVFJREJBVUdCMlJs"
      "Wm1kb2FXcHJiRzF1YjNCeGNuTjBkWFozZUhsNmUzeDlmbitBZ1lLRAo=";
  ASSERT_TRUE(is_minisign_pubkey(other));
  // Each value is tried in turn: a well-formed key, plain text, a truncated prefix and an empty
  // string. Both `build_settings` and `build_context` must keep the built-in key every time.
  for (const std::string& value : {other, std::string("not a key"), std::string("dW50cnVzdGVk"), std::string()}) {
    home.set_env("ZENTROVA_UPDATER_PUBKEY", value);
    EXPECT_EQ(build_settings().updater_pubkey, built_in) << value;
    EXPECT_EQ(build_context(embedded_asset_map()).config.updater()->pubkey, built_in) << value;
  }
}

TEST(MinisignKey, RejectsMalformedTexts) {
  const std::string good = build_settings().updater_pubkey;
  std::string flipped = good;
  flipped[10] = '*';
  // The texts refused are the empty string, one character short, one character too many, a
  // non-base64 character at position 10, and text of the right length and alphabet whose content
  // is not a key.
  const std::vector<std::string> bad = {"", good.substr(0, 151), good + "=", flipped, std::string(152, 'A')};
  for (const auto& b : bad) EXPECT_FALSE(is_minisign_pubkey(b)) << b;
}

TEST(BuildContext, PackageInfoAndWindowIcon) {
  const AppContext ctx = build_context(embedded_asset_map());
  EXPECT_EQ(ctx.package.name, "Zentrova");
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 8u);
  EXPECT_EQ(ctx.package.version.patch, 0u);
  EXPECT_EQ(ctx.package.version.text(), "0.8.0");
  EXPECT_EQ(ctx.package.authors, "quillbrook");
  EXPECT_EQ(ctx.package.package_name, "zentrova");
  EXPECT_NE(ctx.package.description.find("desktop application"), std::string::npos);
  ASSERT_TRUE(ctx.window_icon_png.has_value());
  EXPECT_EQ(*ctx.window_icon_png, read_file(zentrova::testing::source_dir() / "web" / "icon.png").value());
  ASSERT_NE(ctx.assets, nullptr);

  // An empty asset map still yields a usable context: the configuration keeps its identifier and
  // only the icon is absent.
  const AppContext bare = build_context(AssetMap{});
  EXPECT_FALSE(bare.window_icon_png.has_value());  // no icon is no error
  EXPECT_EQ(bare.config.identifier, kIdentifier);
}

TEST(SemVerParse, Cases) {
  EXPECT_EQ(parse_semver("0.8.0")->text(), "0.8.0");
  EXPECT_EQ(parse_semver("10.20.30")->minor, 20u);
  // The refused inputs are: too few or too many parts, a leading zero, non-digits, a trailing
  // hyphen, an empty part, and a 20-digit part, which is larger than the 18446744073709551615 an
  // unsigned 64-bit value can hold.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "a.b.c", "1.2.3-", "1..3", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
}

TEST(UrlParse, Cases) {
  auto u = parse_url("https://dl.example.test/desktop/latest.json");
  ASSERT_TRUE(u.ok());
  // The https scheme implies port 443 when none is given. A URL with no path gets "/".
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->path, "/desktop/latest.json");
  EXPECT_EQ(parse_url("http://h:8080")->path, "/");
  // The refused inputs are: no scheme, an empty scheme, an empty host, port 99999 (above 65535),
  // and a non-numeric port.
  for (const char* bad : {"", "localhost:1420", "://x", "http://", "http://h:99999/", "http://h:x/"})
    EXPECT_FALSE(parse_url(bad).ok()) << bad;
}

TEST(AssetScopeConfig, CoversTheClipsRootAndNothingElseOfVideos) {
  zentrova::testing::TempDir dir;
  // The sibling "VidXeos/Zentrova" made below would match if the '*' in this folder name were read
  // as a glob. Refusing b.mp4 shows the folder path is escaped before it becomes a pattern.
  const auto videos = dir.path() / "Vid*eos";  // glob characters in a folder name stay literal
  const auto clips = videos / "Zentrova";
  ASSERT_TRUE(ensure_dir(clips / "nested" / "deeper").ok());
  ASSERT_TRUE(write_file(clips / "Zentrova_2024.mp4", "x").ok());
  ASSERT_TRUE(write_file(clips / "nested" / "deeper" / "a.jpg", "x").ok());
  ASSERT_TRUE(write_file(videos / "private.mp4", "x").ok());
  ASSERT_TRUE(ensure_dir(dir.path() / "VidXeos" / "Zentrova").ok());
  ASSERT_TRUE(write_file(dir.path() / "VidXeos" / "Zentrova" / "b.mp4", "x").ok());

  const AppContext ctx = build_context(AssetMap{});
  const auto patterns = resolve_asset_scope(ctx.config, videos);
  ASSERT_EQ(patterns.size(), 1u);
  host::AssetScope scope;
  // The videos path is given with a trailing slash here, and the single pattern must still cover
  // only the clips folder beneath it.
  install_asset_scope(scope, ctx.config, videos.string() + "/");
  EXPECT_TRUE(scope.is_allowed(clips / "Zentrova_2024.mp4"));
  EXPECT_TRUE(scope.is_allowed(clips / "nested" / "deeper" / "a.jpg"));
  EXPECT_FALSE(scope.is_allowed(videos / "private.mp4"));
  // ".." climbs out of the clips folder to a file outside the pattern, so the path is judged after
  // resolving and is refused.
  EXPECT_FALSE(scope.is_allowed(clips / ".." / "private.mp4"));
  EXPECT_FALSE(scope.is_allowed(dir.path() / "VidXeos" / "Zentrova" / "b.mp4"));
  // A path inside the scope that names no existing file is refused as well.
  EXPECT_FALSE(scope.is_allowed(clips / "missing.mp4"));
}

TEST(AssetScopeConfig, UnknownVariableIsLeftOut) {
  AppConfig c;
  c.asset_scope = {"$APPDATA/x/**", "/abs/**", "$VIDEO/Zentrova/**"};
  // The unknown variable `$APPDATA` drops its pattern entirely. Absolute patterns pass through
  // unchanged, and `$VIDEO` is replaced by the given folder.
  EXPECT_EQ(resolve_asset_scope(c, "/home/u/Videos"),
            (std::vector<std::string>{"/abs/**", "/home/u/Videos/Zentrova/**"}));
}

}  // namespace
}  // namespace zentrova::config
