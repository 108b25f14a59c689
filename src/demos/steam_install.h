// Where Steam and Counter-Strike 2 are, and which Steam account this computer uses last. Built
// on the shared Steam folder finder (gsi/steam.h): the Steam folder, its library folders and the
// game's folder in any of them.
//
// On Linux the Steam client is started by the folder's "steam.sh", or for the Flatpak by the
// launcher Flatpak exports (gsi::steam_launcher); the game's executable is looked for
// under its Windows name (bin/win64/cs2.exe, run through Proton, and what the movie tools
// drive) and then under its Linux name (bin/linuxsteamrt64/cs2).
//
// Threads: any thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "demos/errors.h"

namespace zentrova::demos {

struct Cs2Install {
  std::filesystem::path steam_exe;    // the Steam client's launcher (gsi::steam_launcher)
  std::filesystem::path content_dir;  // <library>/steamapps/common/Counter-Strike Global Offensive/game/csgo
  std::filesystem::path cs2_exe;      // the game's executable beside content_dir's parent
};

// The Steam launcher and the game. Errors: steam_missing (no Steam folder, or no launcher file
// for it), cs2_missing (no library holds the game with its executable).
DemoResult<Cs2Install> find_steam_and_cs2();

// The first content folder (in the order given) whose parent holds the game's executable.
std::optional<Cs2Install> cs2_exe_path(const std::vector<std::filesystem::path>& content_dirs,
                                       const std::filesystem::path& steam_exe);

// The SteamID64 of the account that signed in last ("config/loginusers.vdf" of the Steam
// folder); nothing when it cannot be told.
std::optional<std::uint64_t> read_steam_accounts();

// The same over the file's text: the account block marked "mostrecent" "1", else the first
// block whose key is a number.
std::optional<std::uint64_t> most_recent_account(std::string_view text);

// Whether the game runs: a process named "cs2.exe" (Proton) or "cs2", in any letter case.
bool cs2_running();

}  // namespace zentrova::demos
