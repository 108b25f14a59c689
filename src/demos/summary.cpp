#include "demos/summary.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "demos/summary_build.h"

namespace zentrova::demos {

std::uint8_t DemoSummary::team_in_round(PlayerId player, std::uint32_t round) const {
  if (auto it = teams.find({player, round}); it != teams.end()) return it->second;
  for (const auto& k : kills) {
    if (k.round == round && k.attacker == player) return k.attacker_team;
  }
  return 0;
}

void ScoreSteps::set_score(std::uint8_t team, std::uint32_t score) {
  if (team == 2) current_[0] = score;
  if (team == 3) current_[1] = score;
}

void ScoreSteps::end_tick(std::uint32_t tick) {
  if (previous_[0] == current_[0] && previous_[1] == current_[1]) return;
  if (previous_[0] && previous_[1] && current_[0] && current_[1]) {
    const std::uint32_t p2 = *previous_[0], p3 = *previous_[1], c2 = *current_[0], c3 = *current_[1];
    std::uint8_t winner = 0;
    if (p2 != UINT32_MAX && c2 == p2 + 1 && c3 == p3) {
      winner = 2;
    } else if (p3 != UINT32_MAX && c3 == p3 + 1 && c2 == p2) {
      winner = 3;
    }
    if (winner != 0) append_capped(wins_, RoundWin{tick, winner}, limit_, cut_);
  }
  previous_[0] = current_[0];
  previous_[1] = current_[1];
}

namespace {

// The round of a tick: the number of the first round whose end + 32 is at least the tick, the
// last round when none is. Round ends need not ascend (a forged demo's ticks may go back), so
// the search runs over the running maximum of the ends: the first round at which that maximum
// reaches the tick is the first round whose own end does.
class RoundOfTick {
 public:
  explicit RoundOfTick(const std::vector<DemoRound>& rounds) : rounds_(rounds) {
    reach_.reserve(rounds.size());
    std::uint64_t most = 0;
    for (const auto& r : rounds) {
      most = std::max<std::uint64_t>(most, std::uint64_t{r.end} + 32);
      reach_.push_back(most);
    }
  }
  std::uint32_t operator()(std::uint32_t tick) const {
    const auto it = std::lower_bound(reach_.begin(), reach_.end(), std::uint64_t{tick});
    if (it == reach_.end()) return static_cast<std::uint32_t>(rounds_.size());
    return rounds_[static_cast<std::size_t>(it - reach_.begin())].number;
  }
  // Whether the tick comes after the last round's end + 32 (no round reaches it).
  bool past_all(std::uint32_t tick) const { return reach_.empty() || reach_.back() < tick; }

 private:
  const std::vector<DemoRound>& rounds_;
  std::vector<std::uint64_t> reach_;  // the greatest end + 32 up to each round
};

}  // namespace

std::size_t build_rounds(DemoSummary& summary, const std::vector<std::uint32_t>& freeze_ends,
                         const std::vector<RoundWin>& results, std::vector<SummaryKill> kills,
                         const std::vector<SummaryHurt>& hurts, bool results_cut) {
  // A round starts at the greatest freeze end strictly between the previous round's end and its
  // own, else at the previous end.
  std::vector<std::uint32_t> freezes(freeze_ends);
  std::sort(freezes.begin(), freezes.end());
  std::uint32_t prev = 0;
  for (const auto& result : results) {
    std::uint32_t start = prev;
    if (auto below = std::lower_bound(freezes.begin(), freezes.end(), result.tick); below != freezes.begin()) {
      if (*std::prev(below) > prev) start = *std::prev(below);
    }
    summary.rounds.push_back({static_cast<std::uint32_t>(summary.rounds.size() + 1), start, result.tick, result.winner});
    prev = result.tick;
  }
  const RoundOfTick round_of(summary.rounds);
  std::size_t left_out = 0;
  const auto kept = [&](std::uint32_t tick) {
    if (!results_cut || !round_of.past_all(tick)) return true;
    ++left_out;
    return false;
  };
  summary.kills.reserve(kills.size());
  for (auto& kill : kills) {
    if (!kept(kill.tick)) continue;
    kill.round = round_of(kill.tick);
    if (kill.attacker != 0) summary.teams[{kill.attacker, kill.round}] = kill.attacker_team;
    if (kill.victim != 0 && (kill.victim_team == 2 || kill.victim_team == 3)) {
      summary.teams.try_emplace({kill.victim, kill.round}, kill.victim_team);
    }
    summary.kills.push_back(std::move(kill));
  }
  for (const auto& hurt : hurts) {
    if (hurt.attacker_team == hurt.victim_team) continue;
    if (!kept(hurt.tick)) continue;
    const std::uint32_t round = round_of(hurt.tick);
    summary.teams[{hurt.attacker, round}] = hurt.attacker_team;
    if (hurt.victim != 0 && (hurt.victim_team == 2 || hurt.victim_team == 3)) {
      summary.teams.try_emplace({hurt.victim, round}, hurt.victim_team);
    }
    summary.damage[{hurt.attacker, round}] += std::min<std::uint32_t>(hurt.damage, 100);
  }
  return left_out;
}

std::optional<std::string> weapon_short_name(const std::vector<SummaryKill>& kills) {
  // (name, count) in order of first occurrence; a round holds a handful of kills.
  std::vector<std::pair<std::string_view, std::size_t>> counts;
  for (const auto& k : kills) {
    if (k.weapon.empty()) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == k.weapon; });
    if (it == counts.end()) {
      counts.emplace_back(k.weapon, 1);
    } else {
      ++it->second;
    }
  }
  if (counts.empty()) return std::nullopt;
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it->second > best->second) best = it;
  }
  std::string_view name = best->first;
  constexpr std::string_view kPrefix = "weapon_";
  if (name.size() >= kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
  return std::string(name);
}

std::string weapon_display_name(std::string_view short_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kNames{{
      {"ak47", "AK-47"},
      {"m4a1", "M4A4"},
      {"m4a1_silencer", "M4A1-S"},
      {"awp", "AWP"},
      {"ssg08", "SSG 08"},
      {"deagle", "Desert Eagle"},
      {"usp_silencer", "USP-S"},
      {"glock", "Glock-18"},
      {"famas", "FAMAS"},
      {"galilar", "Galil AR"},
      {"mac10", "MAC-10"},
      {"mp9", "MP9"},
      {"hegrenade", "HE Grenade"},
      {"knife", "Knife"},
      {"knife_t", "Knife"},
  }};
  for (const auto& [key, display] : kNames) {
    if (key == short_name) return std::string(display);
  }
  return std::string(short_name);
}

std::string round_label(const std::vector<SummaryKill>& kills, std::optional<std::uint32_t> clutch) {
  std::string label = kills.size() < 5 ? std::to_string(kills.size()) + "K" : "ACE";
  if (clutch) label += " \u00b7 1v" + std::to_string(*clutch);
  if (auto weapon = weapon_short_name(kills)) label += " \u00b7 " + weapon_display_name(*weapon);
  return label;
}

}  // namespace zentrova::demos
