#include "gsi/steam.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/fs.h"
#include "gsi/vdf.h"

namespace zentrova::gsi {

namespace {

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> steam_install_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto text = read_file(*home / ".steam" / "registry.vdf")) {
    if (auto tree = parse_vdf(*text)) {
      const VdfNode* v = tree->path({"Registry", "HKCU", "Software", "Valve", "Steam", "SteamPath"});
      if (v && !v->is_block && !v->value.empty()) return fs::path(v->value);
    }
  }
  for (const auto& candidate : {*home / ".steam" / "steam", *home / ".local" / "share" / "Steam"}) {
    if (is_dir(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> steam_library_paths(std::string_view vdf_text) {
  std::vector<fs::path> out;
  auto tree = parse_vdf(vdf_text);
  if (!tree) return out;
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
  std::vector<fs::path> libraries{*steam};
  if (auto text = read_file(*steam / "steamapps" / "libraryfolders.vdf")) {
    for (auto& p : steam_library_paths(*text)) libraries.push_back(std::move(p));
  }
  for (const auto& lib : libraries) {
    fs::path candidate = lib / "steamapps" / "common" / fs::path(std::string(game_folder));
    for (const auto& sub : sub_folders) candidate /= sub;
    if (is_dir(candidate)) found.push_back(std::move(candidate));
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace zentrova::gsi
