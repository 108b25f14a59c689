// Removal of the old, separately installed version 1 ("zentro.va"): its uninstaller, its
// autostart value, its program and data folders and its game-state config files. Each step
// that fails writes one line and the next step runs.
//
// The facilities are injected, so tests never touch real processes or programs:
//   registry   a file-backed stand-in of the per-user registry values
//   kill       ends the old program's processes by name
//   run        runs the uninstaller with arguments and waits for it
//   log        one diagnostic line
//
// Threads: runs on a thread of its own; shares nothing with the application.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/registry_store.h"

namespace zentrova::shell {

inline constexpr const char* kLegacyUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\zentro.va";
inline constexpr const char* kLegacyRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kLegacyName = "zentro.va";
inline constexpr const char* kLegacyExe = "zentro.va.exe";
inline constexpr const char* kLegacyConfigFile = "gamestate_integration_zentro.cfg";

struct LegacyEnv {
  platform::RegistryStore registry{platform::RegistryStore::default_file()};
  // The local application data folder (the old version's LOCALAPPDATA); ignored unless absolute.
  std::optional<std::filesystem::path> local_app_data;
  // The folders game\csgo\cfg of "Counter-Strike Global Offensive" in every Steam library.
  std::function<std::vector<std::filesystem::path>()> config_folders;
  std::function<void(const std::string& image_name)> kill;
  std::function<Status(const std::filesystem::path& program, const std::vector<std::string>& args)> run;
  std::function<void(const std::string& line)> log;
};

// The default facilities: the registry stand-in file, $LOCALAPPDATA (else XDG_DATA_HOME),
// /proc and kill(2), posix_spawn, standard error.
LegacyEnv default_legacy_env();

// The uninstaller's path in an "UninstallString": a quoted path, else the text before " /".
std::string uninstaller_path(std::string_view uninstall_string);

void remove_legacy_v1(const LegacyEnv& env);

}  // namespace zentrova::shell
