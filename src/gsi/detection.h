// Game detection: the game id of a process file name, of the foreground window's process and
// of the first running process the table knows. Nothing is cached; every call looks again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"

namespace zentrova::gsi {

// The id for a Windows file name ("cs2.exe"): blanks trimmed, full lower-casing, whole-name match.
std::optional<std::string> game_id_for_exe(std::string_view file_name);

// The id for a process's file name: a Windows name (under Proton) or a game's native Linux name.
std::optional<std::string> game_id_for_process(std::string_view file_name);

// The id of the first process of the list that the table knows.
std::optional<std::string> first_known_game(const std::vector<platform::ProcessEntry>& processes);

// The id of the first process, in process-id order, that the table knows.
std::optional<std::string> game_running();

// The id of the foreground window's process; nothing without a display.
std::optional<std::string> foreground_game();

}  // namespace zentrova::gsi
