// The platform commands the page may call ("plugin:<module>|<command>", after the access
// check): one table of the granted keys and their bodies, beside the application's own command
// table. Each body takes its arguments by key (the same texts as the application's commands),
// runs on the main thread, and answers at once or, for work that waits (fetch, updates, files),
// later from the blocking pool. A key outside the table answers "Command {} not found"; the
// table holds exactly the granted keys.
//
// Threads: called on the main thread by the command bridge.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/app.h"
#include "host/webkit_window.h"
#include "shell/command_call.h"

namespace zentrova::shell {

struct Facilities;

struct PlatformContext {
  host::App app;
  std::function<std::shared_ptr<host::WebKitWindow>()> main_window;
  std::function<void()> request_restart;  // exits the application and starts it anew
  std::string name;
  std::string version;
  std::string identifier;
  // The state of the platform facilities (resources, page listeners, menus, updater settings).
  std::shared_ptr<Facilities> facilities;
  // Ends the application ("plugin:window|destroy"); empty: App::exit(0).
  std::function<void()> request_exit;
};

class PlatformCall {
 public:
  PlatformCall(const PlatformContext& ctx, host::InvokeRequest& request);

  const PlatformContext& ctx() const { return ctx_; }
  const host::App& app() const { return ctx_.app; }
  Facilities& facilities() const { return *ctx_.facilities; }
  host::InvokeRequest& request() { return request_; }
  // The main window, or null when it is gone.
  std::shared_ptr<host::WebKitWindow> window() const;

  // Arguments by key, with the argument texts of the application's commands.
  template <class T>
  T arg(std::string_view key) {
    return args_.arg<T>(key);
  }
  template <class T>
  std::optional<T> opt(std::string_view key) {
    return args_.opt<T>(key);
  }
  bool has(std::string_view key) const;
  // The whole JSON body (an empty object for a raw body).
  const Json& body() const;

  // The body answers later through the returned responder; what it returns is then ignored.
  host::Responder later();
  bool answered_later() const { return later_; }

 private:
  const PlatformContext& ctx_;
  host::InvokeRequest& request_;
  CommandCall args_;
  bool later_ = false;
};

using PlatformBody = host::Answer (*)(PlatformCall& call);

struct PlatformCommand {
  std::string_view key;  // "plugin:window|minimize"
  PlatformBody body;
};

// The table, in byte order of its keys.
std::span<const PlatformCommand> platform_command_table();
const PlatformCommand* find_platform_command(std::string_view key);

// Answers the request and returns true, or returns false (untouched) when no platform command
// has its key.
bool handle_platform_command(const PlatformContext& ctx, host::InvokeRequest& request);

// Opens a URL with the desktop's handler when the opener scope allows it (also the road of the
// window's external links).
Status open_external_url(const std::string& url);

// The file that "reveal_item_in_dir" may show: an absolute path whose canonical form lies inside
// the asset scope. Blocking (file system).
Result<std::filesystem::path> revealable_path(const host::App& app, const std::string& path);

}  // namespace zentrova::shell
