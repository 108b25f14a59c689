// The application's configuration, made in code once per process by build_context: its
// identity, its one window, the page's security policies, the asset-protocol scope, the settings
// of the platform facilities (deep links, updater, window), the package information and the
// embedded front end. Every value is a constant of the build; the build settings (service hosts,
// the updater's public key) come from CMake and can be overridden from the environment.
//
// Threads: build_context runs once on the start-up thread (see context_thread.h); the context is
// read-only afterwards and may be read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_map.h"
#include "core/folders.h"
#include "core/json.h"
#include "core/result.h"

namespace zentrova::host {
class AssetScope;
}

namespace zentrova::config {

inline constexpr std::string_view kProductName = "Zentrova";
inline constexpr std::string_view kVersion = "0.8.0";
inline constexpr std::string_view kIdentifier = kAppIdentifier;
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDeepLinkScheme = "zentrova";
inline constexpr std::string_view kUpdaterEntry = "updater";
inline constexpr std::string_view kUpdateManifestPath = "/desktop/latest.json";
inline constexpr std::string_view kClipsScopePattern = "$VIDEO/Zentrova/**";
inline constexpr std::string_view kWindowIconPath = "/icon.png";

// Values the build chooses: the maker's hosts and the updater's public key. Defaults come from
// the CMake cache (ZENTROVA_DOWNLOAD_HOST, ZENTROVA_API_HOST, ZENTROVA_LIVEKIT_DOMAIN,
// ZENTROVA_UPDATER_PUBKEY).
struct BuildSettings {
  std::string download_host;   // https, serves the update manifest
  std::string api_host;        // wss
  std::string livekit_domain;  // every subdomain, wss and https
  std::string updater_pubkey;  // minisign public key, base64 of its two-line text form
};

// The build's values; nothing at run time (no environment variable) replaces them.
BuildSettings build_settings();

// Is the text a minisign public key in the embedded form (152 base64 characters of the
// two-line text "untrusted comment: ...\n<base64 of 'Ed', key id, 32-byte key>\n")?
bool is_minisign_pubkey(std::string_view text);

// One directive of a content security policy and its sources, in order.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct ContentSecurityPolicy {
  std::vector<CspDirective> directives;

  // Directives joined by "; ", each its name and its sources separated by single blanks.
  std::string text() const;
  const CspDirective* find(std::string_view name) const;
  // A copy with the script hashes appended to "script-src" and style hashes to "style-src".
  ContentSecurityPolicy with_hashes(std::span<const HashRecord> hashes) const;
};

ContentSecurityPolicy production_policy(const BuildSettings& settings);
ContentSecurityPolicy development_policy(const BuildSettings& settings);

// A window's configuration, members named by their JSON keys. Absent values are nullopt.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Zentrova";
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, x, y, max_width, max_height;
  bool decorations = true;
  bool drag_drop_enabled = true;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true, focusable = true, shadow = true, create = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false, always_on_bottom = false,
       skip_taskbar = false, content_protected = false, visible_on_all_workspaces = false;
  bool incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false,
       javascript_disabled = false, hidden_title = false, accept_first_mouse = false, no_redirection_bitmap = false,
       limit_navigations_to_app_bound_domains = false, disable_input_accessory_view = false;
  bool allow_link_preview = true, general_autofill_enabled = true;
  std::optional<std::string> user_agent, proxy_url, additional_browser_args, data_directory, data_store_identifier,
      parent, window_classname, tabbing_identifier, activity_name, created_by_activity_name,
      requested_by_scene_identifier;
  std::optional<std::string> theme, background_color, background_throttling;
  std::optional<bool> devtools, prevent_overflow;
  std::optional<Json> window_effects, traffic_light_position;
  std::string title_bar_style = "visible";
  std::string scroll_bar_style = "default";

  // Every member under its JSON key (absent ones as null).
  Json to_json() const;
};

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};
Result<ParsedUrl> parse_url(std::string_view text);

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // https://<download host>/desktop/latest.json
  std::string pubkey;                  // minisign public key, base64 text form
  std::string windows_install_mode = "passive";
  Json to_json() const;
};

struct AppConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::optional<ContentSecurityPolicy> csp;
  std::optional<ContentSecurityPolicy> dev_csp;
  std::vector<std::string> asset_scope;
  ParsedUrl dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  Json plugins = Json::object();  // facility name -> its settings: "deep-link", "updater", "window"

  const WindowConfig* window(std::string_view label) const;
  // The updater's settings read back from its plugin entry; none when there is no entry.
  std::optional<UpdaterSettings> updater() const;
  // The deep-link schemes of the "deep-link" entry.
  std::vector<std::string> deep_link_schemes() const;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string text() const;
};
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::optional<std::string> window_icon_png;  // absent when it cannot be loaded
  std::shared_ptr<const AssetProvider> assets;
};

AppContext build_context(AssetMap assets);
AppContext build_context(AssetMap assets, const BuildSettings& settings);

// The asset scope's patterns with their variables resolved: "$VIDEO" becomes the Videos folder
// (glob characters in it escaped). A pattern with an unknown variable is left out and logged.
std::vector<std::string> resolve_asset_scope(const AppConfig& config, const std::filesystem::path& videos_dir);
// Adds the resolved patterns to the live scope.
void install_asset_scope(host::AssetScope& scope, const AppConfig& config, const std::filesystem::path& videos_dir);

}  // namespace zentrova::config
