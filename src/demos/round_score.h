// Round scores: how good one round of one player is as a highlight. Demo inspection lists the
// rounds it scores; the movie planning picks the round to film with the same scores.
//
// Threads: pure functions over a summary that nobody changes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "demos/summary.h"

namespace zentrova::demos {

// One scored round of one player.
struct PlayerRound {
  // The player's kills in the round, in tick order: only kills of other players whose side in
  // that round is not the killer's side at the kill.
  std::vector<SummaryKill> kills;
  // Present for a won clutch: the opponents still alive at the player's first kill.
  std::optional<std::uint32_t> clutch;
  DemoRound round;
  PlayerId player = 0;
  double score = 0;
  std::uint32_t damage = 0;  // dealt to the other side in the round (summary `damage`)
  bool won = false;          // the player's side won the round
  bool survived = false;     // the player did not die in the round
};

// The round scored for the player; nothing when the player killed nobody in it and dealt less
// than 100 damage.
std::optional<PlayerRound> score_round(const DemoSummary& summary, PlayerId player, const DemoRound& round);

// score_round for every round of the summary, in order, keeping those that score.
std::vector<PlayerRound> score_rounds(const DemoSummary& summary, PlayerId player);

// The highest score of score_rounds; the earliest of equal scores; nothing when none scores.
std::optional<PlayerRound> best_round(const DemoSummary& summary, PlayerId player);

}  // namespace zentrova::demos
