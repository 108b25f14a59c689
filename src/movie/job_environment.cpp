/*
 * Builds the real job environment. Most hooks forward to the installation lookup, the process
 * checks, the HLAE install and launch, the port search, the disk-space query and window focus.
 * Steam and the job thread are started here, with failures logged and turned into null or false.
 */
#include "movie/job_environment.h"

#include <system_error>

#include "core/log.h"
#include "platform/disk_space.h"
#include "platform/processes.h"

namespace zentrova::movie {

bool steam_client_running() {
  // The Linux client's process is "steam"; under a Windows runner it is "steam.exe".
  return platform::process_running("steam") || platform::process_running("steam.exe");
}

// A FACEIT client counts as running when either of its two process names is found.
bool faceit_client_running() {
  return platform::process_running("FACEIT.exe") || platform::process_running("FACEITClient.exe");
}

JobEnvironment default_job_environment() {
  JobEnvironment env;
  env.find_install = [] { return demos::find_steam_and_cs2(); };
  env.local_account = [] { return demos::read_steam_accounts(); };
  env.game_running = [] { return demos::cs2_running(); };
  env.steam_running = steam_client_running;
  env.faceit_running = faceit_client_running;
  env.install_hlae = [](const CancelToken& cancel) { return install_hlae(cancel); };
  env.launch_hlae = [](const HlaePaths& paths, const fs::path& exe, std::string_view demo, std::uint16_t port,
                       WindowSize size) { return launch_hlae(paths, exe, demo, port, size); };
  env.free_port = [] { return free_local_port(); };
  env.start_steam = [](const fs::path& steam) -> std::unique_ptr<platform::ChildProcess> {
    platform::SpawnOptions options;
    options.argv = {steam.string(), "-silent"};
    auto child = platform::spawn_child(options);
    if (!child) {
      log_line("demo movie", "could not start Steam: " + child.error());
      // A null client tells the job that Steam did not start. The reason is only logged.
      return nullptr;
    }
    return std::move(child).value();
  };
  env.available_bytes = [](const fs::path& path) { return platform::available_bytes(path); };
  env.focus = [] { focus_game_window(); };
  env.start_thread = [](std::thread& thread, std::function<void()> body) {
    try {
      // The std::thread constructor throws std::system_error when no thread can be started. That
      // becomes false, so `start_job` can clear its running flag.
      thread = std::thread(std::move(body));
      return true;
    } catch (const std::system_error& e) {
      log_line("demo movie", std::string("failed to spawn thread: ") + e.what());
      return false;
    }
  };
  return env;
}

}  // namespace zentrova::movie
