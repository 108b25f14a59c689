// Pacing cuts, and the round score bases that choose a round to film (the demo library's scores).
#include <gtest/gtest.h>

#include "demos/round_score.h"
#include "movie/pacing.h"
#include "movie/summaries.h"

namespace zentrova::movie {
namespace {

TEST(SplitTakeParts, QuietStretchesAreCut) {
  const struct {
    std::string what;
    std::uint32_t from, to;
    std::vector<std::uint32_t> marks;
    std::vector<TakePart> parts;
  } cases[] = {
      {"a 700-tick gap", 0, 2000, {100, 200, 900}, {{0, 296}, {772, 2000}}},
      {"unsorted, repeated", 0, 2000, {900, 200, 100, 200, 900}, {{0, 296}, {772, 2000}}},
      {"320 ticks apart", 0, 2000, {100, 420}, {{0, 2000}}},
      {"321 ticks apart", 0, 2000, {100, 421}, {{0, 196}, {293, 2000}}},
      {"two gaps", 0, 2000, {0, 400, 1000}, {{0, 96}, {272, 496}, {872, 2000}}},
      {"marks outside the span", 1000, 2000, {0, 500, 2500, 3000}, {{1000, 2000}}},
      {"one mark inside", 1000, 2000, {0, 1500, 2500}, {{1000, 2000}}},
      {"no marks", 5, 9000, {}, {{5, 9000}}},
      {"an empty span", 5, 5, {5}, {{5, 5}}},
      {"marks at both ends", 1000, 1400, {1000, 1400}, {{1000, 1096}, {1272, 1400}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_take_parts(c.from, c.to, c.marks), c.parts) << c.what;
}

// A round movie jumps from the end of one part to 96 ticks before the next: that must land after
// the end it left, or the end would play (and jump) again.
TEST(SplitTakeParts, PartsLieMoreThan96TicksApart) {
  std::size_t cuts = 0;
  for (std::uint32_t gap = 300; gap <= 700; ++gap) {
    const auto parts = split_take_parts(0, 5000, {100, 100 + gap, 100 + 2 * gap, 100 + 3 * gap});
    for (std::size_t i = 1; i < parts.size(); ++i) {
      EXPECT_GT(parts[i].first - 96, parts[i - 1].second) << gap;
      ++cuts;
    }
  }
  EXPECT_GT(cuts, 0u);
}

// Round scores: the base by kills (1000 from five, 800 for four, a won clutch 600 + 20 per foe
// alive, 400 for three, else 0), with every kill at one tick (speed term 30 from two kills), no
// damage, a won round, and the player alive.
TEST(RoundScoreBases, ByKillsAndClutch) {
  constexpr demos::PlayerId kMe = 1;
  const struct {
    std::uint32_t kills;
    std::uint32_t mates_down;  // before the first kill
    std::uint32_t foes_down;   // before the first kill
    std::optional<std::uint32_t> clutch;
    double base;
  } cases[] = {
      {1, 0, 0, std::nullopt, 0},    {2, 0, 0, std::nullopt, 0}, {3, 0, 0, std::nullopt, 400},
      {4, 0, 0, std::nullopt, 800},  {5, 0, 0, std::nullopt, 1000}, {6, 0, 0, std::nullopt, 1000},
      {1, 4, 0, 5, 700},             {2, 4, 2, 3, 660},          {3, 4, 3, 2, 640},
      {4, 4, 1, 4, 800},             {2, 4, 4, std::nullopt, 0}, {2, 3, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    testing::SummaryMaker m;
    m.round(1, 0, 9000, 2).sides(1, 2, {1, 2, 3, 4, 5}).sides(1, 3, {50, 60, 61, 62, 63, 70, 71, 72, 73, 74, 75});
    std::uint32_t tick = 100;
    for (std::uint32_t i = 0; i < c.mates_down; ++i) m.kill(50, 2 + i, tick++, 1, 3, 2);
    for (std::uint32_t i = 0; i < c.foes_down; ++i) m.kill(2, 60 + i, tick++, 1, 2, 3);
    for (std::uint32_t i = 0; i < c.kills; ++i) m.kill(kMe, 70 + i, 1000, 1, 2, 3);
    const auto scored = demos::score_round(m.s, kMe, m.s.rounds[0]);
    ASSERT_TRUE(scored) << c.kills;
    EXPECT_EQ(scored->clutch, c.clutch) << c.kills << " kills, " << c.mates_down << " mates down";
    const double speed = c.kills >= 2 ? 30 : 0;
    EXPECT_DOUBLE_EQ(scored->score, c.base + 10.0 * c.kills + speed + 6 + 3)
        << c.kills << " kills, " << c.mates_down << " mates down";
  }
}

}  // namespace
}  // namespace zentrova::movie
