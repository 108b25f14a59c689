// Where Steam and its games live: the Steam folder, its library folders and a game's folder in
// any of them. The one Steam finder of the application: game-state setup, the demo library,
// Valve matches, the movie maker and the old-version clean-up all ask it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova::gsi {

namespace fs = std::filesystem;

inline constexpr const char* kSteamFlatpakId = "com.valvesoftware.Steam";

// How the client is installed: by Steam's own launcher or a distribution package (the folder
// holds "steam.sh"), or as the Flatpak (started through Flatpak's exported launcher).
enum class SteamKind { native, flatpak };

struct SteamInstall {
  fs::path folder;
  SteamKind kind = SteamKind::native;
};

// The Steam client's folder, the first of:
//   "SteamPath" of ~/.steam/registry.vdf (the real Linux client does not write it), when that
//     folder exists (a stale path is passed over, never answered);
//   ~/.steam/steam and ~/.steam/root, the links the client keeps to its folder (wherever it is:
//     ~/.local/share/Steam, a distribution's ~/.steam/debian-installation, another disk);
//   ~/.local/share/Steam;
//   the Flatpak's ~/.var/app/com.valvesoftware.Steam/.local/share/Steam.
// Each folder counts only when it exists (links followed; a dangling link is passed over) and is
// answered as it is spelled here. Nothing without a home.
std::optional<SteamInstall> find_steam_install();
// Its folder.
std::optional<fs::path> steam_install_path();

// The program that starts the client: "steam.sh" in the folder, or for the Flatpak the launcher
// that Flatpak exports ($XDG_DATA_HOME/flatpak/exports/bin/com.valvesoftware.Steam for a
// per-user installation, else /var/lib/flatpak/exports/bin/com.valvesoftware.Steam). Nothing
// when that is not an existing file.
std::optional<fs::path> steam_launcher(const SteamInstall& install);

// The "path" of every library listed in a libraryfolders.vdf text, in file order; nothing when
// the text is not a readable KeyValues file.
std::vector<fs::path> steam_library_paths(std::string_view vdf_text);

// Every existing folder <library>/steamapps/common/<game_folder>/<sub...> over the Steam folder
// and its libraries, sorted by path, duplicates removed.
std::vector<fs::path> find_steam_game_dir(std::string_view game_folder, const std::vector<std::string>& sub_folders);

}  // namespace zentrova::gsi
