#include "shell/run.h"

#include <csignal>
#include <unistd.h>

#include "core/log.h"
#include "host/app.h"
#include "shell/dispatcher.h"
#include "shell/states.h"

namespace zentrova::shell {

int run(int argc, char** argv) {
  (void)argc;
  (void)argv;
  host::App app = host::App::create();
  register_states(app);
  app.set_command_handler([app](host::InvokeRequest& r) { return dispatch_command(app, r); });
  log_line("zentrova", "running without a window; press Ctrl+C to quit");
  ::pause();
  return 0;
}

}  // namespace zentrova::shell
