// Rounds and round scores at scale: the indexed build and scoring give what the round-by-round
// rules give (written out here as plainly as they read) on random summaries and on real demos;
// a summary of many rounds, kills and players is built and inspected in time proportional to its
// size; and what a demo can make its summary hold is bounded, the rest counted in one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include "demos/demo_forge.h"
#include "demos/inspect.h"
#include "demos/round_score.h"
#include "demos/summary.h"
#include "demos/summary_build.h"
#include "support/temp_home.h"
#include "tickreel/stream/byte_source.h"

namespace zentrova::demos {
namespace {

namespace zt = zentrova::testing;

// ---- The rules, one round and one kill at a time.

std::uint8_t plain_team_in_round(const DemoSummary& s, PlayerId player, std::uint32_t round) {
  if (auto it = s.teams.find({player, round}); it != s.teams.end()) return it->second;
  for (const auto& k : s.kills) {
    if (k.round == round && k.attacker == player) return k.attacker_team;
  }
  return 0;
}

std::uint32_t plain_round_of(const std::vector<DemoRound>& rounds, std::uint32_t tick) {
  for (const auto& r : rounds) {
    if (std::uint64_t{r.end} + 32 >= tick) return r.number;
  }
  return static_cast<std::uint32_t>(rounds.size());
}

void plain_build_rounds(DemoSummary& s, const std::vector<std::uint32_t>& freeze_ends,
                        const std::vector<RoundWin>& results, std::vector<SummaryKill> kills,
                        const std::vector<SummaryHurt>& hurts) {
  std::uint32_t prev = 0;
  for (const auto& result : results) {
    std::optional<std::uint32_t> start;
    for (std::uint32_t t : freeze_ends) {
      if (prev < t && t < result.tick && (!start || t > *start)) start = t;
    }
    s.rounds.push_back({static_cast<std::uint32_t>(s.rounds.size() + 1), start.value_or(prev), result.tick, result.winner});
    prev = result.tick;
  }
  for (auto& kill : kills) {
    kill.round = plain_round_of(s.rounds, kill.tick);
    if (kill.attacker != 0) s.teams[{kill.attacker, kill.round}] = kill.attacker_team;
    if (kill.victim != 0 && (kill.victim_team == 2 || kill.victim_team == 3)) {
      s.teams.try_emplace({kill.victim, kill.round}, kill.victim_team);
    }
    s.kills.push_back(std::move(kill));
  }
  for (const auto& hurt : hurts) {
    if (hurt.attacker_team == hurt.victim_team) continue;
    const std::uint32_t round = plain_round_of(s.rounds, hurt.tick);
    s.teams[{hurt.attacker, round}] = hurt.attacker_team;
    if (hurt.victim != 0 && (hurt.victim_team == 2 || hurt.victim_team == 3)) {
      s.teams.try_emplace({hurt.victim, round}, hurt.victim_team);
    }
    s.damage[{hurt.attacker, round}] += std::min<std::uint32_t>(hurt.damage, 100);
  }
}

// What score_round answers, reduced to what decides it: the kills, the clutch, the score and
// the flags.
struct Plain {
  std::vector<SummaryKill> kills;
  std::optional<std::uint32_t> clutch;
  double score = 0;
  std::uint32_t damage = 0;
  bool won = false, survived = false;
  bool operator==(const Plain&) const = default;
};

Plain reduced(const PlayerRound& g) { return {g.kills, g.clutch, g.score, g.damage, g.won, g.survived}; }

std::optional<Plain> plain_score_round(const DemoSummary& s, PlayerId player, const DemoRound& round) {
  Plain out;
  for (const auto& k : s.kills) {
    if (k.round == round.number && k.attacker == player && k.victim != player &&
        k.attacker_team != plain_team_in_round(s, k.victim, round.number)) {
      out.kills.push_back(k);
    }
  }
  std::stable_sort(out.kills.begin(), out.kills.end(), [](const auto& a, const auto& b) { return a.tick < b.tick; });
  if (auto it = s.damage.find({player, round.number}); it != s.damage.end()) out.damage = it->second;
  if (out.kills.empty() && out.damage < 100) return std::nullopt;
  const std::uint8_t team = out.kills.empty() ? plain_team_in_round(s, player, round.number) : out.kills.front().attacker_team;
  out.won = team != 0 && team == round.winner;
  out.survived = std::none_of(s.kills.begin(), s.kills.end(),
                              [&](const SummaryKill& k) { return k.round == round.number && k.victim == player; });
  if (!out.kills.empty() && out.won) {
    std::int64_t foes = 0, mates = 0;
    for (const auto& d : s.kills) {
      if (d.round != round.number || d.tick >= out.kills.front().tick) continue;
      if (plain_team_in_round(s, d.victim, round.number) != team) {
        ++foes;
      } else if (d.victim != player) {
        ++mates;
      }
    }
    const std::int64_t alive = std::max<std::int64_t>(5 - foes, 0);
    if (mates >= 4 && alive >= 2) out.clutch = static_cast<std::uint32_t>(alive);
  }
  const std::size_t n = out.kills.size();
  double score = n >= 5 ? 1000 : n == 4 ? 800 : out.clutch ? 600 + 20.0 * *out.clutch : n == 3 ? 400 : 0;
  score += 10.0 * static_cast<double>(n);
  for (const auto& k : out.kills) {
    if (k.headshot) score += 8;
    if (k.thrusmoke || k.noscope || k.attackerinair || k.attackerblind) score += 4;
    if (k.weapon == "awp" || k.weapon == "ssg08" || k.weapon == "knife" || k.weapon == "deagle") score += 2;
  }
  score += out.damage / 25.0;
  if (n >= 2) score += std::max(30.0 - 2.0 * static_cast<double>(out.kills.back().tick - out.kills.front().tick) / 64.0, 0.0);
  if (out.won) score += 6;
  if (out.survived) score += 3;
  out.score = score;
  return out;
}

// Every player of a summary: named, with a side, or killing.
std::vector<PlayerId> everyone(const DemoSummary& s) {
  std::vector<PlayerId> out;
  for (const auto& [id, name] : s.names) out.push_back(id);
  for (const auto& [key, side] : s.teams) out.push_back(key.first);
  for (const auto& [key, damage] : s.damage) out.push_back(key.first);
  for (const auto& k : s.kills) out.push_back(k.attacker);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Every round of every player, scored both ways.
void expect_same_scores(const DemoSummary& s) {
  const RoundScorer scorer(s);
  for (PlayerId p : everyone(s)) {
    std::vector<Plain> plain;
    for (const auto& r : s.rounds) {
      if (auto g = plain_score_round(s, p, r)) plain.push_back(*g);
      auto one = scorer.score(p, r);
      ASSERT_EQ(one.has_value(), plain_score_round(s, p, r).has_value()) << "player " << p << " round " << r.number;
    }
    std::vector<Plain> indexed;
    for (const auto& g : scorer.score_all(p)) indexed.push_back(reduced(g));
    ASSERT_EQ(indexed, plain) << "player " << p;
  }
}

// A summary's working records drawn at random: few rounds and players, so that ties, repeats,
// ticks out of order, kills outside every round and sides other than 2 and 3 all occur.
struct Records {
  std::vector<std::uint32_t> freeze_ends;
  std::vector<RoundWin> results;
  std::vector<SummaryKill> kills;
  std::vector<SummaryHurt> hurts;
};

Records random_records(std::mt19937& rng) {
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const auto tick_up_to = [&](std::uint32_t t) { return static_cast<std::uint32_t>(pick(0, static_cast<int>(t))); };
  const auto side = [&](PlayerId p) { return static_cast<std::uint8_t>(pick(0, 9) == 0 ? pick(0, 4) : 2 + p % 2); };
  Records r;
  std::uint32_t t = 0;
  for (int i = pick(1, 12); i > 0; --i) {
    t += static_cast<std::uint32_t>(pick(0, 400));
    if (pick(0, 3) != 0) r.freeze_ends.push_back(t + static_cast<std::uint32_t>(pick(0, 100)));
    if (pick(0, 5) == 0) r.freeze_ends.push_back(tick_up_to(5000));
    r.results.push_back({pick(0, 9) == 0 ? tick_up_to(5000) : t + 300, static_cast<std::uint8_t>(pick(2, 3))});
    t += 300;
  }
  const int players = pick(2, 14);
  for (int i = pick(0, 80); i > 0; --i) {
    static const char* const kWeapons[] = {"ak47", "awp", "", "weapon_knife", "deagle"};
    SummaryKill k;
    k.weapon = kWeapons[pick(0, 4)];
    k.attacker = pick(0, 8) == 0 ? 0 : static_cast<PlayerId>(pick(1, players));
    k.victim = static_cast<PlayerId>(pick(1, players));
    k.tick = tick_up_to(t + 100);
    k.headshot = pick(0, 1) == 1;
    k.noscope = pick(0, 5) == 0;
    k.attackerblind = pick(0, 5) == 0;
    k.attacker_team = k.attacker ? side(k.attacker) : 0;
    k.victim_team = side(k.victim);
    r.kills.push_back(k);
  }
  if (pick(0, 1) == 1) std::stable_sort(r.kills.begin(), r.kills.end(), [](auto& a, auto& b) { return a.tick < b.tick; });
  for (int i = pick(0, 120); i > 0; --i) {
    const auto attacker = static_cast<PlayerId>(pick(1, players)), victim = static_cast<PlayerId>(pick(1, players));
    r.hurts.push_back({attacker, victim, tick_up_to(t + 100), static_cast<std::uint32_t>(pick(0, 300)), side(attacker),
                       side(victim)});
  }
  return r;
}

TEST(RoundIndex, BuildAndScoresAgreeWithTheRulesOnRandomSummaries) {
  std::mt19937 rng(20240533);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const Records r = random_records(rng);
    DemoSummary built, plain;
    build_rounds(built, r.freeze_ends, r.results, r.kills, r.hurts);
    plain_build_rounds(plain, r.freeze_ends, r.results, r.kills, r.hurts);
    ASSERT_EQ(built.rounds, plain.rounds);
    ASSERT_EQ(built.kills, plain.kills);
    ASSERT_EQ(built.teams, plain.teams);
    ASSERT_EQ(built.damage, plain.damage);
    expect_same_scores(built);
    // Hand-made summaries may repeat a round number and name any winner.
    if (!built.rounds.empty() && i % 3 == 0) {
      built.rounds.push_back(built.rounds.front());
      built.rounds.back().winner = static_cast<std::uint8_t>(i % 5);
      expect_same_scores(built);
    }
  }
}

// Each real demo with round ends between its recorded kills and six forged rounds of kills and
// hits among its players after them.
TEST(RoundIndex, RealDemosScoreAsTheRulesSay) {
  for (const auto& path : zt::real_demos()) {
    SCOPED_TRACE(path.filename().string());
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> read{0};
    auto first = parse_demo_source(
        tickreel::make_memory_source(zt::forge_demo(path, {{100000, "round_end", {{"winner", 3}}}})), cancel, read);
    ASSERT_TRUE(first);
    std::uint32_t last = 0;
    for (const auto& [id, ticks] : first->activity) {
      for (std::uint32_t t : ticks) last = std::max(last, t);
    }
    std::vector<zt::ForgedEvent> events;
    std::uint32_t prev = 0;
    std::int64_t winner = 2;
    for (std::size_t i = 0; i + 1 < first->kills.size(); i += 2) {
      const std::uint32_t end = (first->kills[i].tick + first->kills[i + 1].tick) / 2 + 1;
      if (end <= prev + 2) continue;
      events.push_back({end, "round_end", {{"winner", winner}}});
      events.push_back({end + 2, "round_freeze_end", {}});
      winner = 5 - winner;
      prev = end;
    }
    std::mt19937 rng(last);
    std::uint32_t t = last + 50;
    for (std::int64_t round = 0; round < 6; ++round) {
      events.push_back({t, "round_freeze_end", {}});
      for (int k = 0; k < 8; ++k) {
        t += 10;
        const std::int64_t victim = rng() % 12, attacker = rng() % 12;
        events.push_back({t, "player_hurt", {{"userid", victim}, {"attacker", attacker}, {"dmg_health", std::int64_t(rng() % 150)}}});
        events.push_back({t,
                          "player_death",
                          {{"userid", victim}, {"attacker", attacker}, {"weapon", std::string(k % 2 ? "awp" : "ak47")},
                           {"headshot", rng() % 2 == 0}}});
      }
      t += 200;
      events.push_back({t, "round_end", {{"winner", 2 + round % 2}}});
      t += 30;
    }
    auto summary = parse_demo_source(tickreel::make_memory_source(zt::forge_demo(path, events)), cancel, read);
    ASSERT_TRUE(summary);
    EXPECT_GE(summary->rounds.size(), 6u);
    EXPECT_GT(summary->kills.size(), first->kills.size());
    expect_same_scores(*summary);
    EXPECT_FALSE(inspect_players(*summary, std::nullopt).empty());
  }
}

// 40,000 rounds with as many freeze ends, 50,000 kills and 200,000 hits among 1,000 players:
// round by round, the build alone compares every kill and hit with every round (some 10^10
// steps) and the inspection every player's every round with every kill. Built and inspected
// with the indexes it takes a second or two under the sanitizers; the bound is generous.
TEST(RoundIndex, ManyRoundsKillsAndPlayersInTimeProportionalToTheirNumber) {
  constexpr std::uint32_t kRounds = 40000, kKills = 50000, kHurts = 200000, kPlayers = 1000;
  std::vector<std::uint32_t> freeze_ends;
  std::vector<RoundWin> results;
  for (std::uint32_t r = 0; r < kRounds; ++r) {
    freeze_ends.push_back(r * 100 + 10);
    results.push_back({r * 100 + 90, static_cast<std::uint8_t>(2 + r % 2)});
  }
  std::vector<SummaryKill> kills;
  for (std::uint32_t i = 0; i < kKills; ++i) {
    SummaryKill k;
    k.weapon = "ak47";
    k.attacker = 1 + i % kPlayers;
    k.victim = 1 + (i * 7 + 3) % kPlayers;
    k.tick = (i % 50 == 0 ? 3 : i % kRounds) * 100 + 20 + i % 60;  // one round holds a thousand
    k.attacker_team = static_cast<std::uint8_t>(2 + k.attacker % 2);
    k.victim_team = static_cast<std::uint8_t>(2 + k.victim % 2);
    kills.push_back(k);
  }
  std::vector<SummaryHurt> hurts;
  for (std::uint32_t i = 0; i < kHurts; ++i) {
    const PlayerId a = 1 + i % kPlayers, v = 1 + (i * 3 + 1) % kPlayers;
    hurts.push_back({a, v, (i % kRounds) * 100 + 30, 60, static_cast<std::uint8_t>(2 + a % 2), static_cast<std::uint8_t>(2 + v % 2)});
  }

  const auto started = std::chrono::steady_clock::now();
  DemoSummary s;
  build_rounds(s, freeze_ends, results, kills, hurts);
  for (PlayerId p = 1; p <= kPlayers; ++p) s.names[p] = "p" + std::to_string(p);
  const auto players = inspect_players(s, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_EQ(s.rounds.size(), kRounds);
  EXPECT_EQ(s.rounds[5], (DemoRound{6, 510, 590, 3}));
  EXPECT_EQ(s.kills.size(), kKills);
  EXPECT_EQ(s.kills[50].round, 4u);
  EXPECT_FALSE(players.empty());
  EXPECT_LT(took, std::chrono::seconds(60));
}

// Each limit on a small forged demo, set just low enough to cut: what is kept, and the line
// that counts what was left out.
TEST(RoundIndex, WhatADemoCanMakeItsSummaryHoldIsBounded) {
  const auto path = zt::shared_dir() / "demos/cs2_14090.dem";
  const tickreel::Bytes bytes = zt::forge_demo(path, zt::two_round_events());
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> read{0};
  const auto whole = parse_demo_source(tickreel::make_memory_source(bytes), cancel, read);
  ASSERT_TRUE(whole);
  std::size_t ticks = 0;
  for (const auto& [id, list] : whole->activity) ticks += list.size();
  ASSERT_EQ(whole->rounds.size(), 2u);
  ASSERT_EQ(whole->kills.size(), 6u);

  struct Case {
    std::string what;
    SummaryLimits limits;
    std::string line;  // the diagnostic line: none when empty, only its beginning when it ends in "..."
    std::function<void(const DemoSummary&)> check;
  };
  const std::string some = "demo movie: the demo holds more than a summary keeps; left out: ...";
  const auto line = [](std::size_t results, std::size_t freezes, std::size_t kills, std::size_t hurts,
                       std::size_t activity, std::size_t players) {
    return "demo movie: the demo holds more than a summary keeps; left out: " + std::to_string(results) +
           " round results, " + std::to_string(freezes) + " freeze ends, " + std::to_string(kills) + " kills, " +
           std::to_string(hurts) + " hits, " + std::to_string(activity) + " activity ticks, " + std::to_string(players) +
           " references to further players\n";
  };
  const std::vector<Case> cases{
      {"everything within its limits", SummaryLimits{}, "",
       [&](const DemoSummary& s) { EXPECT_EQ(s.kills, whole->kills); }},
      // One round kept: the second round's end and its freeze end are left out, and with them
      // the two kills after the first round's end.
      {"one round", SummaryLimits{.rounds = 1}, line(1, 0, 2, 0, 0, 0),
       [&](const DemoSummary& s) {
         ASSERT_EQ(s.rounds.size(), 1u);
         EXPECT_EQ(s.rounds[0], whole->rounds[0]);
         EXPECT_EQ(s.kills, std::vector<SummaryKill>(whole->kills.begin(), whole->kills.begin() + 4));
       }},
      {"four kills", SummaryLimits{.kills = 4}, line(0, 0, 2, 0, 0, 0),
       [&](const DemoSummary& s) {
         EXPECT_EQ(s.rounds, whole->rounds);
         EXPECT_EQ(s.kills, std::vector<SummaryKill>(whole->kills.begin(), whole->kills.begin() + 4));
       }},
      {"no hits", SummaryLimits{.hurts = 0}, some,
       [&](const DemoSummary& s) {
         EXPECT_TRUE(s.damage.empty());
         EXPECT_EQ(s.kills, whole->kills);
       }},
      {"ten activity ticks", SummaryLimits{.activity_ticks = 10}, some,
       [&](const DemoSummary& s) {
         std::size_t kept = 0;
         for (const auto& [id, list] : s.activity) kept += list.size();
         EXPECT_EQ(kept, 10u);
       }},
      {"one player", SummaryLimits{.players = 1}, some,
       [&](const DemoSummary& s) {
         EXPECT_EQ(s.slots.size(), 1u);
         EXPECT_LE(s.names.size(), 1u);
         EXPECT_LE(s.activity.size(), 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    auto s = parse_demo_source(tickreel::make_memory_source(bytes), cancel, read, c.limits);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << err;
    c.check(*s);
    if (c.line.ends_with("...")) {
      EXPECT_TRUE(err.starts_with(c.line.substr(0, c.line.size() - 3))) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, c.line);
    }
  }
  // The hits and activity ticks the demo holds, so the cases above do cut.
  EXPECT_GT(ticks, 10u);
}

// A forged demo of 40,000 round ends and kills after them: the summary keeps the default
// limit's rounds, drops the kills of the rounds it does not keep, and says so.
TEST(RoundIndex, AForgedDemoOfManyRoundsKeepsItsLimit) {
  std::vector<zt::ForgedEvent> events;
  for (std::uint32_t r = 0; r < 40000; ++r) {
    const std::uint32_t t = 1000 + r * 4;
    events.push_back({t, "round_end", {{"winner", std::int64_t{2} + r % 2}}});
  }
  events.push_back({200000, "player_death", {{"userid", 10}, {"attacker", 8}, {"weapon", std::string("awp")}}});
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> read{0};
  ::testing::internal::CaptureStderr();
  auto s = parse_demo_source(
      tickreel::make_memory_source(zt::forge_demo(zt::shared_dir() / "demos/cs2_14090.dem", events)), cancel, read);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  const SummaryLimits limits;
  ASSERT_EQ(s->rounds.size(), limits.rounds);
  EXPECT_EQ(s->rounds.back().end, 1000 + (limits.rounds - 1) * 4);
  EXPECT_EQ(s->kills.size(), 2u);  // the demo's own two; the forged one came after the last kept round
  EXPECT_EQ(err, "demo movie: the demo holds more than a summary keeps; left out: 39000 round results, 0 freeze ends, "
                 "1 kills, 0 hits, 0 activity ticks, 0 references to further players\n");
}

}  // namespace
}  // namespace zentrova::demos
