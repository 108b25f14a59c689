#include "shell/platform_commands.h"

#include "platform/opener.h"
#include "shell/permissions.h"

namespace zentrova::shell {

namespace {

const Json* arg(const host::InvokeRequest& r, const char* key) {
  const Json* body = std::get_if<Json>(&r.body);
  if (!body || !body->is_object()) return nullptr;
  auto it = body->find(key);
  return it == body->end() ? nullptr : &*it;
}

host::Answer status_answer(const Status& st) {
  if (!st) return host::Answer::fail_text(st.error());
  return host::Answer::ok(nullptr);
}

}  // namespace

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
    const Json* url = arg(request, "url");
    if (!url || !url->is_string()) {
      out = host::Answer::fail_text("invalid args `url` for command `open_url`: expected a string");
    } else if (auto st = check_opener_url(url->get<std::string>()); !st) {
      out = host::Answer::fail_text(st.error());
    } else {
      // Starting the handler forks a process: off the main loop.
      ctx.app.tasks().spawn_blocking([u = url->get<std::string>(), responder = request.responder] {
        responder.respond(status_answer(platform::open_url(u)));
      });
      return true;
    }
  } else if (key == "plugin:opener|reveal_item_in_dir") {
    const Json* path = arg(request, "path");
    if (!path || !path->is_string()) {
      out = host::Answer::fail_text("invalid args `path` for command `reveal_item_in_dir`: expected a string");
    } else {
      std::string p = path->get<std::string>();
      ctx.app.tasks().spawn_blocking([p, responder = request.responder] {
        responder.respond(status_answer(platform::reveal_in_file_manager(p)));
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
