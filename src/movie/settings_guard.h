// SettingsGuard: what a movie job must undo however it ends. The job fills it as it goes (the
// running game, the settings backup, the demo copy, the take folder, an unfinished output, a
// temporary folder); `finish_after_game` runs once the filming is over, and the guard's
// destructor undoes whatever is left, every failure ignored.
//
// Finishing: the game's process group is killed and its launcher reaped; then, when a backup
// was made, the guard waits (at most 20 s, checking every 250 ms, the first check at once) for
// the game to be gone and restores the settings. A game that stays is logged and its backup
// left for the next movie job or the next start.
//
// Threads: the movie job's thread; the guard belongs to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "movie/game_launch.h"

namespace zentrova::movie {

namespace fs = std::filesystem;

struct GuardTimings {
  std::chrono::milliseconds close_deadline{20000};
  std::chrono::milliseconds close_poll{250};
};

class SettingsGuard {
 public:
  // `game_running` tells whether the game runs (default: the game's process check).
  explicit SettingsGuard(GuardTimings timings = {}, std::function<bool()> game_running = {});
  ~SettingsGuard();
  SettingsGuard(const SettingsGuard&) = delete;
  SettingsGuard& operator=(const SettingsGuard&) = delete;

  std::unique_ptr<GameProcess> game;   // HLAE and the game it started
  fs::path demo_dir;                   // where the demo copy and the take folder are
  std::string movie_name;
  bool demo_copied = false;            // <demo_dir>/<movie_name>.dem exists
  bool takes_created = false;          // <demo_dir>/<movie_name>/ exists
  std::optional<fs::path> backup_path;
  std::optional<fs::path> unfinished_output;
  std::optional<fs::path> temp_dir;

  // Stops the game, waits for it to close and restores the settings; what it has done it
  // does not do again. Failures are logged.
  void finish_after_game();

 private:
  GuardTimings timings_;
  std::function<bool()> game_running_;
};

}  // namespace zentrova::movie
