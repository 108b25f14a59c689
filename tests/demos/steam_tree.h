// A Steam folder in a test home: ~/.local/share/Steam with its launcher, a library list naming
// further libraries, games placed in any library, and the real account list.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace zentrova::testing {

struct SteamTree {
  std::filesystem::path steam;
  std::vector<std::filesystem::path> libraries;  // the Steam folder first

  // <library>/steamapps/common/Counter-Strike Global Offensive/game/csgo, created.
  std::filesystem::path content_dir(std::size_t library) const {
    auto p = libraries.at(library) / "steamapps/common/Counter-Strike Global Offensive/game/csgo";
    std::filesystem::create_directories(p);
    return p;
  }
  // The game's executable beside a content folder ("bin/win64/cs2.exe" unless told).
  std::filesystem::path install_game(std::size_t library, const std::string& exe = "bin/win64/cs2.exe") const {
    auto exe_path = content_dir(library).parent_path() / exe;
    std::filesystem::create_directories(exe_path.parent_path());
    std::ofstream(exe_path) << "game";
    return exe_path;
  }
  void write_loginusers(const std::string& text) const {
    std::filesystem::create_directories(steam / "config");
    std::ofstream(steam / "config/loginusers.vdf", std::ios::binary) << text;
  }
};

// `extra_libraries` more libraries under the test root, listed in libraryfolders.vdf.
inline SteamTree make_steam_tree(const TempHome& home, int extra_libraries = 1) {
  SteamTree t;
  t.steam = home.data() / "Steam";
  std::filesystem::create_directories(t.steam / "steamapps");
  std::ofstream(t.steam / "steam.sh") << "#!/bin/sh\n";
  t.libraries.push_back(t.steam);
  std::string vdf = "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + t.steam.string() + "\"\n\t}\n";
  for (int i = 1; i <= extra_libraries; ++i) {
    auto lib = home.root() / ("library" + std::to_string(i));
    std::filesystem::create_directories(lib / "steamapps");
    t.libraries.push_back(lib);
    vdf += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + lib.string() + "\"\n\t}\n";
  }
  vdf += "}\n";
  std::ofstream(t.steam / "steamapps/libraryfolders.vdf") << vdf;
  return t;
}

}  // namespace zentrova::testing
