/*
 * Undoes a movie job's side effects. finish_after_game stops the game, then polls until the game
 * is gone or close_deadline passes before it restores the settings backup. The destructor runs it,
 * then removes the recorded demo copy, take folder, unfinished output and temporary folder,
 * ignoring every error.
 */
#include "movie/settings_guard.h"

#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "demos/steam_install.h"
#include "movie/video_settings.h"

namespace zentrova::movie {

SettingsGuard::SettingsGuard(GuardTimings timings, std::function<bool()> game_running)
    : timings_(timings), game_running_(std::move(game_running)) {
  // An empty check falls back to the CS2 process check.
  if (!game_running_) game_running_ = [] { return demos::cs2_running(); };
}

void SettingsGuard::finish_after_game() {
  if (game) {
    // Moved out first, so a second call finds no game and does not stop it again.
    std::unique_ptr<GameProcess> taken = std::move(game);
    taken->stop();
  }
  if (!backup_path) return;
  // Cleared before the wait, so the backup is restored at most once and is not retried after a
  // timeout.
  const fs::path path = *std::exchange(backup_path, std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + timings_.close_deadline;
  for (;;) {
    if (!game_running_()) {
      if (auto restored = restore_cs2_settings(path); !restored) {
        log_line("demo movie", "could not put the CS2 settings back: " + restored.error());
      }
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log_line("demo movie", "CS2 did not close; its settings are not put back yet");
      return;
    }
    std::this_thread::sleep_for(timings_.close_poll);
  }
}

namespace {

// A movie name is one plain file name; anything else (empty, a separator, "." or "..") would
// make the clean-up reach beyond its own files.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

SettingsGuard::~SettingsGuard() {
  finish_after_game();
  std::error_code ec;
  // A name that is not one plain file name turns off both removals below, since they join it onto
  // demo_dir.
  if (!plain_name(movie_name)) demo_copied = takes_created = false;
  if (demo_copied) fs::remove(demo_dir / (movie_name + ".dem"), ec);
  if (takes_created) fs::remove_all(demo_dir / movie_name, ec);
  if (unfinished_output) fs::remove(*unfinished_output, ec);
  if (temp_dir) fs::remove_all(*temp_dir, ec);
}

}  // namespace zentrova::movie
