/*
 * Decides which commands and URLs the page may use. build_keys flattens a fixed table of modules
 * and their commands into sorted "plugin:module|command" keys, which granted_command_keys caches.
 * check_command_access searches those keys and also requires the local page and, for platform
 * commands, the window "main". URL scopes are lists of patterns made by parse_url_pattern;
 * url_matches splits a URL with GLib's parser, fetch_scope_allows takes parts that are already
 * split, and both compare through parts_match.
 */
#include "shell/permissions.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace zentrova::shell {

namespace {

struct ModuleGrant {
  std::string_view module;
  std::vector<std::string_view> commands;
};

std::vector<std::string> build_keys() {
  const std::vector<ModuleGrant> grants = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "destroy",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize", "monitor_from_point",
        "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "start_dragging",
        "theme", "title", "toggle_maximize"}},
  };
  std::vector<std::string> keys;
  for (const auto& g : grants) {
    // The module "event" with the command "emit" yields the key "plugin:event|emit".
    for (auto c : g.commands) keys.push_back("plugin:" + std::string(g.module) + "|" + std::string(c));
  }
  // The sort is required because check_command_access looks keys up with binary_search, which
  // needs sorted input.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Every grant is made to the window "main" only, for the application's own page.
constexpr std::string_view kGrantedWindow = "main";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const std::vector<UrlPattern>& fetch_scope() {
  static const std::vector<UrlPattern> scope = [] {
    std::vector<UrlPattern> v;
    for (auto p : {"http://localhost:*", "http://127.0.0.1:*", "https://*"}) v.push_back(parse_url_pattern(p).value());
    return v;
  }();
  return scope;
}

const std::vector<UrlPattern>& opener_scope() {
  static const std::vector<UrlPattern> scope = [] {
    std::vector<UrlPattern> v;
    // "mailto:*" and "tel:*" leave the host empty, so any URL with those schemes matches on its
    // scheme alone.
    for (auto p : {"mailto:*", "tel:*", "http://*", "https://*"}) v.push_back(parse_url_pattern(p).value());
    return v;
  }();
  return scope;
}

bool in_scope(const std::vector<UrlPattern>& scope, std::string_view url) {
  return std::any_of(scope.begin(), scope.end(), [&](const UrlPattern& p) { return url_matches(p, url); });
}

}  // namespace

const std::vector<std::string>& granted_command_keys() {
  static const std::vector<std::string> keys = build_keys();
  return keys;
}

Status check_command_access(std::string_view key, const CallSite& site) {
  auto refused = [&] { return error("Command " + std::string(key) + " not allowed by ACL"); };
  // Any key without the "plugin:" prefix counts as one of the application's own commands.
  const bool platform = key.substr(0, 7) == "plugin:";
  if (!platform) {
    // The application's own commands: free for its own page, refused to any other.
    if (site.origin == PageOrigin::local) return {};
    return refused();
  }
  // Every grant is local and names the window "main".
  if (site.origin != PageOrigin::local || site.window_label != kGrantedWindow) return refused();
  const auto& keys = granted_command_keys();
  if (!std::binary_search(keys.begin(), keys.end(), std::string(key))) return refused();
  return {};
}

Result<UrlPattern> parse_url_pattern(std::string_view pattern) {
  auto colon = pattern.find(':');
  // A pattern needs a nonempty scheme before its first colon, so ":x" and "x" both fail.
  if (colon == std::string_view::npos || colon == 0) return error("invalid url pattern");
  UrlPattern p;
  p.scheme = lower(pattern.substr(0, colon));
  std::string_view rest = pattern.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    // Without "//", only "scheme:*" is accepted, and it leaves host and port empty.
    if (rest != "*") return error("invalid url pattern");
    return p;
  }
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/*" && rest.substr(slash) != "/") {
    return error("invalid url pattern");
  }
  if (authority == "*") {
    p.host = "*";
    p.port = "*";
    return p;
  }
  auto pc = authority.rfind(':');
  if (pc == std::string_view::npos) {
    p.host = lower(authority);
  } else {
    p.host = lower(authority.substr(0, pc));
    p.port = std::string(authority.substr(pc + 1));
  }
  if (p.host.empty()) return error("invalid url pattern");
  return p;
}

namespace {

bool parts_match(const UrlPattern& pattern, const std::string& scheme, const std::string& host, int port,
                 bool default_port) {
  if (scheme != pattern.scheme) return false;
  if (pattern.host.empty()) return true;  // "mailto:*": the scheme alone decides
  if (host.empty()) return false;
  if (pattern.host != "*" && pattern.host != host) return false;
  if (pattern.port == "*") return true;
  if (pattern.port.empty()) return default_port;
  // The pattern's port text, read with atoi, must equal the URL's port. Text that atoi reads as 0,
  // such as "abc", never matches, because the port must also be positive.
  return port == std::atoi(pattern.port.c_str()) && port > 0;
}

}  // namespace

bool fetch_scope_allows(std::string_view scheme, std::string_view host, int port) {
  const std::string s = lower(scheme);
  const std::string h = lower(host);
  const int default_port = s == "https" ? 443 : s == "http" ? 80 : -1;
  return std::any_of(fetch_scope().begin(), fetch_scope().end(),
                     [&](const UrlPattern& p) { return parts_match(p, s, h, port, port == default_port); });
}

bool url_matches(const UrlPattern& pattern, std::string_view url) {
  std::string text(url);
  GError* err = nullptr;
  // A URL that GLib cannot parse matches no pattern.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &err);
  if (!uri) {
    g_clear_error(&err);
    return false;
  }
  // Scheme and host are copied before g_uri_unref, because the strings that GUri's getters return
  // belong to the GUri.
  std::string scheme = lower(g_uri_get_scheme(uri));
  const char* host_c = g_uri_get_host(uri);
  std::string host = host_c ? lower(host_c) : "";
  int port = g_uri_get_port(uri);
  g_uri_unref(uri);

  // g_uri_get_port gives -1 when the URL writes no port, so here "default port" means that no port
  // is written.
  return parts_match(pattern, scheme, host, port, port == -1);
}

Status check_fetch_url(std::string_view url) {
  if (in_scope(fetch_scope(), url)) return {};
  return error("url not allowed on the configured scope: " + std::string(url));
}

Status check_opener_url(std::string_view url) {
  if (in_scope(opener_scope(), url)) return {};
  return error("url not allowed by the opener scope: " + std::string(url));
}

}  // namespace zentrova::shell
