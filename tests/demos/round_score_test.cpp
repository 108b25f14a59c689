// Round scores and the inspection's choice of rounds and players, on hand-made summaries.
#include <gtest/gtest.h>

#include "demos/inspect.h"
#include "demos/round_score.h"

namespace zentrova::demos {
namespace {

// A 17-digit id; the Inspect test shows it serialized as a quoted string.
constexpr PlayerId kMe = 76561198000000001;

// A one-round summary (round 1: ticks 100 to 5000, won by side 2) that tests add kills to.
struct Round {
  DemoSummary s;
  Round() {
    s.rounds = {{1, 100, 5000, 2}};
    s.names = {{kMe, "me"}};
  }
  // Records sides the way the summary build does: the attacker's side overwrites any earlier one,
  // and the victim's side is set only if the round has none yet and only when it is 2 or 3. The
  // returned reference points into s.kills, so it is valid only until the next kill() call,
  // because push_back may reallocate.
  SummaryKill& kill(PlayerId attacker, PlayerId victim, std::uint32_t tick, std::uint8_t at = 2, std::uint8_t vt = 3,
                    std::string weapon = "ak47") {
    SummaryKill k;
    k.attacker = attacker;
    k.victim = victim;
    k.tick = tick;
    k.round = 1;
    k.attacker_team = at;
    k.victim_team = vt;
    k.weapon = std::move(weapon);
    s.kills.push_back(k);
    if (attacker) s.teams[{attacker, 1}] = at;
    if (victim && (vt == 2 || vt == 3)) s.teams.try_emplace({victim, 1}, vt);
    return s.kills.back();
  }
  std::optional<PlayerRound> score(PlayerId p = kMe) const { return score_round(s, p, s.rounds[0]); }
};

// The score is damage/25 plus 6 for a win and 3 for surviving: 100 gives 4+6+3 and 250 gives
// 10+6+3. At 99 with no kills there is no scored round. Won depends on whether the player's side
// matches winner 2.
TEST(ScoreRound, DamageAloneScoresFromOneHundred) {
  for (const auto& [damage, won, expected] : std::vector<std::tuple<std::uint32_t, bool, std::optional<double>>>{
           {100, true, 4 + 6 + 3}, {100, false, 4 + 3}, {99, true, std::nullopt}, {250, true, 10 + 6 + 3}}) {
    Round r;
    r.s.damage[{kMe, 1}] = damage;
    r.s.teams[{kMe, 1}] = won ? 2 : 3;
    auto g = r.score();
    ASSERT_EQ(g.has_value(), expected.has_value()) << damage;
    if (!g) continue;
    EXPECT_DOUBLE_EQ(g->score, *expected);
    EXPECT_TRUE(g->kills.empty());
    EXPECT_EQ(g->won, won);
    EXPECT_TRUE(g->survived);
  }
}

// Foes are the two dead on side 3 and mates the four dead on side 2, so alive is 5-2=3 and the
// clutch is 3. Two kills get a base of 600+20*3=660; four kills get the four-kill base of 800,
// which is chosen before the clutch. The kills are 64 ticks apart, so speed is 30-2*(n-1): 28 for
// two kills and 24 for four.
TEST(ScoreRound, ClutchAfterFourMatesDownAndItsBase) {
  // Two foes and four mates die before my first kill; I kill two (or four) more.
  for (int my_kills : {2, 4}) {
    Round r;
    r.kill(20, 30, 200, 2, 3);  // two foes down
    r.kill(21, 31, 210, 2, 3);
    for (PlayerId mate : {40, 41, 42, 43}) r.kill(50 + mate, mate, 300 + static_cast<std::uint32_t>(mate), 3, 2);
    for (int k = 0; k < my_kills; ++k) r.kill(kMe, 60 + k, 1000 + 64 * static_cast<std::uint32_t>(k));
    auto g = r.score();
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->clutch);
    EXPECT_EQ(*g->clutch, 3u);  // five foes less two down
    const double base = my_kills == 2 ? 660 : 800;
    const double speed = std::max(30.0 - 2.0 * 64 * (my_kills - 1) / 64.0, 0.0);
    EXPECT_DOUBLE_EQ(g->score, base + 10.0 * my_kills + speed + 6 + 3);
  }
}

// Three mates down is below the four a clutch needs. In the lost round my side 2 is not the winner
// 3, so won is false and the clutch is never computed.
TEST(ScoreRound, NoClutchWithThreeMatesDownOrALostRound) {
  Round r;
  for (PlayerId mate : {40, 41, 42}) r.kill(50 + mate, mate, 300 + static_cast<std::uint32_t>(mate), 3, 2);
  r.kill(kMe, 60, 1000);
  r.kill(kMe, 61, 1064);
  auto g = r.score();
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->clutch);
  Round lost;
  lost.s.rounds[0].winner = 3;
  for (PlayerId mate : {40, 41, 42, 43}) lost.kill(50 + mate, mate, 300 + static_cast<std::uint32_t>(mate), 3, 2);
  lost.kill(kMe, 60, 1000);
  lost.kill(kMe, 61, 1064);
  EXPECT_FALSE(lost.score()->clutch);
  EXPECT_FALSE(lost.score()->won);
}

// With seven foes down, 5-7 is clamped to 0, below the two foes a clutch needs alive.
TEST(ScoreRound, FoesAliveNeverBelowZeroSoNoClutch) {
  Round r;
  for (PlayerId foe = 30; foe < 37; ++foe) r.kill(20, foe, 200 + static_cast<std::uint32_t>(foe), 2, 3);  // seven down
  for (PlayerId mate : {40, 41, 42, 43}) r.kill(50 + mate, mate, 300 + static_cast<std::uint32_t>(mate), 3, 2);
  r.kill(kMe, 60, 1000);
  r.kill(kMe, 61, 1010);
  auto g = r.score();
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->clutch);
}

TEST(ScoreRound, SpeedTermAndBonusesPerKill) {
  struct Case {
    std::uint32_t gap;
    std::vector<std::string> weapons;
    bool headshot, special;
    double expected;
  };
  // Base 0 for two kills; 20 for the kills; won 6; survived 3.
  const std::vector<Case> cases{
      {64, {"ak47", "ak47"}, false, false, 28 + 20 + 9},
      {15 * 64, {"ak47", "ak47"}, false, false, 0 + 20 + 9},
      {0, {"knife_t", "knife_t"}, false, false, 30 + 20 + 9},
      {0, {"awp", "knife"}, false, false, 30 + 20 + 9 + 4},
      {0, {"deagle", "ssg08"}, true, true, 30 + 20 + 9 + 4 + 16 + 8},
  };
  // Speed is 30-2*gap/64: a gap of 64 gives 28, a gap of 15*64 gives 0 and a gap of 0 gives 30.
  // "knife_t" gets no weapon bonus because only exact names count, while awp and knife give 2
  // each. deagle and ssg08 give 4, two headshots 16, and noscope on one kill plus blind on the
  // other 8.
  for (const auto& c : cases) {
    Round r;
    auto& a = r.kill(kMe, 60, 1000, 2, 3, c.weapons[0]);
    a.headshot = c.headshot;
    a.noscope = c.special;
    auto& b = r.kill(kMe, 61, 1000 + c.gap, 2, 3, c.weapons[1]);
    b.headshot = c.headshot;
    b.attackerblind = c.special;
    EXPECT_DOUBLE_EQ(r.score()->score, c.expected) << c.weapons[0] << " " << c.gap;
  }
}

// The mate kill fails the side test (2 against 2), the suicide fails victim != player, and the
// death by player 80 makes survived false.
TEST(ScoreRound, OnlyKillsOfTheOtherSideCountAndDeathEndsSurvival) {
  Round r;
  r.kill(kMe, 60, 1000);
  r.kill(kMe, 70, 1010, 2, 2);      // a team mate: not counted
  r.kill(kMe, kMe, 1020, 2, 2);     // a suicide: not counted
  r.kill(80, kMe, 1100, 3, 2);      // I die
  auto g = r.score();
  ASSERT_TRUE(g);
  ASSERT_EQ(g->kills.size(), 1u);
  EXPECT_FALSE(g->survived);
}

// Rounds 1 and 2 each have two kills 100 ticks apart, so both score 20+26.875+6+3. Round 3 has a
// single kill for 19. best_round takes the earlier of the tie, and player 999 has no scored round
// at all.
TEST(ScoreRound, KillsInTickOrderAndBestRoundPrefersTheEarlierOfEqualScores) {
  DemoSummary s;
  s.rounds = {{1, 0, 1000, 2}, {2, 1000, 2000, 2}, {3, 2000, 3000, 2}};
  auto add = [&](std::uint32_t round, std::uint32_t tick) {
    SummaryKill k;
    k.attacker = kMe;
    k.victim = 100 + tick;
    k.tick = tick;
    k.round = round;
    k.attacker_team = 2;
    k.victim_team = 3;
    s.kills.push_back(k);
    s.teams[{kMe, round}] = 2;
    s.teams[{k.victim, round}] = 3;
  };
  add(1, 500);
  add(1, 400);  // recorded out of order
  add(2, 1500);
  add(2, 1600);
  add(3, 2500);
  auto rounds = score_rounds(s, kMe);
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(rounds[0].kills[0].tick, 400u);
  EXPECT_DOUBLE_EQ(rounds[0].score, rounds[1].score);
  EXPECT_EQ(best_round(s, kMe)->round.number, 1u);
  EXPECT_FALSE(best_round(s, 999));
}

// A single kill still scores, but the inspection lists only rounds with two or more kills or a
// clutch. The label pairs the kill count with the weapon's display name, and you is false because
// no local player is passed.
TEST(Inspect, ListsOnlyRoundsWithTwoKillsOrAClutch) {
  Round one;
  one.kill(kMe, 60, 1000);
  EXPECT_TRUE(inspect_players(one.s, std::nullopt).empty());

  Round two;
  two.kill(kMe, 60, 1000);
  two.kill(kMe, 61, 1100);
  auto players = inspect_players(two.s, std::nullopt);
  ASSERT_EQ(players.size(), 1u);
  ASSERT_EQ(players[0].rounds.size(), 1u);
  EXPECT_TRUE(players[0].rounds[0].best);
  EXPECT_EQ(players[0].rounds[0].label, "2K \u00b7 AK-47");
  EXPECT_EQ(players[0].rounds[0].weapon, "ak47");
  EXPECT_FALSE(players[0].you);
}

// zed's three kills get the 400 base; amy and bob have identical two-kill rounds, and bob's zero
// damage adds 0/25. The local player is placed first regardless of score. The JSON check compares
// only a prefix: the id as a string, the name, then the start of the next key.
TEST(Inspect, TheLocalPlayerComesFirstThenScoreThenName) {
  DemoSummary s;
  s.rounds = {{1, 0, 1000, 2}};
  s.names = {{1, "zed"}, {2, "amy"}, {3, "bob"}, {kMe, "me"}};
  auto kills_for = [&](PlayerId p, int n) {
    for (int k = 0; k < n; ++k) {
      SummaryKill kill;
      kill.attacker = p;
      kill.victim = 1000 + p * 10 + static_cast<PlayerId>(k);
      kill.tick = 100 + static_cast<std::uint32_t>(k);
      kill.round = 1;
      kill.attacker_team = 2;
      kill.victim_team = 3;
      s.kills.push_back(kill);
    }
  };
  kills_for(1, 3);
  kills_for(2, 2);
  kills_for(3, 2);
  kills_for(kMe, 2);
  s.damage[{3, 1}] = 0;
  auto players = inspect_players(s, kMe);
  ASSERT_EQ(players.size(), 4u);
  EXPECT_EQ(players[0].name, "me");
  EXPECT_TRUE(players[0].you);
  EXPECT_EQ(players[1].name, "zed");  // three kills score highest
  EXPECT_EQ(players[2].name, "amy");  // equal scores: by name
  EXPECT_EQ(players[3].name, "bob");
  EXPECT_EQ(players[0].to_json().dump().substr(0, 45), "{\"steamId\":\"76561198000000001\",\"name\":\"me\",\"y");
  for (const auto& p : inspect_players(s, std::nullopt)) EXPECT_FALSE(p.you);
}

TEST(Inspect, ClipWindowsAroundTheKills) {
  struct Case {
    std::uint32_t start, end;
    std::vector<std::uint32_t> ticks;
    std::int64_t from, to;
  };
  // from is the largest of the round start, the first kill minus 320 ticks and 0. to is the
  // smaller of the last kill plus 192 and the round end plus 128, and it is raised to at least
  // from plus 64. Example: the fifth case has from 5000, while to would be 4128, so it becomes
  // 5064.
  const std::vector<Case> cases{
      {100, 5000, {102, 200}, 100, 392},            // five seconds before would be before the start
      {100, 5000, {1000, 4990}, 680, 5128},         // ends two seconds after the round's end
      {0, 5000, {100, 110}, 0, 302},                // would start below tick 0
      {1000, 1000, {1000, 1000}, 1000, 1128},       // kill at the round end
      {5000, 4000, {4000, 4000}, 5000, 5064},       // at least one second
  };
  for (const auto& c : cases) {
    PlayerRound g;
    g.round = {1, c.start, c.end, 2};
    for (auto t : c.ticks) {
      SummaryKill k;
      k.tick = t;
      g.kills.push_back(k);
    }
    const ClipWindow w = clip_window(g);
    EXPECT_EQ(w.from, c.from) << c.ticks[0];
    EXPECT_EQ(w.to, c.to) << c.ticks[0];
    // seconds is the window's length in ticks divided by 64.
    EXPECT_DOUBLE_EQ(inspect_round(g, false).seconds, static_cast<double>(c.to - c.from) / 64.0);
  }
  // Without kills the window runs from the round start, 100, to its end plus 128, which is 1128.
  PlayerRound none;
  none.round = {1, 100, 1000, 2};
  EXPECT_EQ(clip_window(none).from, 100);
  EXPECT_EQ(clip_window(none).to, 1128);
}

}  // namespace
}  // namespace zentrova::demos
