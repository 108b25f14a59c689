/*
 * Assembles the application's configuration from compile-time values: identity, the main window,
 * production and development content security policies, the asset scope, the development server
 * URL, and plugin entries for deep links, the updater and window operations. Host names and the
 * updater key come from preprocessor macros with fallbacks, and build_context combines them
 * through the unnamed-namespace helpers. Small parsers for URLs and three-part versions, a
 * key-format check and JSON writers support that assembly and let the result be read back. At run
 * time, resolve_asset_scope expands the $VIDEO variable against the videos folder and
 * install_asset_scope feeds the result into a host::AssetScope.
 */
#include "config/app_config.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "core/log.h"
#include "host/asset_scope.h"

#ifndef ZENTROVA_DOWNLOAD_HOST
// Each fallback applies only when the build defines no value of its own.
#define ZENTROVA_DOWNLOAD_HOST "download.zentrova.app"
#endif
#ifndef ZENTROVA_API_HOST
#define ZENTROVA_API_HOST "api.zentrova.app"
#endif
#ifndef ZENTROVA_LIVEKIT_DOMAIN
#define ZENTROVA_LIVEKIT_DOMAIN "livekit.cloud"
#endif
#ifndef ZENTROVA_UPDATER_PUBKEY
#define ZENTROVA_UPDATER_PUBKEY ""
#endif

namespace zentrova::config {

namespace {

// Parsed by build_context into dev_url; if parsing failed, dev_url would stay unset.
constexpr std::string_view kDevServerUrl = "http://localhost:1420/";

// Decodes standard base64 with OpenSSL. Text that is empty, or whose length is not a multiple of
// 4, is refused; the buffer starts at 3 bytes per 4 characters.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock keeps the padding's zero bytes.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
  // With "==" both checks fire, so a final 4-character block yields 1 byte; with a single "=" it
  // yields 2.
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// Accepts only A-Z, a-z, 0-9, '+' and '/', with '=' allowed only in the last two positions. Empty
// text passes.
bool is_base64_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool pad = c == '=' && i + 2 >= text.size();
    if (!alnum && c != '+' && c != '/' && !pad) return false;
  }
  return true;
}

// Fields not set here keep WindowConfig's defaults.
WindowConfig main_window() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1280;
  w.height = 800;
  w.min_width = 1100;
  w.min_height = 700;
  w.decorations = false;      // the page draws its own title bar
  w.drag_drop_enabled = false;  // drops reach the page's own handlers
  return w;
}

// Produces {"desktop":{"schemes":[scheme]}}, the shape that deep_link_schemes reads back.
Json deep_link_entry() { return Json{{"desktop", Json{{"schemes", Json::array({std::string(kDeepLinkScheme)})}}}}; }

// Sets "all" to false and each of the nine listed operations to true.
Json window_entry() {
  Json w = Json::object();
  w["all"] = false;
  for (const char* k : {"close", "hide", "maximize", "minimize", "resize", "show", "startDragging", "unmaximize",
                        "unminimize"}) {
    w[k] = true;
  }
  return w;
}

// Shared by both policies. Development adds inline scripts and the local development server
// sources, while production adds the API host's wss origin. Both add wildcard wss and https
// origins under livekit_domain.
ContentSecurityPolicy common_policy(const BuildSettings& s, bool development) {
  const std::string asset_http = "http://asset.localhost";
  ContentSecurityPolicy p;
  p.directives.push_back({"default-src", {"'self'"}});
  std::vector<std::string> script = {"'self'", "'wasm-unsafe-eval'"};
  if (development) script.push_back("'unsafe-inline'");
  p.directives.push_back({"script-src", script});
  p.directives.push_back({"style-src", {"'self'", "'unsafe-inline'"}});
  p.directives.push_back({"img-src", {"'self'", "data:", "blob:", "https:", "asset:", asset_http}});
  p.directives.push_back({"media-src", {"'self'", "blob:", "https:", "asset:", asset_http}});
  p.directives.push_back({"font-src", {"'self'", "data:"}});
  std::vector<std::string> connect = {"'self'", "ipc:", "http://ipc.localhost", "asset:", asset_http,
                                      "https://" + s.download_host};
  const std::string livekit_wss = "wss://*." + s.livekit_domain;
  const std::string livekit_https = "https://*." + s.livekit_domain;
  if (development) {
    for (const char* src : {"http://localhost:1420", "ws://localhost:1420", "ws://localhost:1421", "ws://localhost:8080"})
      connect.emplace_back(src);
    connect.push_back(livekit_wss);
    connect.push_back(livekit_https);
    connect.emplace_back("ws://localhost:7880");
    connect.emplace_back("http://localhost:7880");
  } else {
    connect.push_back("wss://" + s.api_host);
    connect.push_back(livekit_wss);
    connect.push_back(livekit_https);
  }
  p.directives.push_back({"connect-src", connect});
  return p;
}

Json opt_json(const std::optional<std::string>& v) { return json_or_null(v); }

}  // namespace

// Checks format only, not any signature. The text must be 152 base64 characters whose decoding
// starts with the untrusted-comment line, followed by a base64 key line that decodes to 42 bytes
// beginning with "Ed".
bool is_minisign_pubkey(std::string_view text) {
  if (text.size() != 152 || !is_base64_text(text)) return false;
  const auto decoded = base64_decode(text);
  if (!decoded) return false;
  const std::string_view d = *decoded;
  constexpr std::string_view kComment = "untrusted comment: ";
  if (d.substr(0, kComment.size()) != kComment) return false;
  const std::size_t nl = d.find('\n');
  if (nl == std::string_view::npos) return false;
  // The key line is everything after the first newline, with one trailing LF and then one CR
  // removed, so both LF and CRLF endings are accepted.
  std::string_view key_line = d.substr(nl + 1);
  if (!key_line.empty() && key_line.back() == '\n') key_line.remove_suffix(1);
  if (!key_line.empty() && key_line.back() == '\r') key_line.remove_suffix(1);
  if (!is_base64_text(key_line)) return false;
  const auto key = base64_decode(key_line);
  // "Ed", an 8-byte key id and the 32-byte Ed25519 public key.
  return key && key->size() == 42 && key->substr(0, 2) == "Ed";
}

BuildSettings build_settings() {
  // Every value, the updater's key above all, comes from the build alone: whoever can set this
  // process's environment must not choose which updates it trusts.
  return BuildSettings{ZENTROVA_DOWNLOAD_HOST, ZENTROVA_API_HOST, ZENTROVA_LIVEKIT_DOMAIN, ZENTROVA_UPDATER_PUBKEY};
}

// Joins directives with "; " and puts each source after a space, e.g. "default-src 'self';
// font-src 'self' data:". No directives give an empty string.
std::string ContentSecurityPolicy::text() const {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Returns the first directive with that name, or nullptr if there is none.
const CspDirective* ContentSecurityPolicy::find(std::string_view name) const {
  for (const auto& d : directives)
    if (d.name == name) return &d;
  return nullptr;
}

// Works on a copy. Each script hash joins script-src and every other kind joins style-src; a
// missing directive is created holding 'self' and the hash. A repeated hash is appended again.
ContentSecurityPolicy ContentSecurityPolicy::with_hashes(std::span<const HashRecord> hashes) const {
  ContentSecurityPolicy out = *this;
  auto add = [&](std::string_view directive, const HashRecord& h) {
    for (auto& d : out.directives) {
      if (d.name == directive) {
        d.sources.emplace_back(h.text);
        return;
      }
    }
    out.directives.push_back({std::string(directive), {"'self'", std::string(h.text)}});
  };
  for (const auto& h : hashes) add(h.kind == HashKind::script ? "script-src" : "style-src", h);
  return out;
}

ContentSecurityPolicy production_policy(const BuildSettings& settings) { return common_policy(settings, false); }
ContentSecurityPolicy development_policy(const BuildSettings& settings) { return common_policy(settings, true); }

// Unset optionals become JSON null, and keys use camelCase.
Json WindowConfig::to_json() const {
  Json j = Json::object();
  j["label"] = label;
  j["url"] = url;
  j["title"] = title;
  j["width"] = width;
  j["height"] = height;
  j["minWidth"] = json_or_null(min_width);
  j["minHeight"] = json_or_null(min_height);
  j["x"] = json_or_null(x);
  j["y"] = json_or_null(y);
  j["maxWidth"] = json_or_null(max_width);
  j["maxHeight"] = json_or_null(max_height);
  j["decorations"] = decorations;
  j["dragDropEnabled"] = drag_drop_enabled;
  j["center"] = center;
  j["resizable"] = resizable;
  j["maximizable"] = maximizable;
  j["minimizable"] = minimizable;
  j["closable"] = closable;
  j["visible"] = visible;
  j["focus"] = focus;
  j["focusable"] = focusable;
  j["shadow"] = shadow;
  j["create"] = create;
  j["fullscreen"] = fullscreen;
  j["maximized"] = maximized;
  j["transparent"] = transparent;
  j["alwaysOnTop"] = always_on_top;
  j["alwaysOnBottom"] = always_on_bottom;
  j["skipTaskbar"] = skip_taskbar;
  j["contentProtected"] = content_protected;
  j["visibleOnAllWorkspaces"] = visible_on_all_workspaces;
  j["incognito"] = incognito;
  j["zoomHotkeysEnabled"] = zoom_hotkeys_enabled;
  j["browserExtensionsEnabled"] = browser_extensions_enabled;
  j["useHttpsScheme"] = use_https_scheme;
  j["javascriptDisabled"] = javascript_disabled;
  j["hiddenTitle"] = hidden_title;
  j["acceptFirstMouse"] = accept_first_mouse;
  j["noRedirectionBitmap"] = no_redirection_bitmap;
  j["limitNavigationsToAppBoundDomains"] = limit_navigations_to_app_bound_domains;
  j["disableInputAccessoryView"] = disable_input_accessory_view;
  j["allowLinkPreview"] = allow_link_preview;
  j["generalAutofillEnabled"] = general_autofill_enabled;
  j["userAgent"] = opt_json(user_agent);
  j["proxyUrl"] = opt_json(proxy_url);
  j["additionalBrowserArgs"] = opt_json(additional_browser_args);
  j["dataDirectory"] = opt_json(data_directory);
  j["dataStoreIdentifier"] = opt_json(data_store_identifier);
  j["parent"] = opt_json(parent);
  j["windowClassname"] = opt_json(window_classname);
  j["tabbingIdentifier"] = opt_json(tabbing_identifier);
  j["activityName"] = opt_json(activity_name);
  j["createdByActivityName"] = opt_json(created_by_activity_name);
  j["requestedBySceneIdentifier"] = opt_json(requested_by_scene_identifier);
  j["theme"] = opt_json(theme);
  j["devtools"] = json_or_null(devtools);
  j["backgroundColor"] = opt_json(background_color);
  j["backgroundThrottling"] = opt_json(background_throttling);
  j["preventOverflow"] = json_or_null(prevent_overflow);
  j["windowEffects"] = window_effects ? *window_effects : Json(nullptr);
  j["trafficLightPosition"] = traffic_light_position ? *traffic_light_position : Json(nullptr);
  j["titleBarStyle"] = title_bar_style;
  j["scrollBarStyle"] = scroll_bar_style;
  return j;
}

Result<ParsedUrl> parse_url(std::string_view text) {
  ParsedUrl u;
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return error("invalidUrl");
  u.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // rfind treats the last colon of the authority as the port separator. Without a colon, only http
  // and https receive a default port.
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos) {
    std::string_view port = authority.substr(port_colon + 1);
    // Allows up to five digits, then checks the range: 99999 passes the length test but fails the
    // 65535 limit.
    if (port.empty() || port.size() > 5) return error("invalidUrl");
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return error("invalidUrl");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return error("invalidUrl");
    u.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, port_colon);
  } else if (u.scheme == "http") {
    u.port = 80;
  } else if (u.scheme == "https") {
    u.port = 443;
  }
  if (authority.empty()) return error("invalidUrl");
  u.host = std::string(authority);
  return u;
}

Json UpdaterSettings::to_json() const {
  return Json{{"endpoints", endpoints}, {"pubkey", pubkey}, {"windows", Json{{"installMode", windows_install_mode}}}};
}

const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::optional<UpdaterSettings> AppConfig::updater() const {
  // An absent entry gives nullopt. A partial entry gives UpdaterSettings with missing fields left
  // at their defaults, and non-string endpoints are skipped.
  if (!plugins.is_object() || !plugins.contains(kUpdaterEntry)) return std::nullopt;
  const Json& e = plugins[std::string(kUpdaterEntry)];
  UpdaterSettings u;
  if (e.contains("endpoints") && e["endpoints"].is_array())
    for (const auto& v : e["endpoints"])
      if (v.is_string()) u.endpoints.push_back(v.get<std::string>());
  if (e.contains("pubkey") && e["pubkey"].is_string()) u.pubkey = e["pubkey"].get<std::string>();
  if (e.contains("windows") && e["windows"].is_object() && e["windows"].contains("installMode") &&
      e["windows"]["installMode"].is_string())
    u.windows_install_mode = e["windows"]["installMode"].get<std::string>();
  return u;
}

std::vector<std::string> AppConfig::deep_link_schemes() const {
  std::vector<std::string> out;
  const Json* schemes = nullptr;
  // Each level is checked before the next one is read, and non-string entries are skipped; with no
  // entry the list is empty.
  if (plugins.contains("deep-link") && plugins["deep-link"].contains("desktop") &&
      plugins["deep-link"]["desktop"].contains("schemes"))
    schemes = &plugins["deep-link"]["desktop"]["schemes"];
  if (schemes && schemes->is_array())
    for (const auto& s : *schemes)
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

std::string SemVer::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Accepts exactly MAJOR.MINOR.PATCH in decimal digits. "1.20.3" passes, while "01.2.3" (leading
// zero), "1.2" (too few parts) and "1.2.3-rc" (trailing text) fail.
Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Refuses before multiplying, so value * 10 + 9 cannot wrap.
      if (value > (UINT64_MAX - 9) / 10) return error("invalidVersion");
      value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
      ++pos;
    }
    // Zero on its own is allowed; more than one digit starting with 0 is not.
    if (pos == start || (pos - start > 1 && text[start] == '0')) return error("invalidVersion");
    *parts[i] = value;
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.') return error("invalidVersion");
      ++pos;
    }
  }
  if (pos != text.size()) return error("invalidVersion");
  return v;
}

// Uses the compiled-in settings; the two-argument form accepts other settings.
AppContext build_context(AssetMap assets) { return build_context(assets, build_settings()); }

AppContext build_context(AssetMap assets, const BuildSettings& settings) {
  AppContext ctx;
  AppConfig& c = ctx.config;
  // 1. identity
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  // 2. the window "main"
  c.windows.push_back(main_window());
  // 3. the policies
  c.csp = production_policy(settings);
  c.dev_csp = development_policy(settings);
  // 4. the asset scope
  c.asset_scope = {std::string(kClipsScopePattern)};
  // 5. the development server and the front-end folder
  auto dev = parse_url(kDevServerUrl);
  if (dev) c.dev_url = dev.value();
  c.frontend_dist = "../dist";
  // 6. icons and the external program
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.external_bin = {"binaries/ffmpeg"};
  // 7. plugin configuration
  UpdaterSettings updater;
  updater.endpoints = {"https://" + settings.download_host + std::string(kUpdateManifestPath)};
  updater.pubkey = settings.updater_pubkey;
  c.plugins = Json::object();
  c.plugins["deep-link"] = deep_link_entry();
  c.plugins[std::string(kUpdaterEntry)] = updater.to_json();
  c.plugins["window"] = window_entry();
  // 8. the embedded front end behind the provider interface
  ctx.assets = std::make_shared<EmbeddedAssets>(assets);
  // 9. the window icon, from the page's icon in the table; absent is no error
  ctx.window_icon_png = ctx.assets->asset_provider_get(kWindowIconPath);
  // 10. package information
  auto version = parse_semver(kVersion);
  // A version that fails to parse leaves the package version at its default, without an error.
  if (version) ctx.package.version = version.value();
  ctx.package.name = std::string(kProductName);
  ctx.package.authors = "quillbrook";
  ctx.package.description = "Zentrova, a desktop application that records and shares game highlights";
  ctx.package.package_name = "zentrova";
  return ctx;
}

std::vector<std::string> resolve_asset_scope(const AppConfig& config, const std::filesystem::path& videos_dir) {
  std::vector<std::string> out;
  constexpr std::string_view kVideo = "$VIDEO";
  for (const auto& pattern : config.asset_scope) {
    std::string_view p = pattern;
    if (p.substr(0, kVideo.size()) == kVideo && (p.size() == kVideo.size() || p[kVideo.size()] == '/')) {
      std::string base = videos_dir.lexically_normal().string();
      while (base.size() > 1 && base.back() == '/') base.pop_back();
      out.push_back(host::AssetScope::escape_literal(base) + std::string(p.substr(kVideo.size())));
    } else if (!p.empty() && p[0] == '$') {
      log_line("config", "asset scope pattern with an unknown variable left out: " + pattern);
    } else {
      out.push_back(pattern);
    }
  }
  return out;
}

// Only adds patterns to the scope; nothing already allowed is removed.
void install_asset_scope(host::AssetScope& scope, const AppConfig& config, const std::filesystem::path& videos_dir) {
  for (const auto& p : resolve_asset_scope(config, videos_dir)) scope.allow_pattern(p);
}

}  // namespace zentrova::config
