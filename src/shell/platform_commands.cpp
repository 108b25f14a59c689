#include "shell/platform_commands.h"

#include <filesystem>

#include "platform/opener.h"
#include "shell/command_call.h"
#include "shell/permissions.h"

namespace zentrova::shell {

namespace {

// A string argument of a platform command, named by its short name in failure texts.
Result<std::string> string_arg(const host::App& app, host::InvokeRequest& r, std::string short_name, const char* key) {
  CommandCall call(app, r, std::move(short_name));
  return call.try_arg<std::string>(key);
}

host::Answer status_answer(const Status& st) {
  if (!st) return host::Answer::fail_text(st.error());
  return host::Answer::ok(nullptr);
}

}  // namespace

Status open_external_url(const std::string& url) {
  if (auto st = check_opener_url(url); !st) return st;
  return platform::open_url(url);
}

Result<std::filesystem::path> revealable_path(const host::App& app, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  if (path.empty() || !p.is_absolute()) return error("path is not absolute: " + path);
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  // A missing file and a file outside the scope answer alike: the page learns nothing of files
  // it may not see.
  if (ec || !app.asset_scope().is_allowed(canonical)) return error("path not allowed by the asset scope: " + path);
  return canonical;
}

bool handle_platform_command(const PlatformContext& ctx, host::InvokeRequest& request) {
  const std::string& key = request.command;
  auto window = ctx.main_window ? ctx.main_window() : nullptr;
  auto need_window = [&]() -> bool {
    if (window) return true;
    request.responder.respond(host::Answer::fail_text("window not found"));
    return false;
  };
  host::Answer out;
  if (key == "plugin:window|minimize") {
    if (!need_window()) return true;
    out = status_answer(window->minimize());
  } else if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize") {
    if (!need_window()) return true;
    out = status_answer(window->toggle_maximize());
  } else if (key == "plugin:window|close") {
    if (!need_window()) return true;
    out = status_answer(window->close());  // the close decision still applies
  } else if (key == "plugin:window|destroy") {
    out = host::Answer::ok(nullptr);
    request.responder.respond(std::move(out));
    ctx.app.exit(0);
    return true;
  } else if (key == "plugin:window|start_dragging") {
    if (!need_window()) return true;
    out = status_answer(window->start_dragging());
  } else if (key == "plugin:window|is_visible") {
    out = host::Answer::ok(window && window->is_visible());
  } else if (key == "plugin:opener|open_url") {
    auto url = string_arg(ctx.app, request, "open_url", "url");
    if (!url) {
      out = host::Answer::fail_text(url.error());
    } else {
      out = status_answer(open_external_url(*url));
    }
  } else if (key == "plugin:opener|reveal_item_in_dir") {
    auto path = string_arg(ctx.app, request, "reveal_item_in_dir", "path");
    if (!path) {
      out = host::Answer::fail_text(path.error());
    } else {
      // The path is made canonical (file system work) on the blocking pool.
      ctx.app.tasks().spawn_blocking([app = ctx.app, p = std::move(path).value(), responder = request.responder] {
        auto target = revealable_path(app, p);
        responder.respond(status_answer(target ? platform::reveal_in_file_manager(*target) : Status(error(target.error()))));
      });
      return true;
    }
  } else if (key == "plugin:process|restart") {
    request.responder.respond(host::Answer::ok(nullptr));
    if (ctx.request_restart) ctx.request_restart();
    return true;
  } else if (key == "plugin:app|name") {
    out = host::Answer::ok(ctx.name);
  } else if (key == "plugin:app|version") {
    out = host::Answer::ok(ctx.version);
  } else if (key == "plugin:app|identifier") {
    out = host::Answer::ok(ctx.identifier);
  } else {
    return false;
  }
  request.responder.respond(std::move(out));
  return true;
}

}  // namespace zentrova::shell
