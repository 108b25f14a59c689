// Where Steam and its games live: the Steam folder, its library folders and a game's folder in
// any of them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova::gsi {

namespace fs = std::filesystem;

// The Steam client's folder: "SteamPath" of ~/.steam/registry.vdf when it names one, else
// ~/.steam/steam, else ~/.local/share/Steam (when they exist); nothing without a home.
std::optional<fs::path> steam_install_path();

// The "path" of every library listed in a libraryfolders.vdf text, in file order; nothing when
// the text is not a readable KeyValues file.
std::vector<fs::path> steam_library_paths(std::string_view vdf_text);

// Every existing folder <library>/steamapps/common/<game_folder>/<sub...> over the Steam folder
// and its libraries, sorted by path, duplicates removed.
std::vector<fs::path> find_steam_game_dir(std::string_view game_folder, const std::vector<std::string>& sub_folders);

}  // namespace zentrova::gsi
