#include "demos/summary.h"

#include <algorithm>
#include <array>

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
    if (p2 != UINT32_MAX && c2 == p2 + 1 && c3 == p3) {
      wins_.push_back({tick, 2});
    } else if (p3 != UINT32_MAX && c3 == p3 + 1 && c2 == p2) {
      wins_.push_back({tick, 3});
    }
  }
  previous_[0] = current_[0];
  previous_[1] = current_[1];
}

namespace {

// The number of the first round whose end + 32 is at least the tick; the last round otherwise.
std::uint32_t round_of(const std::vector<DemoRound>& rounds, std::uint32_t tick) {
  for (const auto& r : rounds) {
    if (std::uint64_t{r.end} + 32 >= tick) return r.number;
  }
  return static_cast<std::uint32_t>(rounds.size());
}

}  // namespace

void build_rounds(DemoSummary& summary, const std::vector<std::uint32_t>& freeze_ends,
                  const std::vector<RoundWin>& results, std::vector<SummaryKill> kills,
                  const std::vector<SummaryHurt>& hurts) {
  std::uint32_t prev = 0;
  for (const auto& result : results) {
    std::optional<std::uint32_t> start;
    for (std::uint32_t t : freeze_ends) {
      if (prev < t && t < result.tick && (!start || t > *start)) start = t;
    }
    summary.rounds.push_back({static_cast<std::uint32_t>(summary.rounds.size() + 1), start.value_or(prev), result.tick,
                              result.winner});
    prev = result.tick;
  }
  for (auto& kill : kills) {
    kill.round = round_of(summary.rounds, kill.tick);
    if (kill.attacker != 0) summary.teams[{kill.attacker, kill.round}] = kill.attacker_team;
    if (kill.victim != 0 && (kill.victim_team == 2 || kill.victim_team == 3)) {
      summary.teams.try_emplace({kill.victim, kill.round}, kill.victim_team);
    }
    summary.kills.push_back(std::move(kill));
  }
  for (const auto& hurt : hurts) {
    if (hurt.attacker_team == hurt.victim_team) continue;
    const std::uint32_t round = round_of(summary.rounds, hurt.tick);
    summary.teams[{hurt.attacker, round}] = hurt.attacker_team;
    if (hurt.victim != 0 && (hurt.victim_team == 2 || hurt.victim_team == 3)) {
      summary.teams.try_emplace({hurt.victim, round}, hurt.victim_team);
    }
    summary.damage[{hurt.attacker, round}] += std::min<std::uint32_t>(hurt.damage, 100);
  }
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
