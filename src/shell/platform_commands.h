// The platform commands the page may call ("plugin:<module>|<command>", after the access
// check): the window commands the page's own title bar uses, the opener, the process restart
// and the application's identity. A granted command that is not built here answers
// "Command {} not found".
//
// Threads: called on the main thread by the command bridge.
#pragma once

#include <atomic>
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

}  // namespace zentrova::shell
