// The summary's rules on plain data: rounds from round ends or team scores, the round of a kill
// or hurt, sides and damage per round, and the labels of a player's round.
#include <gtest/gtest.h>

#include "demos/summary.h"
#include "demos/summary_build.h"

namespace zentrova::demos {
namespace {

SummaryKill kill(PlayerId attacker, PlayerId victim, std::uint32_t tick, std::uint8_t at = 2, std::uint8_t vt = 3,
                 std::string weapon = "ak47") {
  SummaryKill k;
  k.attacker = attacker;
  k.victim = victim;
  k.tick = tick;
  k.attacker_team = at;
  k.victim_team = vt;
  k.weapon = std::move(weapon);
  return k;
}

TEST(BuildRounds, StartsAtTheLastFreezeEndBetweenTwoRoundEnds) {
  DemoSummary s;
  build_rounds(s, {50, 1100, 1500}, {{1000, 2}, {2000, 3}, {3000, 2}}, {}, {});
  ASSERT_EQ(s.rounds.size(), 3u);
  EXPECT_EQ(s.rounds[0], (DemoRound{1, 50, 1000, 2}));
  EXPECT_EQ(s.rounds[1], (DemoRound{2, 1500, 2000, 3}));  // 1100 and 1500 both lie between: the later
  EXPECT_EQ(s.rounds[2], (DemoRound{3, 2000, 3000, 2}));  // none after 2000: the previous end
}

TEST(BuildRounds, FirstRoundWithoutFreezeEndStartsAtZero) {
  DemoSummary s;
  build_rounds(s, {1000}, {{1000, 3}}, {}, {});  // a freeze end at the very end tick does not count
  ASSERT_EQ(s.rounds.size(), 1u);
  EXPECT_EQ(s.rounds[0].start, 0u);
}

TEST(BuildRounds, AKillUpTo32TicksAfterARoundEndBelongsToIt) {
  struct Case {
    std::uint32_t tick;
    std::uint32_t round;
  };
  for (const Case& c : {Case{1032, 1}, Case{1033, 2}, Case{2032, 2}, Case{2033, 2}, Case{0, 1}}) {
    DemoSummary s;
    build_rounds(s, {}, {{1000, 2}, {2000, 3}}, {kill(7, 8, c.tick)}, {});
    ASSERT_EQ(s.kills.size(), 1u);
    EXPECT_EQ(s.kills[0].round, c.round) << "tick " << c.tick;
  }
}

TEST(BuildRounds, SidesFromKillsAndHurtsAndDamageCappedPerHit) {
  DemoSummary s;
  std::vector<SummaryKill> kills{kill(7, 8, 100, 2, 3), kill(0, 9, 120, 0, 3), kill(8, 7, 130, 3, 0)};
  std::vector<SummaryHurt> hurts{
      {7, 8, 90, 250, 2, 3},   // counts 100
      {7, 8, 95, 30, 2, 3},    // 30 more
      {7, 9, 96, 80, 2, 2},    // same side: nothing
      {9, 7, 97, 40, 0, 0},    // both sides unknown (equal): nothing
      {10, 8, 98, 60, 3, 2},   // a hurt may change the attacker's side: written again
  };
  build_rounds(s, {}, {{1000, 2}}, kills, hurts);
  EXPECT_EQ(s.damage.at({7, 1}), 130u);
  EXPECT_FALSE(s.damage.contains({9, 1}));
  EXPECT_EQ(s.damage.at({10, 1}), 60u);
  EXPECT_EQ(s.teams.at({7, 1}), 2);
  EXPECT_EQ(s.teams.at({8, 1}), 3);   // first written by the kill of 8 as a victim, then 8's own kill
  EXPECT_EQ(s.teams.at({9, 1}), 3);
  EXPECT_FALSE(s.teams.contains({0, 1}));  // a kill by the world has no attacker entry
  EXPECT_EQ(s.teams.at({10, 1}), 3);
}

TEST(BuildRounds, AVictimSideIsWrittenOnlyOnceAndOnlyForPlayingSides) {
  DemoSummary s;
  build_rounds(s, {}, {{1000, 2}}, {kill(7, 8, 100, 2, 3), kill(9, 8, 110, 2, 2), kill(9, 11, 120, 2, 1)}, {});
  EXPECT_EQ(s.teams.at({8, 1}), 3);
  EXPECT_FALSE(s.teams.contains({11, 1}));  // spectators' side 1 is not kept
}

TEST(TeamInRound, FallsBackToTheFirstKillThenZero) {
  DemoSummary s;
  s.rounds = {{1, 0, 1000, 2}};
  s.kills = {kill(7, 8, 100, 2, 3)};
  s.kills[0].round = 1;
  s.teams[{8, 1}] = 3;
  EXPECT_EQ(s.team_in_round(8, 1), 3);
  EXPECT_EQ(s.team_in_round(7, 1), 2);  // no entry: the attacker side of 7's first kill
  EXPECT_EQ(s.team_in_round(9, 1), 0);
}

TEST(ScoreSteps, OneRoundPerScoreStepOfExactlyOne) {
  ScoreSteps steps;
  steps.set_score(2, 0);
  steps.end_tick(10);  // side 3 unknown yet: no round
  steps.set_score(3, 0);
  steps.end_tick(20);
  steps.set_score(2, 1);
  steps.end_tick(30);  // side 2 won
  steps.end_tick(31);  // nothing changed
  steps.set_score(3, 1);
  steps.end_tick(40);  // side 3 won
  steps.set_score(2, 3);
  steps.end_tick(50);  // a jump of two: no round
  steps.set_score(2, 4);
  steps.set_score(3, 2);
  steps.end_tick(60);  // both changed: no round
  steps.set_score(7, 9);
  steps.end_tick(70);  // other team numbers are ignored
  ASSERT_EQ(steps.wins().size(), 2u);
  EXPECT_EQ(steps.wins()[0].tick, 30u);
  EXPECT_EQ(steps.wins()[0].winner, 2);
  EXPECT_EQ(steps.wins()[1].tick, 40u);
  EXPECT_EQ(steps.wins()[1].winner, 3);
}

TEST(RoundLabel, PiecesJoinedWithMiddleDots) {
  struct Case {
    std::vector<std::string> weapons;
    std::optional<std::uint32_t> clutch;
    std::string label;
  };
  const std::vector<Case> cases{
      {{"awp", "awp"}, 3, "2K \u00b7 1v3 \u00b7 AWP"},
      {{"ak47", "ak47", "m4a1", "deagle", "deagle"}, std::nullopt, "ACE \u00b7 AK-47"},  // tie: first met
      {{"weapon_mystery", "weapon_mystery", "knife_t"}, std::nullopt, "3K \u00b7 mystery"},
      {{"", ""}, std::nullopt, "2K"},
      {{}, std::nullopt, "0K"},
      {{"m4a1_silencer", "usp_silencer", "usp_silencer"}, 2, "3K \u00b7 1v2 \u00b7 USP-S"},
  };
  for (const auto& c : cases) {
    std::vector<SummaryKill> kills;
    for (const auto& w : c.weapons) kills.push_back(kill(1, 2, 10, 2, 3, w));
    EXPECT_EQ(round_label(kills, c.clutch), c.label);
  }
}

TEST(WeaponShortName, MostUsedWithoutPrefixOrNone) {
  std::vector<SummaryKill> kills{kill(1, 2, 1, 2, 3, "weapon_"), kill(1, 3, 2, 2, 3, "weapon_")};
  EXPECT_EQ(weapon_short_name(kills), "");  // exactly the prefix: dropped to nothing
  kills = {kill(1, 2, 1, 2, 3, "")};
  EXPECT_EQ(weapon_short_name(kills), std::nullopt);
  kills = {kill(1, 2, 1, 2, 3, "glock"), kill(1, 3, 2, 2, 3, "hegrenade"), kill(1, 4, 3, 2, 3, "hegrenade")};
  EXPECT_EQ(weapon_short_name(kills), "hegrenade");
  EXPECT_EQ(weapon_display_name("hegrenade"), "HE Grenade");
}

}  // namespace
}  // namespace zentrova::demos
