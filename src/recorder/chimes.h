// Chimes: short synthesized sounds that mark a saved clip, an ace and a failed action. Each
// plays once on the default output device, on the task runtime's blocking pool; the caller
// never waits and a failure to play only writes a diagnostic line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "host/app.h"

namespace zentrova::recorder {

enum class Chime : std::uint8_t { Save = 0, Ace = 1, Error = 2 };

// "Save", "Ace" or "Error".
const char* chime_name(Chime chime);

struct ChimeNote {
  float frequency_hz;
  float duration_seconds;
};
std::vector<ChimeNote> chime_notes(Chime chime);

// The chime's mono samples at `rate` samples per second: decaying sine notes, one after the
// other, each with a 5 ms attack.
std::vector<float> synthesize_chime(Chime chime, std::uint32_t rate);

// Starts the chime on the blocking pool and returns at once.
void play_chime(const host::App& app, Chime chime);

// Plays the chime on the calling thread; returns when it has played out (or its wait has
// expired), or the reason it could not play.
Status play_chime_blocking(Chime chime);

}  // namespace zentrova::recorder
