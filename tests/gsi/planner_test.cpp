// The planner's decisions, step by step on a virtual monotonic clock.
#include <gtest/gtest.h>

#include "gsi/planner.h"
#include "gsi_test_support.h"

namespace zentrova::gsi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every planning time in these tests is this fixed point on the virtual monotonic clock plus whole
// seconds, so each expected delay is a difference from it.
const MonoTime t0 = MonoTime{} + std::chrono::hours(5);

// The request starts at 0 ms and ends at end_ms; only the hurry test gives a nonzero end.
AutoClipRequest req(const char* title, std::uint64_t end_ms = 0) { return {title, sys_from_ms(0), sys_from_ms(end_ms)}; }

// Plans at t0 plus at_s seconds with a minimum count of 3, a 45 s delay and a cap 160 s after the
// first plan.
std::optional<AutoClipPlan> plan(AutoClipPlanner& p, const char* key, std::uint32_t count, int at_s,
                                 const char* title = "x") {
  return plan_auto_clip(p, key, count, 3, t0 + seconds(at_s), seconds(45), seconds(160), req(title));
}

// A count of 2 is under the minimum of 3, so no request is held and the generation stays 0.
TEST(Planner, BelowTheMinimumNothingIsPlanned) {
  AutoClipPlanner p;
  EXPECT_FALSE(plan(p, "m#1", 2, 0));
  EXPECT_FALSE(p.pending);
  EXPECT_EQ(p.generation, 0u);
}

TEST(Planner, AGrowingHighlightKeepsItsFirstPlanTimeAndMeetsTheCap) {
  AutoClipPlanner p;
  auto a = plan(p, "m#1", 3, 10, "3K");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->delay, seconds(45));
  EXPECT_EQ(a->generation, 1u);
  auto b = plan(p, "m#1", 4, 30, "4K");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->delay, seconds(45));
  EXPECT_EQ(p.pending->title, "4K");
  // Planning the same key again replaces the pending request (now titled 4K) but keeps the time of
  // the first plan, which the cap counts from.
  EXPECT_EQ(p.first_planned_at, t0 + seconds(10));
  // 150 s after the first plan only 10 s remain before the cap.
  auto c = plan(p, "m#1", 5, 160, "ACE");
  ASSERT_TRUE(c);
  // The first plan was at 10 s, so at 160 s 150 s have passed and the delay is min(45, 160 − 150)
  // = 10 s.
  EXPECT_EQ(c->delay, seconds(10));
  auto d = plan(p, "m#1", 6, 200, "6");
  ASSERT_TRUE(d);
  // At 200 s, 190 s have passed, which is beyond the 160 s cap, so the delay is 0; four plans have
  // raised the generation to 4.
  EXPECT_EQ(d->delay, seconds(0));
  EXPECT_EQ(d->generation, 4u);
}

TEST(Planner, AHandedOverHighlightIsNotPlannedAgainAtTheSameCount) {
  AutoClipPlanner p;
  ASSERT_TRUE(plan(p, "m~1", 3, 0));
  // Taking the request records its key and count as the fired pair and clears the pending key and
  // first plan time, so a later plan of the same chain starts its own cap.
  auto taken = take_pending_clip(p);
  ASSERT_TRUE(taken);
  EXPECT_EQ(p.fired_key, "m~1");
  EXPECT_EQ(p.fired_count, 3u);
  EXPECT_TRUE(p.pending_key.empty());
  EXPECT_FALSE(p.first_planned_at);
  EXPECT_FALSE(plan(p, "m~1", 3, 5));
  // A chain that grows after its save is planned and saved again.
  EXPECT_TRUE(plan(p, "m~1", 4, 6));
}

TEST(Planner, SupersedingHandsOverOnlyAnotherKeysRequest) {
  AutoClipPlanner p;
  // Nothing is handed over when nothing is pending or when the pending key is the same; a
  // different key takes the request and raises the generation from 1 to 2.
  EXPECT_FALSE(supersede_pending(p, "m#2"));
  ASSERT_TRUE(plan(p, "m#1", 3, 0, "3K"));
  EXPECT_FALSE(supersede_pending(p, "m#1"));
  auto taken = supersede_pending(p, "m#2");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->title, "3K");
  EXPECT_EQ(p.generation, 2u);
  EXPECT_FALSE(p.pending);
}

// As the rows show, the delay is the time left until the request's end, raised to at least 2 s,
// plus 500 ms; for example, end 10000 and now 6000 give 4000 + 500 = 4500 ms.
TEST(Planner, HurryWaitsForTheEndButAtLeastTwoSeconds) {
  struct Row {
    std::uint64_t end_ms, now_ms;
    milliseconds delay;
  } rows[] = {
      {10000, 9000, milliseconds(2500)},   // 1 s left: raised to 2 s
      {10000, 40000, milliseconds(2500)},  // already past
      {10000, 6000, milliseconds(4500)},   // 4 s left
      {10000, 8000, milliseconds(2500)},   // exactly 2 s
  };
  for (const auto& r : rows) {
    AutoClipPlanner p;
    // Hurrying with nothing pending hands out no plan.
    EXPECT_FALSE(hurry_pending(p, r.now_ms));
    ASSERT_TRUE(plan_auto_clip(p, "k", 3, 3, t0, seconds(45), seconds(160), req("t", r.end_ms)));
    auto h = hurry_pending(p, r.now_ms);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->delay, r.delay) << r.end_ms << " " << r.now_ms;
    // Hurrying raises the generation, so a save scheduled by the earlier plan no longer carries
    // the current one.
    EXPECT_EQ(h->generation, 2u);
    EXPECT_TRUE(p.pending);  // stays pending until the save takes it
  }
}

TEST(Planner, OnlyTheCurrentGenerationSavesAndFailuresAreLogged) {
  testing::GameSideApp g;
  {
    // The planner sits in the shared cs2 state guarded by this mutex; the two plans give
    // generations 1 and 2 for the same key.
    std::lock_guard lock(g.cs2->mu);
    auto first = plan_auto_clip(g.cs2->planner, "k", 3, 3, g.clock->mono(), seconds(45), seconds(160), req("3K"));
    auto second = plan_auto_clip(g.cs2->planner, "k", 4, 3, g.clock->mono(), seconds(45), seconds(160), req("4K"));
    ASSERT_TRUE(first && second);
    schedule_cs2_save(g.app, AutoClipPlan{seconds(1), first->generation});
    schedule_cs2_save(g.app, AutoClipPlan{seconds(2), second->generation});
  }
  g.sink->fail_with("busy");
  ::testing::internal::CaptureStderr();
  // Advancing the virtual clock to 5000 ms runs both scheduled saves; only the one carrying
  // generation 2 acts, at its 2000 ms offset.
  g.clock->advance_to(5000);
  std::string log = ::testing::internal::GetCapturedStderr();
  // The sink keeps the attempt even though it fails, and the failure reason is logged exactly
  // once.
  auto saved = g.sink->saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].request.title, "4K");
  EXPECT_EQ(saved[0].saved_at_offset_ms, 2000u);
  EXPECT_EQ(log, "cs2: auto clip not saved: busy\n");

  g.sink->fail_with("");
  ::testing::internal::CaptureStderr();
  // The Dota 2 save runs with no clock advance, and its success line carries the request title.
  save_dota2_auto_clip(g.app, req("Rampage \u00B7 Lina"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "dota2: auto clip saved (Rampage \u00B7 Lina)\n");
}

}  // namespace
}  // namespace zentrova::gsi
