// Round scores: how good one round of one player is as a highlight. Demo inspection lists the
// rounds it scores; the movie planning picks the round to film with the same scores.
//
// Threads: pure functions over a summary that nobody changes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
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

// Scores the rounds of one summary. The kills are indexed once (by round, by killer and round,
// by victim and round, each in tick order), in time proportional to their number and its
// logarithm; scoring a player's round then costs that player's kills in it and a few binary
// searches, and a player's rounds are found without looking at the others. The summary must
// outlive the scorer and stay unchanged.
class RoundScorer {
 public:
  explicit RoundScorer(const DemoSummary& summary);

  // The round scored for the player; nothing when the player killed nobody in it and dealt less
  // than 100 damage.
  std::optional<PlayerRound> score(PlayerId player, const DemoRound& round) const;
  // `score` for every round of the summary, in order, keeping those that score.
  std::vector<PlayerRound> score_all(PlayerId player) const;

 private:
  // A run of `order` entries that share a player (or none) and a round number.
  struct Run {
    PlayerId player = 0;
    std::uint32_t round = 0;
    std::uint32_t begin = 0, end = 0;  // positions in the run's `order`
  };
  struct Index {
    std::vector<std::uint32_t> order;  // kill positions, by (player, round, tick, position)
    std::vector<Run> runs;             // by (player, round)
    const Run* find(PlayerId player, std::uint32_t round) const;
  };
  std::uint8_t team_in_round(PlayerId player, std::uint32_t round) const;

  const DemoSummary& summary_;
  Index by_killer_;
  Index by_victim_;
  Index by_round_;                               // player 0 for every run
  std::vector<std::uint8_t> first_kill_team_;    // per run of by_killer_: the side at its first kill in demo order
  std::vector<std::uint8_t> victim_team_;        // per kill: the victim's side in the kill's round
  std::vector<std::uint32_t> side2_before_;      // per by_round_ position: victims of side 2 before it
  std::vector<std::uint32_t> side3_before_;      // ... of side 3
  std::vector<std::pair<std::uint32_t, std::uint32_t>> round_places_;  // (number, place in rounds), sorted
};

// The round scored for the player (RoundScorer::score over a scorer of its own).
std::optional<PlayerRound> score_round(const DemoSummary& summary, PlayerId player, const DemoRound& round);

// score_round for every round of the summary, in order, keeping those that score.
std::vector<PlayerRound> score_rounds(const DemoSummary& summary, PlayerId player);

// The highest score of score_rounds; the earliest of equal scores; nothing when none scores.
std::optional<PlayerRound> best_round(const DemoSummary& summary, PlayerId player);

}  // namespace zentrova::demos
