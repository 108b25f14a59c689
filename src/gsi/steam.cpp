/*
 * Finds the Steam client folder, its launcher and a game's folders across its libraries.
 * find_steam_install tries the "SteamPath" of registry.vdf first, then a fixed list of places.
 * steam_install_path and find_steam_game_dir build on it, and the latter reads libraryfolders.vdf
 * through steam_library_paths and parse_vdf. Nothing is cached, so each call searches the disk
 * again.
 */
#include "gsi/steam.h"

#include <algorithm>

#include "core/folders.h"
#include "core/fs.h"
#include "gsi/vdf.h"

namespace zentrova::gsi {

std::optional<SteamInstall> find_steam_install() {
  auto home = xdg_home();
  // Every place searched lies under the home folder, so without one there is nothing to try.
  if (!home) return std::nullopt;
  if (auto text = read_file(*home / ".steam" / "registry.vdf")) {
    if (auto tree = parse_vdf(*text)) {
      const VdfNode* v = tree->path({"Registry", "HKCU", "Software", "Valve", "Steam", "SteamPath"});
      // A path left from an earlier installation counts for nothing: the other places decide.
      if (v && !v->is_block && !v->value.empty() && names_folder(fs::path(v->value))) {
        return SteamInstall{fs::path(v->value), SteamKind::native};
      }
    }
  }
  // These are tried in this order and the first that passes names_folder wins; only the last one
  // is reported as the Flatpak.
  const SteamInstall candidates[] = {
      {*home / ".steam" / "steam", SteamKind::native},
      {*home / ".steam" / "root", SteamKind::native},
      {*home / ".local" / "share" / "Steam", SteamKind::native},
      {*home / ".var" / "app" / kSteamFlatpakId / ".local" / "share" / "Steam", SteamKind::flatpak},
  };
  for (const auto& candidate : candidates) {
    if (names_folder(candidate.folder)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> steam_install_path() {
  auto install = find_steam_install();
  if (!install) return std::nullopt;
  // The kind is dropped here; callers that need the launcher use find_steam_install instead.
  return std::move(install->folder);
}

std::optional<fs::path> steam_launcher(const SteamInstall& install) {
  if (install.kind == SteamKind::native) {
    fs::path script = install.folder / "steam.sh";
    if (names_regular_file(script)) return script;
    return std::nullopt;
  }
  // The per-user export is tried before the system-wide one, and it is skipped when no data folder
  // is known.
  std::vector<fs::path> exports;
  if (auto data = xdg_data_home()) exports.push_back(*data / "flatpak");
  exports.emplace_back("/var/lib/flatpak");
  for (const auto& base : exports) {
    fs::path launcher = base / "exports" / "bin" / kSteamFlatpakId;
    if (names_regular_file(launcher)) return launcher;
  }
  return std::nullopt;
}

std::vector<fs::path> steam_library_paths(std::string_view vdf_text) {
  std::vector<fs::path> out;
  auto tree = parse_vdf(vdf_text);
  if (!tree) return out;
  // Two levels are walked: each top-level block, then each block inside it, taking that block's
  // "path". String entries at either level are passed over.
  for (const auto& top : tree->children) {
    if (!top.is_block) continue;
    for (const auto& entry : top.children) {
      if (!entry.is_block) continue;
      const VdfNode* p = entry.child("path");
      if (p && !p->is_block && !p->value.empty()) out.emplace_back(p->value);
    }
  }
  return out;
}

std::vector<fs::path> find_steam_game_dir(std::string_view game_folder, const std::vector<std::string>& sub_folders) {
  std::vector<fs::path> found;
  auto steam = steam_install_path();
  if (!steam) return found;
  // The Steam folder itself comes first, so a game is still found when libraryfolders.vdf is
  // missing or unreadable.
  std::vector<fs::path> libraries{*steam};
  if (auto text = read_file(*steam / "steamapps" / "libraryfolders.vdf")) {
    for (auto& p : steam_library_paths(*text)) libraries.push_back(std::move(p));
  }
  for (const auto& lib : libraries) {
    // For example, library "/mnt/games", game "Counter-Strike Global Offensive" and sub folders
    // {"game", "csgo", "cfg"} give "/mnt/games/steamapps/common/Counter-Strike Global
    // Offensive/game/csgo/cfg".
    fs::path candidate = lib / "steamapps" / "common" / fs::path(std::string(game_folder));
    for (const auto& sub : sub_folders) candidate /= sub;
    if (names_folder(candidate)) found.push_back(std::move(candidate));
  }
  // When the Steam folder also appears among the listed libraries, the same folder is found twice.
  // Sorting puts equal paths side by side so that unique drops the repeats, and the library order
  // is not kept.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace zentrova::gsi
