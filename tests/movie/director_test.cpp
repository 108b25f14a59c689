// The director's plans and suggestions on hand-made kills.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "movie/director.h"
#include "movie/summaries.h"

namespace zentrova::movie {
namespace {

using testing::demo_kill;
using testing::SummaryMaker;

constexpr PlayerId kMe = 1;

// Round 1 from 1000 to 9000; round 2 from 10000 to 12000.
demos::DemoSummary two_rounds() {
  SummaryMaker m;
  m.round(1, 1000, 9000).round(2, 10000, 12000);
  return m.s;
}

const Direction kNoIntro{false, 3.5};

KillChoice choose(const DemoKill& k, KillCamera camera, bool slow = false) { return {k.id, camera, slow}; }

PlannedShot action(std::uint32_t from, std::uint32_t to, std::vector<std::string> kills = {}, std::uint32_t round = 1) {
  PlannedShot s;
  s.kind = ShotKind::action;
  s.camera = ShotCamera::eyes;
  s.subject = kMe;
  s.round = round;
  s.start_tick = from;
  s.end_tick = to;
  s.seconds = (to - from) / 64.0;
  s.kills = std::move(kills);
  return s;
}

// The slow steps around a kill at t with room on both sides, ending at `to`.
std::vector<ShotStep> full_slow(std::uint32_t t, std::uint32_t to) {
  return {{t - 26, 1}, {t - 13, 2}, {t + 19, 4}, {t + 32, 2}, {to, 1}};
}

PlannedShot slowed(PlannedShot s, std::uint32_t kill_tick, std::vector<ShotStep> steps) {
  s.kill_tick = kill_tick;
  s.steps = std::move(steps);
  s.seconds = playback_seconds(s);
  return s;
}

void expect_plan(const std::vector<PlannedShot>& plan, const std::vector<PlannedShot>& expected) {
  EXPECT_EQ(plan_to_json(plan), plan_to_json(expected)) << plan_to_json(plan).dump(1);
}

TEST(PlanShots, PlayerCameraWithoutSlowMotionIsActionOnly) {
  const auto s = two_rounds();
  const DemoKill k = demo_kill(3000);
  // Lead 3.5 s = 224 ticks; 115 ticks after the kill.
  expect_plan(plan_shots(s, kMe, {k}, {choose(k, KillCamera::player)}, kNoIntro), {action(2776, 3115, {k.id})});

  // The round ends sooner: at most 128 ticks after its end.
  auto short_round = s;
  short_round.rounds[0].end = 2950;
  expect_plan(plan_shots(short_round, kMe, {k}, {choose(k, KillCamera::player)}, kNoIntro), {action(2776, 3078, {k.id})});

  // The pacing cuts a quiet stretch of my activity; each part shows the kills within it.
  auto active = s;
  active.activity[kMe] = {2780, 3110, 5000};
  expect_plan(plan_shots(active, kMe, {k}, {choose(k, KillCamera::player)}, kNoIntro),
              {action(2776, 2876), action(2982, 3115, {k.id})});
}

TEST(PlanShots, KillsUpTo512TicksApartAreOneGroup) {
  const auto s = two_rounds();
  const DemoKill a = demo_kill(3000, 1, 11);
  const DemoKill b = demo_kill(3512, 1, 12);
  expect_plan(plan_shots(s, kMe, {a, b}, {choose(a, KillCamera::player), choose(b, KillCamera::player)}, kNoIntro),
              {action(2776, 3627, {a.id, b.id})});

  // 513 ticks apart: two groups, the second starting again at its own lead before its kill.
  const DemoKill c = demo_kill(3513, 1, 12);
  expect_plan(plan_shots(s, kMe, {a, c}, {choose(a, KillCamera::player), choose(c, KillCamera::player)}, kNoIntro),
              {action(2776, 3115, {a.id}), action(3289, 3628, {c.id})});

  // Close in time but in another round: two groups.
  SummaryMaker adjacent;
  adjacent.round(1, 1000, 9000).round(2, 9100, 12000);
  const DemoKill d = demo_kill(8950, 1, 12);
  const DemoKill e = demo_kill(9200, 2, 13);
  expect_plan(plan_shots(adjacent.s, kMe, {d, e}, {choose(d, KillCamera::player), choose(e, KillCamera::player)},
                         kNoIntro),
              {action(8726, 9065, {d.id}), action(9100, 9315, {e.id}, 2)});
}

TEST(PlanShots, LeadIsClampedToOneToEightSeconds) {
  const auto s = two_rounds();
  const DemoKill k = demo_kill(5000);
  const struct {
    double seconds;
    std::uint32_t lead_ticks;
  } cases[] = {{0.2, 64},  {1.0, 64},   {2.99, 191},
               {3.5, 224}, {8.0, 512},  {20.0, 512},
               {-5.0, 64}, {std::numeric_limits<double>::quiet_NaN(), 64},
               {std::numeric_limits<double>::infinity(), 512}};
  for (const auto& c : cases) {
    const auto plan = plan_shots(s, kMe, {k}, {choose(k, KillCamera::player)}, Direction{false, c.seconds});
    ASSERT_EQ(plan.size(), 1u) << c.seconds;
    EXPECT_EQ(plan[0].start_tick, 5000 - c.lead_ticks) << c.seconds;
  }
}

TEST(PlanShots, TheRevealOpensTheFirstGroupOnly) {
  const auto s = two_rounds();
  const Direction intro{true, 3.5};
  const auto reveal = [](std::uint32_t from, std::uint32_t to, PlayerId victim) {
    PlannedShot r = action(from, to);
    r.kind = ShotKind::reveal;
    r.subject = victim;
    return r;
  };
  // 100 ticks into the round: the action starts at the round's start, the reveal would be empty.
  const DemoKill early = demo_kill(1100, 1, 11);
  expect_plan(plan_shots(s, kMe, {early}, {choose(early, KillCamera::player)}, intro), {action(1000, 1215, {early.id})});

  // 600 ticks into the round: three seconds of the first victim's eyes before the action.
  const DemoKill a = demo_kill(1600, 1, 11);
  const DemoKill b = demo_kill(4000, 1, 12);
  expect_plan(plan_shots(s, kMe, {a, b}, {choose(a, KillCamera::player), choose(b, KillCamera::player)}, intro),
              {reveal(1184, 1376, 11), action(1376, 1715, {a.id}), action(3776, 4115, {b.id})});

  // 38 ticks of room make a reveal; 37 do not.
  const DemoKill room38 = demo_kill(1000 + 224 + 38, 1, 11);
  const DemoKill room37 = demo_kill(1000 + 224 + 37, 1, 11);
  EXPECT_EQ(plan_shots(s, kMe, {room38}, {choose(room38, KillCamera::player)}, intro).front().kind, ShotKind::reveal);
  EXPECT_EQ(plan_shots(s, kMe, {room37}, {choose(room37, KillCamera::player)}, intro).front().kind, ShotKind::action);

  // A first group whose round is not in the summary is skipped, and it still counts as the first.
  const DemoKill lost = demo_kill(1600, 7, 11);
  const auto plan =
      plan_shots(s, kMe, {lost, b}, {choose(lost, KillCamera::player), choose(b, KillCamera::player)}, intro);
  expect_plan(plan, {action(3776, 4115, {b.id})});
}

TEST(PlanShots, ABulletShot) {
  const auto s = two_rounds();
  DemoKill k = demo_kill(3000, 1, 11);
  k.bullet = true;
  k.hit_height = 0.62;
  PlannedShot bullet;
  bullet.kind = ShotKind::replay;
  bullet.camera = ShotCamera::bullet;
  bullet.subject = kMe;
  bullet.round = 1;
  bullet.start_tick = 2984;
  bullet.end_tick = 3032;
  bullet.target = 11;
  bullet.aim = 0.62;
  bullet.kill_tick = 3000;
  bullet.steps = {{3008, 8}, {3016, 4}, {3032, 2}};
  bullet.seconds = 4.0;
  bullet.kills = {k.id};
  const auto plan = plan_shots(s, kMe, {k}, {choose(k, KillCamera::bullet)}, kNoIntro);
  expect_plan(plan, {action(2776, 2984), bullet, action(3032, 3115)});
  EXPECT_EQ(playback_seconds(plan[1]), 4.0);
  EXPECT_EQ(plan[1].to_json()["target"], "11");
}

TEST(PlanShots, SlowKillsAndTheBulletFallback) {
  const auto s = two_rounds();
  DemoKill k = demo_kill(3000, 1, 11);
  const std::vector<PlannedShot> slow_kill{action(2776, 2961),
                                           slowed(action(2961, 3045, {k.id}), 3000, full_slow(3000, 3045)),
                                           action(3045, 3115)};
  expect_plan(plan_shots(s, kMe, {k}, {choose(k, KillCamera::player, true)}, kNoIntro), slow_kill);
  EXPECT_EQ(slow_kill[1].seconds, (13 + 2 * 13 + 4 * 32 + 2 * 13 + 13) / 64.0);
  // The bullet camera for a kill without it: the same slow kill.
  expect_plan(plan_shots(s, kMe, {k}, {choose(k, KillCamera::bullet)}, kNoIntro), slow_kill);

  // A bullet kill less than 16 ticks after the cursor falls back too: 15 ticks after a slow
  // kill's end (45 ticks after it) it is slowed; 16 ticks after, it gets its bullet shot.
  for (std::uint32_t gap : {60u, 61u}) {
    DemoKill next = demo_kill(3000 + gap, 1, 12);
    next.bullet = true;
    const auto plan = plan_shots(s, kMe, {k, next}, {choose(k, KillCamera::player, true), choose(next, KillCamera::bullet)},
                                 kNoIntro);
    ASSERT_GE(plan.size(), 3u);
    EXPECT_EQ(plan[2].camera, gap == 61 ? ShotCamera::bullet : ShotCamera::eyes) << gap;
    EXPECT_EQ(plan[2].kill_tick, 3000 + gap) << gap;
  }
}

TEST(PlanShots, VictimReplays) {
  const auto s = two_rounds();
  const DemoKill k = demo_kill(3000, 1, 11);
  PlannedShot replay = action(2840, 3038, {k.id});
  replay.kind = ShotKind::replay;
  replay.subject = 11;
  expect_plan(plan_shots(s, kMe, {k}, {choose(k, KillCamera::victim)}, kNoIntro),
              {action(2776, 3025, {k.id}), replay, action(3025, 3115)});

  PlannedShot slow_replay = replay;
  slow_replay.end_tick = 3045;
  slow_replay = slowed(slow_replay, 3000, full_slow(3000, 3045));
  expect_plan(plan_shots(s, kMe, {k}, {choose(k, KillCamera::victim, true)}, kNoIntro),
              {action(2776, 3025, {k.id}), slow_replay, action(3025, 3115)});
  EXPECT_EQ(slow_replay.seconds, (134 + 2 * 13 + 4 * 32 + 2 * 13 + 13) / 64.0);

  // Never before the round's start.
  const DemoKill early = demo_kill(1100, 1, 11);
  const auto plan = plan_shots(s, kMe, {early}, {choose(early, KillCamera::victim)}, kNoIntro);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[1].start_tick, 1000u);
  EXPECT_EQ(plan[1].end_tick, 1138u);
}

// A kill that the summary counts in a round although it came before the round's start: a replay
// from the round's start would end before it begins, so none is made.
TEST(PlanShots, AReplayThatWouldEndBeforeItStartsIsLeftOut) {
  const auto s = two_rounds();
  const struct {
    std::uint32_t tick;
    bool slow;
    bool replayed;
  } cases[] = {{9950, false, false}, {9950, true, false}, {9961, false, false}, {9962, false, true},
               {9955, true, true},   {9954, true, false}};
  for (const auto& c : cases) {
    const DemoKill k = demo_kill(c.tick, 2, 11);
    const auto plan = plan_shots(s, kMe, {k}, {choose(k, KillCamera::victim, c.slow)}, kNoIntro);
    bool replayed = false;
    for (const auto& shot : plan) {
      EXPECT_LE(shot.start_tick, shot.end_tick) << c.tick;
      if (shot.kind == ShotKind::replay) {
        replayed = true;
        EXPECT_EQ(shot.start_tick, 10000u);
      }
    }
    EXPECT_EQ(replayed, c.replayed) << c.tick << (c.slow ? " slow" : "");
  }
}

TEST(PlanShots, ChoicesThatNameNoKillTwiceChosenKillsAndOneTick) {
  const auto s = two_rounds();
  const DemoKill a = demo_kill(3000, 1, 11);
  const DemoKill twin = demo_kill(3000, 1, 12);
  EXPECT_TRUE(plan_shots(s, kMe, {a}, {}, kNoIntro).empty());
  EXPECT_TRUE(plan_shots(s, kMe, {a}, {{"1-2", KillCamera::player, false}}, kNoIntro).empty());
  EXPECT_TRUE(plan_shots(s, kMe, {}, {choose(a, KillCamera::player)}, kNoIntro).empty());
  // Chosen twice: filmed once, with the first choice (a victim replay, not the slow kill).
  const auto twice =
      plan_shots(s, kMe, {a}, {choose(a, KillCamera::victim), choose(a, KillCamera::player, true)}, kNoIntro);
  ASSERT_EQ(twice.size(), 3u);
  EXPECT_EQ(twice[1].kind, ShotKind::replay);
  // Two kills at one tick: only the first chosen is filmed.
  const auto one_tick =
      plan_shots(s, kMe, {a, twin}, {choose(twin, KillCamera::victim), choose(a, KillCamera::victim)}, kNoIntro);
  ASSERT_EQ(one_tick.size(), 3u);
  EXPECT_EQ(one_tick[1].subject, 12u);
}

TEST(SlowSteps, AroundTheKill) {
  const struct {
    std::uint32_t from, to, kill;
    std::vector<ShotStep> steps;
  } cases[] = {
      {2961, 3045, 3000, {{2974, 1}, {2987, 2}, {3019, 4}, {3032, 2}, {3045, 1}}},
      // Starting later than 26 ticks before the kill: no leading real-time step.
      {2980, 3045, 3000, {{2987, 2}, {3019, 4}, {3032, 2}, {3045, 1}}},
      // 13 ticks before the kill or later: four times slower from the start.
      {2987, 3045, 3000, {{3019, 4}, {3032, 2}, {3045, 1}}},
      {2993, 3045, 3000, {{3019, 4}, {3032, 2}, {3045, 1}}},
      // Ending before 19 ticks after the kill.
      {2961, 3010, 3000, {{2974, 1}, {2987, 2}, {3010, 4}}},
      // A kill near the demo's start: no tick below 0.
      {0, 60, 10, {{29, 4}, {42, 2}, {60, 1}}},
      // Wholly after the slow part.
      {3040, 3100, 3000, {{3100, 1}}},
      {3000, 3000, 3000, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slow_steps(c.from, c.to, c.kill), c.steps) << c.from << ".." << c.to;
  }
}

TEST(PlanShots, ASlowPartStartsSevenTicksAfterItsKillAtTheLatest) {
  // A victim replay leaves the cursor 25 ticks after its kill; a slow kill 18 ticks after that
  // one has 38 ticks left (from 7 after it to 45 after it) and is filmed four times slower from
  // its start; 17 ticks after, the 37 ticks left are dropped.
  const auto s = two_rounds();
  const DemoKill replayed = demo_kill(3000, 1, 11);
  for (std::uint32_t gap : {18u, 17u}) {
    const DemoKill k = demo_kill(3000 + gap, 1, 12);
    const auto plan = plan_shots(s, kMe, {replayed, k},
                                 {choose(replayed, KillCamera::victim), choose(k, KillCamera::player, true)}, kNoIntro);
    std::vector<PlannedShot> slow;
    for (const auto& shot : plan) {
      if (shot.kill_tick == k.tick) slow.push_back(shot);
    }
    if (gap == 18) {
      ASSERT_EQ(slow.size(), 1u);
      EXPECT_EQ(slow[0].start_tick, 3025u);
      EXPECT_EQ(slow[0].end_tick, 3063u);
      EXPECT_EQ(slow[0].steps, (std::vector<ShotStep>{{3037, 4}, {3050, 2}, {3063, 1}}));
    } else {
      EXPECT_TRUE(slow.empty());
    }
  }
}

// ---- suggestions -----------------------------------------------------------------------

DemoKill scored(std::uint32_t tick, std::uint32_t round, double score, PlayerId victim = 11) {
  DemoKill k = demo_kill(tick, round, victim);
  k.score = score;
  k.mates_alive = 5;
  k.foes_alive = 5;
  return k;
}

TEST(SuggestKills, OneKillAndTheLastKillsCamera) {
  EXPECT_TRUE(suggest_kills({}).empty());
  DemoKill k = scored(3000, 1, 10);
  EXPECT_EQ(suggest_kills({k}), (std::vector<KillChoice>{{k.id, KillCamera::victim, true}}));
  k.bullet = true;
  EXPECT_EQ(suggest_kills({k}), (std::vector<KillChoice>{{k.id, KillCamera::bullet, true}}));
}

TEST(SuggestKills, FeaturedKills) {
  // Five picked: only the last one is featured.
  std::vector<DemoKill> five;
  for (std::uint32_t i = 0; i < 5; ++i) {
    five.push_back(scored(3000 + 100 * i, 1, 70, 11 + i));
    five.back().headshot = true;
  }
  const auto five_choices = suggest_kills(five);
  ASSERT_EQ(five_choices.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(five_choices[i], (KillChoice{five[i].id, KillCamera::player, false}));
  EXPECT_EQ(five_choices[4], (KillChoice{five[4].id, KillCamera::victim, true}));

  // Six picked (two rounds of three): the last one, and the best-scored kill with a flag from
  // another round; a better kill of the last one's round is passed over, and so is one without
  // a flag.
  std::vector<DemoKill> six{scored(1000, 1, 40, 11), scored(1100, 1, 45, 12), scored(1200, 1, 41, 13),
                            scored(5000, 2, 90, 11), scored(5100, 2, 40, 12), scored(5200, 2, 40, 13)};
  six[0].headshot = true;   // flagged, 40
  six[2].in_air = true;     // flagged, 41: the best flagged of round 1
  six[3].no_scope = true;   // best of all, but round 2 holds the last kill
  const auto choices = suggest_kills(six);
  ASSERT_EQ(choices.size(), 6u);
  const KillCamera expected[] = {KillCamera::player, KillCamera::player, KillCamera::victim,
                                 KillCamera::player, KillCamera::player, KillCamera::victim};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(choices[i].id, six[i].id);
    EXPECT_EQ(choices[i].camera, expected[i]) << i;
    EXPECT_EQ(choices[i].slow, i == 5) << i;
  }
}

TEST(SuggestKills, WhichRoundsArePicked) {
  // Round 1: three kills (picked first); round 2: one kill, no clutch (passed over once three
  // are picked); round 3: one clutch kill (picked).
  std::vector<DemoKill> kills{scored(1000, 1, 50, 11), scored(1100, 1, 50, 12), scored(1200, 1, 50, 13),
                              scored(4000, 2, 100, 11), scored(7000, 3, 60, 11)};
  kills[4].mates_alive = 1;
  kills[4].foes_alive = 3;
  std::vector<std::string> ids;
  for (const auto& c : suggest_kills(kills)) ids.push_back(c.id);
  // Totals: round 1 150, round 2 100, round 3 60.
  EXPECT_EQ(ids, (std::vector<std::string>{kills[0].id, kills[1].id, kills[2].id, kills[4].id}));

  // While two kills or fewer are picked any round qualifies.
  std::vector<DemoKill> singles{scored(1000, 1, 10, 11), scored(4000, 2, 30, 11), scored(7000, 3, 20, 11),
                                scored(9000, 4, 5, 11)};
  EXPECT_EQ(suggest_kills(singles).size(), 3u);  // rounds 2, 3, 1; then three are picked
}

TEST(SuggestKills, AtMostTwelveKillsAndEqualTotalsByRoundNumber) {
  std::vector<DemoKill> kills;
  const auto add_round = [&](std::uint32_t round, std::uint32_t count, double each, bool clutch) {
    for (std::uint32_t i = 0; i < count; ++i) {
      kills.push_back(scored(round * 1000 + i, round, each, 11 + i));
      if (clutch) {
        kills.back().mates_alive = 1;
        kills.back().foes_alive = 2;
      }
    }
  };
  add_round(1, 5, 100, false);  // 500: picked (5)
  add_round(2, 5, 90, false);   // 450: picked (10)
  add_round(3, 5, 80, false);   // 400: 15 would be too many, passed over
  add_round(7, 2, 60, true);    // 120, equal with round 4
  add_round(4, 2, 60, true);    // 120: comes first, picked (12) and the walk stops
  add_round(5, 1, 50, true);    // 50: never reached
  const auto choices = suggest_kills(kills);
  std::vector<std::uint32_t> rounds;
  for (const auto& c : choices) rounds.push_back(static_cast<std::uint32_t>(std::stoul(c.id)) / 1000);
  EXPECT_EQ(rounds, (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 4, 4}));
}

}  // namespace
}  // namespace zentrova::movie
