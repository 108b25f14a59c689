#include "movie/director.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "movie/pacing.h"

namespace zentrova::movie {

namespace {

using Tick = std::int64_t;  // tick arithmetic is signed; ticks are written back as u32

constexpr Tick kShortestPart = 38;     // parts shorter than this are not filmed
constexpr Tick kGroupGap = 512;        // kills at most 8 seconds apart are one stretch
constexpr Tick kRevealTicks = 192;     // the intro: up to 3 seconds
constexpr Tick kAfterLastKill = 115;   // the stretch goes on this long after its last kill
constexpr Tick kAfterRoundEnd = 128;   // ... but not longer than 2 seconds after the round's end
constexpr Tick kBulletRoom = 16;       // the bullet shot starts this long before the kill
constexpr Tick kBulletAfter = 32;      // ... and ends this long after it
constexpr Tick kSlowBefore = 39;       // a slow part starts this long before the kill
constexpr Tick kSlowAfter = 45;        // ... and ends this long after it
constexpr Tick kReplayBefore = 160;    // a victim replay starts 2.5 seconds before the kill
constexpr Tick kReplayAfter = 38;      // ... and ends this long after it (kSlowAfter when slowed)
constexpr Tick kActionPastReplay = 25;  // the action runs on this long past a replayed kill

std::uint32_t tick32(Tick t) {
  return static_cast<std::uint32_t>(std::clamp<Tick>(t, 0, std::numeric_limits<std::uint32_t>::max()));
}

Tick floor0(Tick t) { return std::max<Tick>(t, 0); }

double span_seconds(Tick from, Tick to) { return static_cast<double>(to - from) / kTicksPerSecond; }

// Keeps the steps only when one of them is slowed, then sets the playback length.
void set_shot_steps(PlannedShot& shot, std::vector<ShotStep> steps) {
  const bool slowed = std::any_of(steps.begin(), steps.end(), [](const ShotStep& s) { return s.slow > 1; });
  shot.steps = slowed ? std::move(steps) : std::vector<ShotStep>{};
  shot.seconds = playback_seconds(shot);
}

struct Pair {
  const DemoKill* kill;
  KillChoice choice;
};
using Group = std::vector<Pair>;

// Plans one group into the plan.
class GroupPlanner {
 public:
  GroupPlanner(std::vector<PlannedShot>& plan, const Group& group, PlayerId player,
               const std::vector<std::uint32_t>& markers)
      : plan_(plan), group_(group), player_(player), markers_(markers), round_(group.front().kill->round) {}

  // Action from the player's eyes over [a, b]: cut by the pacing, or, around a kill tick, one
  // slowed part.
  void action(Tick a, Tick b, std::optional<Tick> kill_tick = std::nullopt) {
    if (b <= a || b - a < kShortestPart) return;
    std::vector<TakePart> parts;
    if (kill_tick) {
      parts.emplace_back(tick32(a), tick32(b));
    } else {
      parts = split_take_parts(tick32(a), tick32(b), markers_);
    }
    for (const auto& [p, q] : parts) {
      if (Tick{q} - Tick{p} < kShortestPart) continue;
      PlannedShot shot = base_shot(ShotKind::action, ShotCamera::eyes, player_, p, q);
      shot.kills = kills_in_span(p, q);
      if (kill_tick) {
        shot.kill_tick = tick32(*kill_tick);
        set_shot_steps(shot, slow_steps(p, q, tick32(*kill_tick)));
      }
      plan_.push_back(std::move(shot));
    }
  }

  void reveal(PlayerId victim, Tick from, Tick to) {
    plan_.push_back(base_shot(ShotKind::reveal, ShotCamera::eyes, victim, tick32(from), tick32(to)));
  }

  void bullet(const DemoKill& kill) {
    const Tick t = kill.tick;
    PlannedShot shot = base_shot(ShotKind::replay, ShotCamera::bullet, player_, tick32(t - kBulletRoom),
                                 tick32(t + kBulletAfter));
    shot.target = kill.victim;
    shot.aim = kill.hit_height;
    shot.kill_tick = tick32(t);
    shot.kills = {kill.id};
    set_shot_steps(shot, {{tick32(t + 8), 8}, {tick32(t + 16), 4}, {tick32(t + 32), 2}});
    plan_.push_back(std::move(shot));
  }

  // The kill again from the victim's eyes. A kill that the summary counts in a round although it
  // came before the round's start would give a replay that ends before it starts: none is made.
  void victim_replay(const DemoKill& kill, bool slow, Tick round_start) {
    const Tick t = kill.tick;
    const Tick from = std::max(floor0(t - kReplayBefore), round_start);
    const Tick to = t + (slow ? kSlowAfter : kReplayAfter);
    if (from > to) return;
    PlannedShot shot = base_shot(ShotKind::replay, ShotCamera::eyes, kill.victim, tick32(from), tick32(to));
    shot.kills = {kill.id};
    if (slow) {
      shot.kill_tick = tick32(t);
      set_shot_steps(shot, slow_steps(tick32(from), tick32(to), tick32(t)));
    }
    plan_.push_back(std::move(shot));
  }

 private:
  PlannedShot base_shot(ShotKind kind, ShotCamera camera, PlayerId subject, std::uint32_t from, std::uint32_t to) const {
    PlannedShot shot;
    shot.kind = kind;
    shot.camera = camera;
    shot.subject = subject;
    shot.round = round_;
    shot.start_tick = from;
    shot.end_tick = to;
    shot.aim = 1.0;
    shot.seconds = span_seconds(from, to);
    return shot;
  }

  std::vector<std::string> kills_in_span(std::uint32_t p, std::uint32_t q) const {
    std::vector<std::string> ids;
    for (const auto& pair : group_) {
      if (pair.kill->tick >= p && pair.kill->tick <= q) ids.push_back(pair.kill->id);
    }
    return ids;
  }

  std::vector<PlannedShot>& plan_;
  const Group& group_;
  PlayerId player_;
  const std::vector<std::uint32_t>& markers_;
  std::uint32_t round_;
};

// The choices joined to their kills, in tick order, one per tick; then cut into groups.
std::vector<Group> group_choices(const std::vector<DemoKill>& kills, const std::vector<KillChoice>& choices) {
  std::vector<Pair> pairs;
  for (const auto& choice : choices) {
    auto it = std::find_if(kills.begin(), kills.end(), [&](const DemoKill& k) { return k.id == choice.id; });
    if (it != kills.end()) pairs.push_back({&*it, choice});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.kill->tick < b.kill->tick; });
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const Pair& a, const Pair& b) { return a.kill->tick == b.kill->tick; }),
              pairs.end());

  std::vector<Group> groups;
  for (const auto& pair : pairs) {
    if (!groups.empty()) {
      Group& g = groups.back();
      if (pair.kill->round == g.front().kill->round && Tick{pair.kill->tick} - Tick{g.back().kill->tick} <= kGroupGap) {
        g.push_back(pair);
        continue;
      }
    }
    groups.push_back({pair});
  }
  return groups;
}

Tick lead_ticks(double lead_seconds) {
  const double seconds = std::isnan(lead_seconds) ? 1.0 : std::clamp(lead_seconds, 1.0, 8.0);
  return static_cast<Tick>(seconds * kTicksPerSecond);
}

}  // namespace

std::vector<ShotStep> slow_steps(std::uint32_t from, std::uint32_t to, std::uint32_t kill_tick) {
  const Tick a = from, b = to, t = kill_tick;
  const std::pair<Tick, std::uint32_t> candidates[] = {
      {floor0(t - 26), 1}, {floor0(t - 13), 2}, {t + 19, 4}, {t + 32, 2}, {b, 1}};
  std::vector<ShotStep> steps;
  Tick position = a;
  for (const auto& [to_tick, slow] : candidates) {
    const Tick clamped = std::clamp(to_tick, a, b);
    if (clamped <= position) continue;
    if (!steps.empty() && steps.back().slow == slow) {
      steps.back().to_tick = tick32(clamped);
    } else {
      steps.push_back({tick32(clamped), slow});
    }
    position = clamped;
  }
  return steps;
}

double playback_seconds(const PlannedShot& shot) {
  if (shot.steps.empty()) return span_seconds(shot.start_tick, shot.end_tick);
  Tick piece_start = shot.start_tick;
  Tick played = 0;
  for (const auto& step : shot.steps) {
    played += Tick{step.slow} * (Tick{step.to_tick} - piece_start);
    piece_start = step.to_tick;
  }
  return static_cast<double>(played) / kTicksPerSecond;
}

std::vector<PlannedShot> plan_shots(const demos::DemoSummary& summary, PlayerId player,
                                    const std::vector<DemoKill>& kills, const std::vector<KillChoice>& choices,
                                    const Direction& direction) {
  const std::vector<Group> groups = group_choices(kills, choices);
  const Tick lead = lead_ticks(direction.lead_seconds);
  static const std::vector<std::uint32_t> kNoActivity;
  const auto activity = summary.activity.find(player);
  const std::vector<std::uint32_t>& markers = activity == summary.activity.end() ? kNoActivity : activity->second;

  std::vector<PlannedShot> plan;
  for (std::size_t index = 0; index < groups.size(); ++index) {
    const Group& group = groups[index];
    const DemoKill& first = *group.front().kill;
    const DemoKill& last = *group.back().kill;
    auto round = std::find_if(summary.rounds.begin(), summary.rounds.end(),
                              [&](const demos::DemoRound& r) { return r.number == first.round; });
    if (round == summary.rounds.end()) continue;
    const Tick round_start = round->start;
    GroupPlanner planner(plan, group, player, markers);

    Tick cursor = std::max(floor0(Tick{first.tick} - lead), round_start);
    if (direction.intro && index == 0) {
      const Tick from = std::max(floor0(cursor - kRevealTicks), round_start);
      if (cursor - from >= kShortestPart) planner.reveal(first.victim, from, cursor);
    }
    const Tick end_limit = Tick{round->end} + kAfterRoundEnd;

    for (const auto& [kill, choice] : group) {
      const Tick t = kill->tick;
      const bool slow_kill = (choice.camera == KillCamera::bullet && !(kill->bullet && t >= cursor + kBulletRoom)) ||
                             (choice.camera == KillCamera::player && choice.slow);
      if (choice.camera == KillCamera::bullet && !slow_kill) {
        planner.action(cursor, t - kBulletRoom);
        planner.bullet(*kill);
        cursor = t + kBulletAfter;
      } else if (slow_kill) {
        const Tick slow_from = std::max(floor0(t - kSlowBefore), cursor);
        planner.action(cursor, slow_from);
        planner.action(slow_from, t + kSlowAfter, t);
        cursor = std::max(t + kSlowAfter, cursor);
      } else if (choice.camera == KillCamera::victim) {
        planner.action(cursor, t + kActionPastReplay);
        planner.victim_replay(*kill, choice.slow, round_start);
        cursor = std::max(cursor, t + kActionPastReplay);
      }
      // The player's camera without slow motion: the action around the kill shows it.
    }
    planner.action(cursor, std::max(cursor, std::min(Tick{last.tick} + kAfterLastKill, end_limit)));
  }
  return plan;
}

std::vector<KillChoice> suggest_kills(const std::vector<DemoKill>& kills) {
  if (kills.empty()) return {};
  // Each round's kills, in list order, and its total score.
  std::map<std::uint32_t, std::vector<const DemoKill*>> by_round;
  std::map<std::uint32_t, double> totals;
  for (const auto& k : kills) {
    by_round[k.round].push_back(&k);
    totals[k.round] += k.score;
  }
  std::vector<std::pair<std::uint32_t, double>> order(totals.begin(), totals.end());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });

  std::vector<const DemoKill*> picked;
  for (const auto& [round, total] : order) {
    const auto& round_kills = by_round[round];
    const bool clutch = std::any_of(round_kills.begin(), round_kills.end(),
                                    [](const DemoKill* k) { return k->mates_alive == 1 && k->foes_alive >= 2; });
    if (round_kills.size() < 3 && !clutch && picked.size() > 2) continue;
    if (picked.size() >= 3 && picked.size() + round_kills.size() >= 13) continue;
    picked.insert(picked.end(), round_kills.begin(), round_kills.end());
    if (picked.size() > 11) break;
  }
  std::stable_sort(picked.begin(), picked.end(), [](const DemoKill* a, const DemoKill* b) { return a->tick < b->tick; });

  // The last kill is featured; then the best-scored kills with a flag, one per round.
  const std::size_t target = std::max<std::size_t>(1, picked.size() / 3);
  std::vector<bool> featured(picked.size(), false);
  featured.back() = true;
  std::set<std::uint32_t> featured_rounds{picked.back()->round};
  std::size_t featured_count = 1;
  std::vector<std::size_t> by_score(picked.size() - 1);
  for (std::size_t i = 0; i < by_score.size(); ++i) by_score[i] = i;
  std::stable_sort(by_score.begin(), by_score.end(),
                   [&](std::size_t a, std::size_t b) { return picked[a]->score > picked[b]->score; });
  for (std::size_t i : by_score) {
    if (featured_count >= target) break;
    const DemoKill& k = *picked[i];
    if (featured_rounds.count(k.round) != 0) continue;
    if (k.headshot || k.no_scope || k.in_air || k.through_smoke || k.blind) {
      featured[i] = true;
      featured_rounds.insert(k.round);
      ++featured_count;
    }
  }

  std::vector<KillChoice> out;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    KillChoice choice;
    choice.id = picked[i]->id;
    if (i + 1 == picked.size()) {
      choice.camera = picked[i]->bullet ? KillCamera::bullet : KillCamera::victim;
      choice.slow = true;
    } else {
      choice.camera = featured[i] ? KillCamera::victim : KillCamera::player;
      choice.slow = false;
    }
    out.push_back(std::move(choice));
  }
  return out;
}

}  // namespace zentrova::movie
