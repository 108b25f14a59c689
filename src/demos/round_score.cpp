#include "demos/round_score.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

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

std::optional<PlayerRound> score_round(const DemoSummary& summary, PlayerId player, const DemoRound& round) {
  PlayerRound out;
  out.round = round;
  out.player = player;
  for (const auto& k : summary.kills) {
    if (k.round == round.number && k.attacker == player && k.victim != player &&
        k.attacker_team != summary.team_in_round(k.victim, round.number)) {
      out.kills.push_back(k);
    }
  }
  std::stable_sort(out.kills.begin(), out.kills.end(),
                   [](const SummaryKill& a, const SummaryKill& b) { return a.tick < b.tick; });
  if (auto it = summary.damage.find({player, round.number}); it != summary.damage.end()) out.damage = it->second;
  if (out.kills.empty() && out.damage < 100) return std::nullopt;

  const std::uint8_t team =
      out.kills.empty() ? summary.team_in_round(player, round.number) : out.kills.front().attacker_team;
  out.won = team != 0 && team == round.winner;
  out.survived = std::none_of(summary.kills.begin(), summary.kills.end(), [&](const SummaryKill& k) {
    return k.round == round.number && k.victim == player;
  });

  if (!out.kills.empty() && out.won) {
    const std::uint32_t first_tick = out.kills.front().tick;
    std::int64_t foes_down = 0, mates_down = 0;
    for (const auto& d : summary.kills) {
      if (d.round != round.number || d.tick >= first_tick) continue;
      if (summary.team_in_round(d.victim, round.number) != team) {
        ++foes_down;
      } else if (d.victim != player) {
        ++mates_down;
      }
    }
    const std::int64_t foes_alive = std::max<std::int64_t>(kTeamSize - foes_down, 0);
    if (mates_down >= kTeamSize - 1 && foes_alive >= 2) out.clutch = static_cast<std::uint32_t>(foes_alive);
  }

  const std::size_t n = out.kills.size();
  double base = 0;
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
    if (k.headshot) score += 8;
    if (special_kill(k)) score += 4;
    if (bonus_weapon(k)) score += 2;
  }
  score += out.damage / 25.0;
  if (n >= 2) {
    const double spread = static_cast<double>(out.kills.back().tick - out.kills.front().tick);
    score += std::max(30.0 - 2.0 * spread / 64.0, 0.0);
  }
  if (out.won) score += 6;
  if (out.survived) score += 3;
  out.score = score;
  return out;
}

std::vector<PlayerRound> score_rounds(const DemoSummary& summary, PlayerId player) {
  std::vector<PlayerRound> out;
  for (const auto& round : summary.rounds) {
    if (auto scored = score_round(summary, player, round)) out.push_back(std::move(*scored));
  }
  return out;
}

std::optional<PlayerRound> best_round(const DemoSummary& summary, PlayerId player) {
  std::optional<PlayerRound> best;
  for (auto& r : score_rounds(summary, player)) {
    if (!best || r.score > best->score) best = std::move(r);
  }
  return best;
}

}  // namespace zentrova::demos
