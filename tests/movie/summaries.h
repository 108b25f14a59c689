// Hand-made demo summaries and kills for the movie planning's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demos/summary.h"
#include "movie/records.h"

namespace zentrova::testing {

using demos::DemoRound;
using demos::DemoSummary;
using demos::PlayerId;
using demos::SummaryKill;

// A summary built step by step.
struct SummaryMaker {
  DemoSummary s;

  SummaryMaker& round(std::uint32_t number, std::uint32_t start, std::uint32_t end, std::uint8_t winner = 2) {
    s.rounds.push_back({number, start, end, winner});
    return *this;
  }
  // Players seen with a side in a round (summary `teams`).
  SummaryMaker& sides(std::uint32_t round, std::uint8_t side, const std::vector<PlayerId>& players) {
    for (PlayerId p : players) s.teams[{p, round}] = side;
    return *this;
  }
  // A kill; `edit` may set the weapon and flags.
  template <class Edit>
  SummaryMaker& kill(PlayerId attacker, PlayerId victim, std::uint32_t tick, std::uint32_t round,
                     std::uint8_t attacker_team, std::uint8_t victim_team, Edit&& edit) {
    SummaryKill k;
    k.weapon = "ak47";
    k.attacker = attacker;
    k.victim = victim;
    k.tick = tick;
    k.round = round;
    k.attacker_team = attacker_team;
    k.victim_team = victim_team;
    edit(k);
    s.kills.push_back(k);
    return *this;
  }
  SummaryMaker& kill(PlayerId attacker, PlayerId victim, std::uint32_t tick, std::uint32_t round,
                     std::uint8_t attacker_team, std::uint8_t victim_team) {
    return kill(attacker, victim, tick, round, attacker_team, victim_team, [](SummaryKill&) {});
  }
};

// A DemoKill as the director reads it: id "{tick}-{victim}".
inline movie::DemoKill demo_kill(std::uint32_t tick, std::uint32_t round = 1, PlayerId victim = 11) {
  movie::DemoKill k;
  k.id = std::to_string(tick) + "-" + std::to_string(victim);
  k.round = round;
  k.tick = tick;
  k.victim = victim;
  k.score = 10;
  return k;
}

}  // namespace zentrova::testing
