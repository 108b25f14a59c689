/*
 * Resolves a page's platform command key to its body and runs it, turning anything the body throws
 * into a failed answer. find_platform_command binary-searches the sorted kPlatformCommands table.
 * handle_platform_command then wraps the context and request in a PlatformCall, whose argument
 * reader is named after the key's short name, and runs the body. It answers with the body's return
 * value unless the body took the responder through later(). The opener, process and resources
 * bodies here show both styles: an immediate answer, or work handed to the blocking pool that
 * answers through the kept responder.
 */
#include "shell/platform_commands.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "platform/opener.h"
#include "shell/dispatcher.h"
#include "shell/facilities/bodies.h"
#include "shell/facilities/facilities.h"
#include "shell/permissions.h"

namespace zentrova::shell {

namespace {

// One empty object, built on first use and kept for the program's life, so body() can return a
// reference even for requests whose body is not JSON.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// A platform command is named in argument failures by its own name, the part after "|"
// ("plugin:opener|open_url" is "open_url").
std::string short_command_name(std::string_view key) {
  // rfind takes the last bar, and a key with no bar is returned whole: "open_url" stays
  // "open_url".
  auto bar = key.rfind('|');
  return std::string(bar == std::string_view::npos ? key : key.substr(bar + 1));
}

// The table, in byte order of its keys (a test holds it to the grant).
constexpr PlatformCommand kPlatformCommands[] = {
    {"plugin:app|bundle_type", app_cmd::bundle_type},
    {"plugin:app|identifier", app_cmd::identifier},
    {"plugin:app|name", app_cmd::name},
    {"plugin:app|register_listener", app_cmd::register_listener},
    {"plugin:app|remove_listener", app_cmd::remove_listener},
    {"plugin:app|shell_version", app_cmd::shell_version},
    {"plugin:app|supports_multiple_windows", app_cmd::supports_multiple_windows},
    {"plugin:app|version", app_cmd::version},
    {"plugin:event|emit", event_cmd::emit},
    {"plugin:event|emit_to", event_cmd::emit_to},
    {"plugin:event|listen", event_cmd::listen},
    {"plugin:event|unlisten", event_cmd::unlisten},
    {"plugin:http|fetch", http_cmd::fetch},
    {"plugin:http|fetch_cancel", http_cmd::fetch_cancel},
    {"plugin:http|fetch_cancel_body", http_cmd::fetch_cancel_body},
    {"plugin:http|fetch_read_body", http_cmd::fetch_read_body},
    {"plugin:http|fetch_send", http_cmd::fetch_send},
    {"plugin:image|from_bytes", image_cmd::from_bytes},
    {"plugin:image|from_path", image_cmd::from_path},
    {"plugin:image|new", image_cmd::new_image},
    {"plugin:image|rgba", image_cmd::rgba},
    {"plugin:image|size", image_cmd::size},
    {"plugin:menu|append", menu_cmd::append},
    {"plugin:menu|create_default", menu_cmd::create_default},
    {"plugin:menu|get", menu_cmd::get},
    {"plugin:menu|insert", menu_cmd::insert},
    {"plugin:menu|is_checked", menu_cmd::is_checked},
    {"plugin:menu|is_enabled", menu_cmd::is_enabled},
    {"plugin:menu|items", menu_cmd::items},
    {"plugin:menu|new", menu_cmd::new_menu},
    {"plugin:menu|popup", menu_cmd::popup},
    {"plugin:menu|prepend", menu_cmd::prepend},
    {"plugin:menu|remove", menu_cmd::remove},
    {"plugin:menu|remove_at", menu_cmd::remove_at},
    {"plugin:menu|set_accelerator", menu_cmd::set_accelerator},
    {"plugin:menu|set_as_app_menu", menu_cmd::set_as_app_menu},
    {"plugin:menu|set_as_help_menu_for_nsapp", menu_cmd::set_as_help_menu_for_nsapp},
    {"plugin:menu|set_as_window_menu", menu_cmd::set_as_window_menu},
    {"plugin:menu|set_as_windows_menu_for_nsapp", menu_cmd::set_as_windows_menu_for_nsapp},
    {"plugin:menu|set_checked", menu_cmd::set_checked},
    {"plugin:menu|set_enabled", menu_cmd::set_enabled},
    {"plugin:menu|set_icon", menu_cmd::set_icon},
    {"plugin:menu|set_text", menu_cmd::set_text},
    {"plugin:menu|text", menu_cmd::text},
    {"plugin:opener|open_url", opener_cmd::open_url},
    {"plugin:opener|reveal_item_in_dir", opener_cmd::reveal_item_in_dir},
    {"plugin:path|basename", path_cmd::basename},
    {"plugin:path|dirname", path_cmd::dirname},
    {"plugin:path|extname", path_cmd::extname},
    {"plugin:path|is_absolute", path_cmd::is_absolute},
    {"plugin:path|join", path_cmd::join},
    {"plugin:path|normalize", path_cmd::normalize},
    {"plugin:path|resolve", path_cmd::resolve},
    {"plugin:path|resolve_directory", path_cmd::resolve_directory},
    {"plugin:process|restart", process_cmd::restart},
    {"plugin:resources|close", resources_cmd::close},
    {"plugin:tray|get_by_id", tray_cmd::get_by_id},
    {"plugin:tray|new", tray_cmd::new_tray},
    {"plugin:tray|remove_by_id", tray_cmd::remove_by_id},
    {"plugin:tray|set_icon", tray_cmd::set_icon},
    {"plugin:tray|set_icon_as_template", tray_cmd::set_icon_as_template},
    {"plugin:tray|set_icon_with_as_template", tray_cmd::set_icon_with_as_template},
    {"plugin:tray|set_menu", tray_cmd::set_menu},
    {"plugin:tray|set_show_menu_on_left_click", tray_cmd::set_show_menu_on_left_click},
    {"plugin:tray|set_temp_dir_path", tray_cmd::set_temp_dir_path},
    {"plugin:tray|set_title", tray_cmd::set_title},
    {"plugin:tray|set_tooltip", tray_cmd::set_tooltip},
    {"plugin:tray|set_visible", tray_cmd::set_visible},
    {"plugin:updater|check", updater_cmd::check},
    {"plugin:updater|download", updater_cmd::download},
    {"plugin:updater|download_and_install", updater_cmd::download_and_install},
    {"plugin:updater|install", updater_cmd::install},
    {"plugin:webview|get_all_webviews", webview_cmd::get_all_webviews},
    {"plugin:webview|internal_toggle_devtools", webview_cmd::internal_toggle_devtools},
    {"plugin:webview|webview_position", webview_cmd::webview_position},
    {"plugin:webview|webview_size", webview_cmd::webview_size},
    {"plugin:window|activity_name", window_cmd::activity_name},
    {"plugin:window|available_monitors", window_cmd::available_monitors},
    {"plugin:window|close", window_cmd::close},
    {"plugin:window|current_monitor", window_cmd::current_monitor},
    {"plugin:window|cursor_position", window_cmd::cursor_position},
    {"plugin:window|destroy", window_cmd::destroy},
    {"plugin:window|get_all_windows", window_cmd::get_all_windows},
    {"plugin:window|inner_position", window_cmd::inner_position},
    {"plugin:window|inner_size", window_cmd::inner_size},
    {"plugin:window|internal_toggle_maximize", window_cmd::toggle_maximize},
    {"plugin:window|is_always_on_top", window_cmd::is_always_on_top},
    {"plugin:window|is_closable", window_cmd::is_closable},
    {"plugin:window|is_decorated", window_cmd::is_decorated},
    {"plugin:window|is_enabled", window_cmd::is_enabled},
    {"plugin:window|is_focused", window_cmd::is_focused},
    {"plugin:window|is_fullscreen", window_cmd::is_fullscreen},
    {"plugin:window|is_maximizable", window_cmd::is_maximizable},
    {"plugin:window|is_maximized", window_cmd::is_maximized},
    {"plugin:window|is_minimizable", window_cmd::is_minimizable},
    {"plugin:window|is_minimized", window_cmd::is_minimized},
    {"plugin:window|is_resizable", window_cmd::is_resizable},
    {"plugin:window|is_visible", window_cmd::is_visible},
    {"plugin:window|minimize", window_cmd::minimize},
    {"plugin:window|monitor_from_point", window_cmd::monitor_from_point},
    {"plugin:window|outer_position", window_cmd::outer_position},
    {"plugin:window|outer_size", window_cmd::outer_size},
    {"plugin:window|primary_monitor", window_cmd::primary_monitor},
    {"plugin:window|scale_factor", window_cmd::scale_factor},
    {"plugin:window|scene_identifier", window_cmd::scene_identifier},
    {"plugin:window|start_dragging", window_cmd::start_dragging},
    {"plugin:window|theme", window_cmd::theme},
    {"plugin:window|title", window_cmd::title},
    {"plugin:window|toggle_maximize", window_cmd::toggle_maximize},
};

}  // namespace

// The scope check comes before the platform call, so a refused URL returns the scope's error and
// nothing is opened; open_url and the window's external links both come through here.
Status open_external_url(const std::string& url) {
  if (auto st = check_opener_url(url); !st) return st;
  return platform::open_url(url);
}

// Only a non-empty absolute path is accepted. It is resolved with fs::canonical, which needs the
// file to exist and follows links, and the resolved form is tested against the asset scope. A link
// or ".." that leads out of an allowed folder is therefore refused.
Result<std::filesystem::path> revealable_path(const host::App& app, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  if (path.empty() || !p.is_absolute()) return error("path is not absolute: " + path);
  // The error_code overload keeps canonical from throwing; a missing file sets ec instead and
  // falls into the refusal below.
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  // A missing file and a file outside the scope answer alike: the page learns nothing of files
  // it may not see.
  if (ec || !app.asset_scope().is_allowed(canonical)) return error("path not allowed by the asset scope: " + path);
  return canonical;
}

// The argument reader gets the short name, so its failures name "open_url" rather than the full
// key.
PlatformCall::PlatformCall(const PlatformContext& ctx, host::InvokeRequest& request)
    : ctx_(ctx), request_(request), args_(ctx.app, request, short_command_name(request.command)) {}

// main_window may be an empty function; then, or when the callable finds no live window, the
// result is null.
std::shared_ptr<host::WebKitWindow> PlatformCall::window() const {
  return ctx_.main_window ? ctx_.main_window() : nullptr;
}

// A key counts only when the body is an object holding it with a non-null value: {"url": null} and
// a raw body both give false.
bool PlatformCall::has(std::string_view key) const {
  const Json& b = body();
  if (!b.is_object()) return false;
  auto it = b.find(key);
  return it != b.end() && !it->is_null();
}

// request_.body is a variant; a non-JSON body falls back to the shared empty object, so callers
// can look up keys without checking the type.
const Json& PlatformCall::body() const {
  const Json* j = std::get_if<Json>(&request_.body);
  return j ? *j : empty_object();
}

// After this, handle_platform_command drops the body's return value and the returned responder is
// the only way to answer. For example, open_url returns {} after calling later(), and that empty
// Answer is never sent.
host::Responder PlatformCall::later() {
  later_ = true;
  return request_.responder;
}

std::span<const PlatformCommand> platform_command_table() { return kPlatformCommands; }

// The binary search needs the table in byte order of its keys. lower_bound gives the first key not
// less than the one asked, and it counts only when equal: "plugin:menu|ne" lands on
// "plugin:menu|new" and returns null.
const PlatformCommand* find_platform_command(std::string_view key) {
  auto table = platform_command_table();
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const PlatformCommand& c, std::string_view k) { return c.key < k; });
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

// An unknown key returns false with the request untouched, leaving the answer to the caller. The
// try block also covers the PlatformCall constructor, so a failure while building the argument
// reader becomes a failed answer too.
bool handle_platform_command(const PlatformContext& ctx, host::InvokeRequest& request) {
  const PlatformCommand* cmd = find_platform_command(request.command);
  if (!cmd) return false;
  host::Answer out;
  bool later = false;
  try {
    PlatformCall call(ctx, request);
    out = cmd->body(call);
    later = call.answered_later();
  } catch (const ParameterFailure& f) {
    // Argument failures answer with their own text.
    out = host::Answer::fail_text(f.text);
  } catch (const std::exception& e) {
    out = host::Answer::fail_text(e.what());
  } catch (...) {
    // Anything thrown that is not a std::exception answers the fixed text "internal error".
    out = host::Answer::fail_text("internal error");
  }
  // later is read only after the body returns normally, so a body that throws is answered here
  // with its failure text.
  if (!later) request.responder.respond(std::move(out));
  return true;
}

// ---- opener and process -------------------------------------------------------------------

namespace opener_cmd {

host::Answer open_url(PlatformCall& call) {
  const auto url = call.arg<std::string>("url");
  // A refusal answers at once; starting the handler forks a process: off the main loop.
  if (auto st = check_opener_url(url); !st) return host::Answer::fail_text(st.error());
  // The task copies the URL and holds the responder, so it does not depend on this call; the {}
  // returned below is ignored because later() was called.
  call.app().tasks().spawn_blocking([url, responder = call.later()] {
    responder.respond(status_answer(open_external_url(url)));
  });
  return {};
}

host::Answer reveal_item_in_dir(PlatformCall& call) {
  auto path = call.arg<std::string>("path");
  // The path is made canonical (file system work) on the blocking pool.
  call.app().tasks().spawn_blocking([app = call.app(), path = std::move(path), responder = call.later()] {
    auto target = revealable_path(app, path);
    // A refused or missing path answers with revealable_path's error; otherwise the file manager's
    // status is the answer.
    responder.respond(status_answer(target ? platform::reveal_in_file_manager(*target) : Status(error(target.error()))));
  });
  return {};
}

}  // namespace opener_cmd

namespace process_cmd {

host::Answer restart(PlatformCall& call) {
  // The page is answered before the restart is requested, since request_restart ends the main
  // loop. Without a request_restart, the page is told ok and nothing else happens.
  call.later().respond(host::Answer::ok(nullptr));
  if (call.ctx().request_restart) call.ctx().request_restart();
  return {};
}

}  // namespace process_cmd

namespace resources_cmd {

host::Answer close(PlatformCall& call) {
  const auto rid = call.arg<ResourceId>("rid");
  // A rid that the resource table does not close fails with the id in the text, e.g. "resource id
  // 7 is invalid".
  if (!call.facilities().resources.close(rid)) {
    return host::Answer::fail_text("resource id " + std::to_string(rid) + " is invalid");
  }
  return host::Answer::ok(nullptr);
}

}  // namespace resources_cmd

}  // namespace zentrova::shell
