// The Counter-Strike 2 state handler: compares each posted document with what the `Cs2` record
// remembers and derives the match, round, bomb, kill, headshot, multi-kill, ace and death
// events; feeds kills to the automatic clip planner and plays the ace chime.
//
// Threads: runs on the Counter-Strike 2 listener thread, holding the `Cs2` lock throughout.
#pragma once

#include <cstdint>

#include "core/json.h"
#include "gsi/records.h"
#include "host/app.h"

namespace zentrova::gsi {

// At most this many kill events are derived from one document (the newest ones).
inline constexpr std::uint32_t kMaxKillsPerPost = 100;

void handle_cs2_state(const host::App& app, const Json& document);

// A new match on the same map: new id and start, kill memory cleared. The lock must be held.
void begin_cs2_match(Cs2& record, std::uint64_t now_ms);

}  // namespace zentrova::gsi
