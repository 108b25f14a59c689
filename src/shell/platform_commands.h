// The platform commands the page may call ("plugin:<module>|<command>", after the access
// check): the window commands the page's own title bar uses, the opener, the process restart
// and the application's identity. A granted command that is not built here answers
// "Command {} not found".
//
// Threads: called on the main thread by the command bridge.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "host/app.h"
#include "host/webkit_window.h"

namespace zentrova::shell {

struct PlatformContext {
  host::App app;
  std::function<std::shared_ptr<host::WebKitWindow>()> main_window;
  std::function<void()> request_restart;  // exits the application and starts it anew
  std::string name;
  std::string version;
  std::string identifier;
};

bool handle_platform_command(const PlatformContext& ctx, host::InvokeRequest& request);

// Opens a URL with the desktop's handler when the opener scope allows it (also the road of the
// window's external links).
Status open_external_url(const std::string& url);

// The file that "reveal_item_in_dir" may show: an absolute path whose canonical form lies inside
// the asset scope. Blocking (file system).
Result<std::filesystem::path> revealable_path(const host::App& app, const std::string& path);

}  // namespace zentrova::shell
