// Pacing: which parts of a span of demo ticks are worth filming. A quiet stretch (no activity
// of the filmed player for more than 5 seconds) is cut out, keeping 1.5 seconds after the last
// action before it and 2 seconds before the next action.
//
// The round scores that choose a round to film are the demo library's (demos/round_score.h).
//
// Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zentrova::movie {

// One part of a take: (first tick, last tick).
using TakePart = std::pair<std::uint32_t, std::uint32_t>;

// The parts of [from, to] to film, in order, the first starting at `from` and the last ending at
// `to`. `markers` are the filmed player's activity ticks, in any order; those outside the span
// are ignored. Requires from <= to.
std::vector<TakePart> split_take_parts(std::uint32_t from, std::uint32_t to, const std::vector<std::uint32_t>& markers);

}  // namespace zentrova::movie
