// Game integration setup: the shared token, the config files written into the games' folders,
// the start of each game's listener and the connection status the front end shows.
//
// Threads: the watcher bodies run on the task runtime's blocking pool; the status functions run
// on the main thread. A game record's lock is taken before the token lock, and neither is held
// while folders are searched, files written or ports bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gsi/records.h"
#include "host/app.h"

namespace zentrova::gsi {

namespace fs = std::filesystem;

enum class Game { cs2, dota2 };

inline constexpr const char* kTokenFileName = "cs2-token";
inline constexpr const char* kConfigFileName = "gamestate_integration_zentrova.cfg";

// The config file's text for a game, its port and the token.
std::string gsi_config_text(Game game, std::uint16_t port, std::string_view token);

// The token: cached, else read from "cs2-token" in the configuration folder, else made from 16
// random bytes and stored there (mode 0600); nothing when it can be neither read nor stored.
std::optional<std::string> gsi_token(const host::App& app);

// True when the file holds the text afterwards; an equal file is not rewritten.
bool write_if_changed(const fs::path& path, std::string_view text);

// The watcher bodies: token, config files, listener.
void run_cs2_integration(const host::App& app);
void run_dota2_integration(const host::App& app);

struct WatcherSwitches {
  bool auto_clip = false;
  bool auto_clip_dota = false;
};

// Starts one watcher on the blocking pool for each game whose switch is on; nothing is undone
// for the others.
void start_game_watchers(const host::App& app, WatcherSwitches switches);

// The same from the recorder's settings record (anything with `auto_clip` and `auto_clip_dota`).
template <class Settings>
  requires requires(const Settings& s) {
    bool(s.auto_clip);
    bool(s.auto_clip_dota);
  }
void start_game_watchers(const host::App& app, const Settings& settings) {
  start_game_watchers(app, WatcherSwitches{bool(settings.auto_clip), bool(settings.auto_clip_dota)});
}

// "connected", "notChecked", "notFound", "portBusy" or "waiting". The record's lock must be held.
std::string gsi_status(const SetupState& state, MonoTime now);

// The two status commands' answers; "notChecked" when the record was never registered.
std::string cs2_status(const host::App& app);
std::string dota2_status(const host::App& app);

}  // namespace zentrova::gsi
