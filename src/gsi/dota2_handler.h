// The Dota 2 state handler: follows the match, the hero, kills and deaths, kill streaks, Roshan
// kills and the end of the match; records them in the `Dota2` history and plans automatic
// clips of kill streaks.
//
// Threads: runs on the Dota 2 listener thread, holding the `Dota2` lock throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "host/app.h"

namespace zentrova::gsi {

void handle_dota2_state(const host::App& app, const Json& document);

// "DOUBLE KILL", "TRIPLE KILL", "ULTRA KILL", "RAMPAGE" (5 and more); nothing below 2.
std::optional<std::string> streak_label(std::uint32_t kills);

}  // namespace zentrova::gsi
