// Starting the game under HLAE, and ending it.
//
// `launch_hlae` checks the install once more (the kept archive against the pin's digest, and
// every unpacked file against the digests recorded at unpack) and starts
//
//   [runner...] <install>/app/HLAE.exe -customLoader -noGui -autoStart
//       -hookDllPath <hook library> -programPath <game executable>
//       -cmdLine "-steam -insecure -novid -console -windowed -noborder -w W -h H
//                 -afxFixNetCon -afxDisableSteamStorage -netconport PORT +playdemo DEMO"
//
// with the install folder as its working folder. The runner is the configured Windows-program
// runner ("windowsRunner" of host_settings.h; empty runs HLAE directly). Paths are passed in
// their Linux form: a runner maps the working folder's drive to "/", so they resolve there.
//
// The launcher leads a process group of its own; HLAE, the game and whatever they start stay
// in it. A `GameProcess` owns that group: `stop` (and its destructor) kills the whole group and
// reaps the launcher. Every live group is also listed in a `GameGroups` registry, whose
// `kill_all` the application runs when it exits, so no game outlives the application's exit.
// (The launcher also dies with the application through PR_SET_PDEATHSIG.)
//
// For the job runner: call `install_hlae` (hlae_install.h) at "preparing", then at "launching"
// `launch_hlae` with the paths, the game's executable (demos::find_steam_and_cs2), the demo
// copy's name without ".dem", the console port and the window size (`hlae_window_size`), and
// hand the `GameProcess` to the job's `SettingsGuard` (settings_guard.h), which stops it.
//
// Threads: `launch_hlae` on the job's thread. A GameProcess belongs to one owner; GameGroups
// may be used from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "movie/hlae_errors.h"
#include "movie/hlae_install.h"
#include "platform/child_process.h"

namespace zentrova::movie {

namespace fs = std::filesystem;

// The process groups of the games that run.
class GameGroups {
 public:
  // The registry of this process.
  static GameGroups& process();

  void add(pid_t group);
  // Removes the group and kills it (SIGKILL), under the registry's lock, so `kill_all` never
  // signals a group whose leader was reaped.
  void kill_and_remove(pid_t group);
  // Kills every listed group (they stay listed until their owner stops them).
  void kill_all();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::set<pid_t> groups_;
};

class GameProcess {
 public:
  GameProcess(std::unique_ptr<platform::ChildProcess> launcher, GameGroups& groups);
  ~GameProcess();
  GameProcess(const GameProcess&) = delete;
  GameProcess& operator=(const GameProcess&) = delete;

  pid_t launcher_pid() const { return pid_; }
  // Whether the launcher itself has ended (it is not reaped, so its group id stays ours).
  bool launcher_exited() const;
  // Kills the whole group and reaps the launcher; later calls do nothing.
  void stop();

 private:
  std::unique_ptr<platform::ChildProcess> launcher_;
  GameGroups& groups_;
  pid_t pid_;
  bool stopped_ = false;
};

// The game's command line.
std::string hlae_game_command_line(std::uint32_t width, std::uint32_t height, std::uint16_t port, std::string_view demo);

// HLAE's arguments after its own path.
std::vector<std::string> hlae_arguments(const HlaePaths& paths, const fs::path& game_exe, std::string_view command_line);

// The window size for a quality ("1080" or "1440") and a shape: 16:9, except 4:3 for "4x3"
// and "stretch".
struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
WindowSize hlae_window_size(std::uint32_t height, bool four_by_three);

// A path's short form: Linux file systems have no short names, so the path itself.
fs::path short_path(const fs::path& path);

struct LaunchOptions {
  std::vector<std::string> windows_runner;
  GameGroups* groups = &GameGroups::process();
};

// Errors: hash_mismatch (the archive or an unpacked file changed), failed (it cannot start).
HlaeResult<std::unique_ptr<GameProcess>> launch_hlae(const HlaePaths& paths, const fs::path& game_exe,
                                                      std::string_view demo, std::uint16_t port, WindowSize size,
                                                      const LaunchOptions& options);
// The same with the runner from the settings.
HlaeResult<std::unique_ptr<GameProcess>> launch_hlae(const HlaePaths& paths, const fs::path& game_exe,
                                                      std::string_view demo, std::uint16_t port, WindowSize size);

}  // namespace zentrova::movie
