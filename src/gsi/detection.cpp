/*
 * Maps a process to a game id by looking up its executable name in fixed tables. Windows names are
 * compared after trimming and lower-casing, while native Linux names must match exactly.
 * game_running and foreground_game only fetch process data from the platform layer and pass it to
 * these lookups.
 */
#include "gsi/detection.h"

#include "gsi/text.h"
#include "platform/foreground_window.h"
#include "platform/processes.h"

namespace zentrova::gsi {

namespace {

struct Row {
  std::string_view file;
  const char* id;
};

// Names are lower case because game_id_for_exe lower-cases its input before comparing; several
// executables may share one id.
constexpr Row kGames[] = {
    {"cs2.exe", "cs2"},
    {"dota2.exe", "dota2"},
    {"valorant-win64-shipping.exe", "valorant"},
    {"league of legends.exe", "lol"},
    {"fortniteclient-win64-shipping.exe", "fortnite"},
    {"r5apex.exe", "apex"},
    {"r5apex_dx12.exe", "apex"},
    {"tslgame.exe", "pubg"},
    {"rocketleague.exe", "rocketleague"},
    {"overwatch.exe", "overwatch"},
    {"rainbowsix.exe", "r6siege"},
    {"rainbowsix_vulkan.exe", "r6siege"},
    {"marvel-win64-shipping.exe", "marvelrivals"},
    {"deadlock.exe", "deadlock"},
    {"cod.exe", "cod"},
    {"gta5.exe", "gta5"},
    {"gta5_enhanced.exe", "gta5"},
    {"discovery.exe", "thefinals"},
    {"eldenring.exe", "eldenring"},
    {"rustclient.exe", "rust"},
    {"escapefromtarkov.exe", "tarkov"},
    {"genshinimpact.exe", "genshin"},
};

// The games that also ship a native Linux build, under its executable's name.
constexpr Row kNativeGames[] = {
    {"cs2", "cs2"},
    {"dota2", "dota2"},
};

}  // namespace

std::optional<std::string> game_id_for_exe(std::string_view file_name) {
  const std::string name = lower_full(trim_unicode(file_name));
  for (const auto& row : kGames) {
    if (row.file == name) return std::string(row.id);
  }
  return std::nullopt;
}

std::optional<std::string> game_id_for_process(std::string_view file_name) {
  // The Windows table is tried first; the native names are compared as given, with no trimming or
  // case change.
  if (auto id = game_id_for_exe(file_name)) return id;
  for (const auto& row : kNativeGames) {
    if (row.file == file_name) return std::string(row.id);
  }
  return std::nullopt;
}

std::optional<std::string> first_known_game(const std::vector<platform::ProcessEntry>& processes) {
  for (const auto& p : processes) {
    // The first matching process in list order wins.
    if (auto id = game_id_for_process(p.name)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> game_running() { return first_known_game(platform::list_processes()); }

std::optional<std::string> foreground_game() {
  auto pid = platform::foreground_window_pid();
  // No foreground window, or a process whose name cannot be read, gives nothing.
  if (!pid) return std::nullopt;
  auto name = platform::process_name(*pid);
  if (!name) return std::nullopt;
  return game_id_for_process(*name);
}

}  // namespace zentrova::gsi
