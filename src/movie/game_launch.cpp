/*
 * Starts the game under HLAE in a process group of its own and keeps a list of such groups so that
 * they can be killed. `launch_hlae` checks the install again, then builds one argument list: the
 * runner, HLAE's path, HLAE's arguments and the game's command line. It spawns that list as a
 * group leader with the install folder as its working folder, and wraps the child in a
 * `GameProcess` that adds the group to a `GameGroups` registry. `stop` kills the group through the
 * registry before it kills and reaps the launcher. Until the launcher is reaped, its pid keeps the
 * group id from being given to another process.
 */
#include "movie/game_launch.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "core/log.h"
#include "movie/host_settings.h"

namespace zentrova::movie {

namespace {

constexpr std::string_view kLaunchArea = "hlae";

}  // namespace

// A function-local static, so there is one registry per process, built on first use; C++ makes
// that first initialisation thread-safe.
GameGroups& GameGroups::process() {
  static GameGroups groups;
  return groups;
}

void GameGroups::add(pid_t group) {
  std::lock_guard lock(mu_);
  groups_.insert(group);
}

// A negative pid sends the signal to every process in the group with that id. Kill and erase
// happen under the same lock as `kill_all`, so once the entry is gone `kill_all` cannot signal
// that id.
void GameGroups::kill_and_remove(pid_t group) {
  std::lock_guard lock(mu_);
  ::kill(-group, SIGKILL);
  groups_.erase(group);
}

// Entries are not erased here; each owner's `stop` erases its own group later.
void GameGroups::kill_all() {
  std::lock_guard lock(mu_);
  for (pid_t group : groups_) ::kill(-group, SIGKILL);
}

std::size_t GameGroups::size() const {
  std::lock_guard lock(mu_);
  return groups_.size();
}

// `pid_` is declared after `launcher_`, so it is initialised from the launcher that was just moved
// in; the constructor body then registers that pid as the group.
GameProcess::GameProcess(std::unique_ptr<platform::ChildProcess> launcher, GameGroups& groups)
    : launcher_(std::move(launcher)), groups_(groups), pid_(launcher_->pid()) {
  groups_.add(pid_);
}

GameProcess::~GameProcess() { stop(); }

// `info` starts zeroed. With WNOHANG and no exit yet, `si_pid` stays 0 and the answer is false.
// ECHILD, meaning there is no such child to wait for, counts as exited; any other failure counts
// as still running.
bool GameProcess::launcher_exited() const {
  if (stopped_) return true;
  siginfo_t info{};
  // WNOWAIT: looked at, not reaped, so the group id cannot be taken by another process.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid_;
}

void GameProcess::stop() {
  if (stopped_) return;
  // Set first, so the destructor after an explicit `stop` does nothing.
  stopped_ = true;
  // The group first, while the unreaped launcher still holds its id.
  groups_.kill_and_remove(pid_);
  launcher_->kill();
  launcher_->wait();
}

// For example, (1920, 1080, 2121, "d") gives "... -w 1920 -h 1080 -afxFixNetCon
// -afxDisableSteamStorage -netconport 2121 +playdemo d". The demo name is appended as it is,
// without quoting.
std::string hlae_game_command_line(std::uint32_t width, std::uint32_t height, std::uint16_t port, std::string_view demo) {
  return "-steam -insecure -novid -console -windowed -noborder -w " + std::to_string(width) + " -h " +
         std::to_string(height) + " -afxFixNetCon -afxDisableSteamStorage -netconport " + std::to_string(port) +
         " +playdemo " + std::string(demo);
}

std::vector<std::string> hlae_arguments(const HlaePaths& paths, const fs::path& game_exe, std::string_view command_line) {
  // The hook library's folder in its short form, then its file name.
  fs::path hook = paths.hook_dll;
  // Rewritten only when the path has both a folder and a file name. With `short_path` as the
  // identity, the result equals the input.
  if (hook.has_parent_path() && hook.has_filename()) hook = short_path(hook.parent_path()) / hook.filename();
  return {"-customLoader", "-noGui",          "-autoStart", "-hookDllPath",           hook.string(),
          "-programPath",  game_exe.string(), "-cmdLine",   std::string(command_line)};
}

WindowSize hlae_window_size(std::uint32_t height, bool four_by_three) {
  // Integer arithmetic: 1080 gives 1920 for 16:9 and 1440 for 4:3; 1440 gives 2560 and 1920.
  return WindowSize{four_by_three ? height * 4 / 3 : height * 16 / 9, height};
}

fs::path short_path(const fs::path& path) { return path; }

HlaeResult<std::unique_ptr<GameProcess>> launch_hlae(const HlaePaths& paths, const fs::path& game_exe,
                                                      std::string_view demo, std::uint16_t port, WindowSize size,
                                                      const LaunchOptions& options) {
  // Both checks run before anything is spawned, and either failure answers hash_mismatch.
  if (!verify_hlae_archive(hlae_archive_path(paths.install_dir), paths.sha256)) return HlaeError::hash_mismatch;
  if (!unpacked_release_intact(paths.install_dir)) {
    log_line(kLaunchArea, "the unpacked release differs from what was unpacked; not started");
    return HlaeError::hash_mismatch;
  }
  platform::SpawnOptions spawn;
  // The runner's words come first, so HLAE.exe becomes the runner's argument; an empty runner
  // starts HLAE directly.
  spawn.argv = options.windows_runner;
  spawn.argv.push_back(paths.hlae_exe.string());
  for (auto& arg : hlae_arguments(paths, game_exe, hlae_game_command_line(size.width, size.height, port, demo))) {
    spawn.argv.push_back(std::move(arg));
  }
  spawn.own_process_group = true;
  spawn.working_dir = paths.install_dir.string();
  auto child = platform::spawn_child(spawn);
  if (!child) {
    log_line(kLaunchArea, "could not start: " + child.error());
    return HlaeError::failed;
  }
  // `options.groups` is dereferenced and must not be null; by default it points to the process
  // registry.
  return std::make_unique<GameProcess>(std::move(child).value(), *options.groups);
}

HlaeResult<std::unique_ptr<GameProcess>> launch_hlae(const HlaePaths& paths, const fs::path& game_exe,
                                                      std::string_view demo, std::uint16_t port, WindowSize size) {
  auto settings = load_host_settings();
  if (!settings) {
    log_line(kLaunchArea, "could not start: " + settings.error());
    return HlaeError::failed;
  }
  LaunchOptions options;
  options.windows_runner = settings->windows_runner;
  return launch_hlae(paths, game_exe, demo, port, size, options);
}

}  // namespace zentrova::movie
