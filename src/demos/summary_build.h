// The working records of a summary read and the steps that turn them into a DemoSummary: round
// results from team scores, and `build_rounds`. Kept apart from the demo reader so that each
// rule can be checked on plain data.
//
// Threads: plain values; used by the thread that reads the demo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "demos/summary.h"

namespace zentrova::demos {

struct RoundWin {
  std::uint32_t tick = 0;
  std::uint8_t winner = 0;
};

struct SummaryHurt {
  PlayerId attacker = 0;
  PlayerId victim = 0;
  std::uint32_t tick = 0;
  std::uint32_t damage = 0;
  std::uint8_t attacker_team = 0;
  std::uint8_t victim_team = 0;
};

// Appends while the list is below its limit; counts what is left out.
template <class T>
void append_capped(std::vector<T>& list, T item, std::size_t limit, std::size_t& left_out) {
  if (list.size() < limit) {
    list.push_back(std::move(item));
  } else {
    ++left_out;
  }
}

// Round results read from the two teams' scores: a tick at whose end one side's score rose by
// exactly one while the other's stayed is a round won by that side.
class ScoreSteps {
 public:
  explicit ScoreSteps(std::size_t limit = SummaryLimits{}.rounds) : limit_(limit) {}
  // A team entity's number and score; numbers other than 2 and 3 are ignored.
  void set_score(std::uint8_t team, std::uint32_t score);
  // The end of a tick: compares the scores with those at the last change.
  void end_tick(std::uint32_t tick);
  // At most `limit` wins; `cut` counts those left out.
  const std::vector<RoundWin>& wins() const { return wins_; }
  std::size_t cut() const { return cut_; }

 private:
  std::optional<std::uint32_t> previous_[2];
  std::optional<std::uint32_t> current_[2];
  std::size_t limit_;
  std::vector<RoundWin> wins_;
  std::size_t cut_ = 0;
};

// Fills the summary's rounds, kills (each with its round), teams and damage from the freeze
// ends, the round results (ascending round ends), the kills and the hurts, all in demo order.
// Time: in proportion to the records and their logarithm (each tick's round is a binary search
// over the rounds' ends). When `results_cut` (round results were left out past their limit), the
// kills and hurts after the last round's end + 32 belong to rounds that are not kept: they are
// left out, and their number is returned.
std::size_t build_rounds(DemoSummary& summary, const std::vector<std::uint32_t>& freeze_ends,
                         const std::vector<RoundWin>& results, std::vector<SummaryKill> kills,
                         const std::vector<SummaryHurt>& hurts, bool results_cut = false);

}  // namespace zentrova::demos
