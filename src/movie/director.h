// The director: what a kill movie shows. `plan_shots` turns the chosen kills (each with a wanted
// camera and a slow-motion flag) into the plan, an ordered list of shots; `suggest_kills`
// proposes a choice of kills with cameras for a ready-made movie.
//
// The same input always gives the same plan: nothing here reads a file or the clock.
//
// Kills close in time are filmed as one stretch (a group): a kill joins the group of the kill
// before it when it is in the same round and at most 8 seconds (512 ticks) later. Each group is
// filmed from the lead time before its first kill to 115 ticks after its last one (at most 2
// seconds after the round's end), through the player's eyes, cut by the pacing; around each kill
// the choice adds a slow-motion part, a bullet-camera shot or a replay from the victim's eyes.
// With the intro on, the first group opens with up to 3 seconds from the first victim's eyes.
//
// Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "demos/summary.h"
#include "movie/records.h"

namespace zentrova::movie {

// How the director frames the chosen kills.
struct Direction {
  bool intro = true;          // open with the first victim's view
  double lead_seconds = 3.5;  // action before a group's first kill; clamped to 1..8 seconds

  bool operator==(const Direction&) const = default;
};

// The plan. Choices that name no kill are left out; a kill chosen twice (or two kills at one
// tick) is filmed once, with the first choice. No usable choice gives the empty plan.
std::vector<PlannedShot> plan_shots(const demos::DemoSummary& summary, PlayerId player,
                                    const std::vector<DemoKill>& kills, const std::vector<KillChoice>& choices,
                                    const Direction& direction);

// A suggested movie: whole rounds, best first, up to 12 kills; in tick order, the last kill
// slowed with the bullet camera (or a replay), about a third featured with a replay.
std::vector<KillChoice> suggest_kills(const std::vector<DemoKill>& kills);

// The speed steps of a slow part [from, to] around the kill tick: real time until 26 ticks before
// the kill, 2x slower until 13 before, 4x slower until 19 after, 2x slower until 32 after, real
// time to the end; pieces outside the part are dropped and neighbours of one speed merged.
// Requires from <= to.
std::vector<ShotStep> slow_steps(std::uint32_t from, std::uint32_t to, std::uint32_t kill_tick);

// How long the shot plays, its steps included, in seconds.
double playback_seconds(const PlannedShot& shot);

}  // namespace zentrova::movie
