/*
 * Rates how good one player's round is as a highlight, from a summary's kills, damage and team
 * table. The constructor sorts kill positions three ways (by attacker, by victim, and by round
 * alone under player key 0) and cuts each order into runs of equal (player, round). Beside these
 * it keeps per-kill victim sides and prefix counts of victims per side. score then finds the
 * player's runs by binary search to collect kills, detect a clutch and add bonuses, and score_all
 * first gathers the candidate round numbers. The free functions build a throwaway scorer for each
 * call.
 */
#include "demos/round_score.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <tuple>

namespace zentrova::demos {

namespace {

// Teams hold five players each.
constexpr std::int64_t kTeamSize = 5;

bool special_kill(const SummaryKill& k) { return k.thrusmoke || k.noscope || k.attackerinair || k.attackerblind; }

bool bonus_weapon(const SummaryKill& k) {
  for (std::string_view w : {"awp", "ssg08", "knife", "deagle"}) {
    if (k.weapon == w) return true;
  }
  return false;
}

}  // namespace

RoundScorer::RoundScorer(const DemoSummary& summary) : summary_(summary) {
  const auto& kills = summary.kills;
  const auto count = static_cast<std::uint32_t>(kills.size());
  const auto build = [&](Index& index, PlayerId SummaryKill::*who) {
    // A null member pointer keys every kill as player 0, which turns by_round_ into one run per
    // round.
    const auto player = [&](const SummaryKill& k) { return who ? k.*who : PlayerId{0}; };
    index.order.resize(count);
    std::iota(index.order.begin(), index.order.end(), 0u);
    std::sort(index.order.begin(), index.order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const SummaryKill& x = kills[a];
      const SummaryKill& y = kills[b];
      // The position breaks ties, so the order is total and kills on the same tick keep demo
      // order.
      return std::tuple(player(x), x.round, x.tick, a) < std::tuple(player(y), y.round, y.tick, b);
    });
    // Cuts the sorted order into maximal runs of equal (player, round); e.g. positions 0 to 2 in
    // round 4 and 3 to 4 in round 5 give runs [0,3) and [3,5). Runs come out sorted by (player,
    // round), which Index::find relies on.
    for (std::uint32_t i = 0; i < count;) {
      const SummaryKill& first = kills[index.order[i]];
      std::uint32_t j = i + 1;
      while (j < count && player(kills[index.order[j]]) == player(first) && kills[index.order[j]].round == first.round) {
        ++j;
      }
      index.runs.push_back({player(first), first.round, i, j});
      i = j;
    }
  };
  build(by_killer_, &SummaryKill::attacker);
  build(by_victim_, &SummaryKill::victim);
  build(by_round_, nullptr);

  first_kill_team_.reserve(by_killer_.runs.size());
  for (const Run& run : by_killer_.runs) {
    // The smallest kill position in the run is its earliest kill in demo order, not necessarily
    // its earliest tick.
    const auto first = std::min_element(by_killer_.order.begin() + run.begin, by_killer_.order.begin() + run.end);
    first_kill_team_.push_back(kills[*first].attacker_team);
  }
  victim_team_.reserve(count);
  // team_in_round reads by_killer_ and first_kill_team_, so both must be built before this loop.
  for (const auto& k : kills) victim_team_.push_back(team_in_round(k.victim, k.round));
  // Prefix sums over by_round_ positions: side2_before_[q] counts side-2 victims at positions
  // [0,q). Any difference of two entries therefore counts a range in constant time.
  side2_before_.assign(count + 1, 0);
  side3_before_.assign(count + 1, 0);
  for (std::uint32_t q = 0; q < count; ++q) {
    const std::uint8_t side = victim_team_[by_round_.order[q]];
    side2_before_[q + 1] = side2_before_[q] + (side == 2 ? 1 : 0);
    side3_before_[q + 1] = side3_before_[q] + (side == 3 ? 1 : 0);
  }
  round_places_.reserve(summary.rounds.size());
  // Sorted (number, place) pairs let score_all find every place a round number occupies,
  // duplicates included.
  for (std::uint32_t i = 0; i < summary.rounds.size(); ++i) round_places_.emplace_back(summary.rounds[i].number, i);
  std::sort(round_places_.begin(), round_places_.end());
}

const RoundScorer::Run* RoundScorer::Index::find(PlayerId player, std::uint32_t round) const {
  // Binary search over runs sorted by (player, round); a miss returns nullptr.
  const auto it = std::lower_bound(runs.begin(), runs.end(), std::pair(player, round), [](const Run& r, const auto& key) {
    return std::pair(r.player, r.round) < key;
  });
  if (it == runs.end() || it->player != player || it->round != round) return nullptr;
  return &*it;
}

// The `teams` entry, else the side at the player's first kill of the round in demo order, else 0.
std::uint8_t RoundScorer::team_in_round(PlayerId player, std::uint32_t round) const {
  if (auto it = summary_.teams.find({player, round}); it != summary_.teams.end()) return it->second;
  if (const Run* run = by_killer_.find(player, round)) {
    return first_kill_team_[static_cast<std::size_t>(run - by_killer_.runs.data())];
  }
  return 0;
}

std::optional<PlayerRound> RoundScorer::score(PlayerId player, const DemoRound& round) const {
  const auto& kills = summary_.kills;
  const std::uint32_t number = round.number;
  PlayerRound out;
  out.round = round;
  out.player = player;
  if (const Run* mine = by_killer_.find(player, number)) {
    for (std::uint32_t q = mine->begin; q < mine->end; ++q) {
      const std::uint32_t i = by_killer_.order[q];
      // Suicides and kills of a victim on the killer's own side, as victim_team_ resolves it, are
      // left out.
      if (kills[i].victim != player && kills[i].attacker_team != victim_team_[i]) out.kills.push_back(kills[i]);
    }
  }
  if (auto it = summary_.damage.find({player, number}); it != summary_.damage.end()) out.damage = it->second;
  // A round with no counted kill and under 100 damage does not score at all.
  if (out.kills.empty() && out.damage < 100) return std::nullopt;

  // With kills, the side is the attacker side at the first kill in tick order. Otherwise it falls
  // back to team_in_round, whose 0 can never win.
  const std::uint8_t team = out.kills.empty() ? team_in_round(player, number) : out.kills.front().attacker_team;
  out.won = team != 0 && team == round.winner;
  const Run* deaths = by_victim_.find(player, number);
  out.survived = deaths == nullptr;

  if (!out.kills.empty() && out.won) {
    // The round's deaths before the player's first kill: those of the player's side (the player's
    // own aside) and the others.
    const std::uint32_t first_tick = out.kills.front().tick;
    // Each run is tick-sorted, so partition_point returns the order position of the first kill at
    // or after first_tick. Kills on that same tick do not count as before.
    const auto before = [&](const Index& index, const Run& run) {
      const auto from = index.order.begin() + run.begin, to = index.order.begin() + run.end;
      return static_cast<std::uint32_t>(
          std::partition_point(from, to, [&](std::uint32_t i) { return kills[i].tick < first_tick; }) -
          index.order.begin());
    };
    std::int64_t down = 0, same_side = 0;
    // by_round_ keys every run as player 0, so this finds the whole round.
    if (const Run* all = by_round_.find(0, number)) {
      const std::uint32_t cut = before(by_round_, *all);
      down = cut - all->begin;
      // Prefix differences count victims of the player's side before the cut without a scan.
      if (team == 2) {
        same_side = side2_before_[cut] - side2_before_[all->begin];
      } else if (team == 3) {
        same_side = side3_before_[cut] - side3_before_[all->begin];
      } else {
        // Only made-up summaries have other winners.
        for (std::uint32_t q = all->begin; q < cut; ++q) same_side += victim_team_[by_round_.order[q]] == team ? 1 : 0;
      }
    }
    std::int64_t own = 0;
    // The player's own deaths before the first kill are taken out of the same-side count, but only
    // when the player's round side is the side at the kill.
    if (deaths && team_in_round(player, number) == team) own = before(by_victim_, *deaths) - deaths->begin;
    const std::int64_t foes_down = down - same_side, mates_down = same_side - own;
    const std::int64_t foes_alive = std::max<std::int64_t>(kTeamSize - foes_down, 0);
    // Example: with 4 mates down and 2 foes down before the first kill, foes_alive is 3 and clutch
    // is 3. With 4 foes down only one is left, so no clutch is recorded.
    if (mates_down >= kTeamSize - 1 && foes_alive >= 2) out.clutch = static_cast<std::uint32_t>(foes_alive);
  }

  const std::size_t n = out.kills.size();
  double base = 0;
  // The tiers are exclusive: five or more kills give 1000, four give 800, a clutch gives 600 plus
  // 20 per foe alive (a 1v3 gives 660), three give 400, otherwise 0.
  if (n >= 5) {
    base = 1000;
  } else if (n == 4) {
    base = 800;
  } else if (out.clutch) {
    base = 600 + 20.0 * *out.clutch;
  } else if (n == 3) {
    base = 400;
  }
  double score = base + 10.0 * static_cast<double>(n);
  for (const auto& k : out.kills) {
    // Per kill: a headshot adds 8, any special condition adds 4 once, and a listed weapon adds 2.
    if (k.headshot) score += 8;
    if (special_kill(k)) score += 4;
    if (bonus_weapon(k)) score += 2;
  }
  // Damage adds one point per 25; e.g. 150 damage adds 6.
  score += out.damage / 25.0;
  if (n >= 2) {
    const double spread = static_cast<double>(out.kills.back().tick - out.kills.front().tick);
    // The spread is in ticks, and the bonus drops by 2 per 64 ticks. Kills 128 ticks apart add 30
    // - 4 = 26, and from 960 ticks on the bonus is 0.
    score += std::max(30.0 - 2.0 * spread / 64.0, 0.0);
  }
  if (out.won) score += 6;
  if (out.survived) score += 3;
  out.score = score;
  return out;
}

std::vector<PlayerRound> RoundScorer::score_all(PlayerId player) const {
  // Only a round with a kill by the player or 100 damage from the player can score.
  std::vector<std::uint32_t> numbers;
  // Runs are sorted by player first, so a search on player alone lands on the first of that
  // player's kill rounds.
  auto run = std::lower_bound(by_killer_.runs.begin(), by_killer_.runs.end(), player,
                              [](const Run& r, PlayerId p) { return r.player < p; });
  for (; run != by_killer_.runs.end() && run->player == player; ++run) numbers.push_back(run->round);
  // damage is ordered by (player, round), so this walks only the player's entries.
  for (auto it = summary_.damage.lower_bound({player, 0}); it != summary_.damage.end() && it->first.first == player;
       ++it) {
    if (it->second >= 100) numbers.push_back(it->first.second);
  }
  std::sort(numbers.begin(), numbers.end());
  // A round with both kills and 100 damage would otherwise be scored twice.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<std::uint32_t> places;
  for (std::uint32_t number : numbers) {
    // A number may appear at several places in rounds; each is scored, and sorting the places
    // restores summary order.
    for (auto it = std::lower_bound(round_places_.begin(), round_places_.end(), std::pair(number, 0u));
         it != round_places_.end() && it->first == number; ++it) {
      places.push_back(it->second);
    }
  }
  std::sort(places.begin(), places.end());
  std::vector<PlayerRound> out;
  for (std::uint32_t place : places) {
    if (auto scored = score(player, summary_.rounds[place])) out.push_back(std::move(*scored));
  }
  return out;
}

std::optional<PlayerRound> score_round(const DemoSummary& summary, PlayerId player, const DemoRound& round) {
  return RoundScorer(summary).score(player, round);
}

std::vector<PlayerRound> score_rounds(const DemoSummary& summary, PlayerId player) {
  return RoundScorer(summary).score_all(player);
}

std::optional<PlayerRound> best_round(const DemoSummary& summary, PlayerId player) {
  std::optional<PlayerRound> best;
  for (auto& r : score_rounds(summary, player)) {
    // Strict comparison keeps the earliest of equal scores.
    if (!best || r.score > best->score) best = std::move(r);
  }
  return best;
}

}  // namespace zentrova::demos
