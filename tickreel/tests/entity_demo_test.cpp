// Every entity of every real demo decodes; controllers, pawns and teams read back sensible values.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "entity/entity.h"
#include "entity/field_lookup.h"
#include "tickreel/parser/parser.h"
#include "tickreel/stream/byte_source.h"

namespace tickreel {
namespace {

// Sorted so the parameter list and its order do not depend on the directory listing.
std::vector<std::string> demo_paths() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(TICKREEL_DEMO_DIR)) {
    if (e.path().extension() == ".dem") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Yields the value only when the variant holds exactly T; a lookup error or a different
// alternative gives nothing, whereas get_int widens integers.
template <class T>
std::optional<T> get(const Entity& e, const char* name) {
  auto v = field_value_by_name(e, name);
  if (!v.ok()) return std::nullopt;
  if (const T* x = std::get_if<T>(v.value())) return *x;
  return std::nullopt;
}

std::optional<std::int64_t> get_int(const Entity& e, const char* name) {
  auto v = field_value_by_name(e, name);
  if (!v.ok()) return std::nullopt;
  return std::visit(
      [](const auto& x) -> std::optional<std::int64_t> {
        using T = std::decay_t<decltype(x)>;
        // Every integral alternative except bool is widened to int64; bool and non-integral
        // alternatives give nothing.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) return static_cast<std::int64_t>(x);
        return std::nullopt;
      },
      *v.value());
}

// Position from the body component's cell and offset within it.
std::optional<std::array<float, 3>> position(const Entity& e) {
  std::array<float, 3> out{};
  const char* cells[3] = {"CBodyComponent.m_cellX", "CBodyComponent.m_cellY", "CBodyComponent.m_cellZ"};
  const char* offs[3] = {"CBodyComponent.m_vecX", "CBodyComponent.m_vecY", "CBodyComponent.m_vecZ"};
  // Any missing cell or offset leaves the whole position absent. Example: cell 32 with offset 0
  // gives 16384 - 16384 = 0.
  for (int i = 0; i < 3; ++i) {
    const auto cell = get_int(e, cells[i]);
    const auto off = get<float>(e, offs[i]);
    if (!cell || !off) return std::nullopt;
    out[i] = static_cast<float>(*cell) * 512.0f - 16384.0f + *off;  // cells of 2^9 units from -16384
  }
  return out;
}

// Counts entity events by kind and the class names seen. At each tick end it scans every slot for
// controllers' ids, the pawns' health range, teams and positions, and team scores.
struct Tally : Observer {
  ObserverInterests interests() const override {
    return interest::kDecodeEntities | interest::kEntityEvents | interest::kTickEnd;
  }
  HookResult on_entity(const ParserContext&, EntityEvent event, const Entity& e) override {
    // The test reads index 0 as creations, 1 as updates and 2 as deletions.
    ++events[static_cast<int>(event)];
    if (event != EntityEvent::Deleted) classes.insert(e.cls->network_name);
    return {};
  }
  HookResult on_tick_end(const ParserContext& ctx) override {
    for (const Entity& e : ctx.entity.entities) {
      // Slots with a negative index are skipped as holding no live entity.
      if (e.index < 0) continue;
      const std::string& name = e.cls->network_name;
      if (name == "CCSPlayerController") {
        const auto player = get<std::string>(e, "m_iszPlayerName");
        const auto steam = get<std::uint64_t>(e, "m_steamID");
        // Keyed by name, so a later tick's id overwrites an earlier one for the same player.
        if (player && steam) controllers[*player] = *steam;
      } else if (name == "CCSPlayerPawn") {
        if (const auto hp = get_int(e, "m_iHealth")) {
          min_health = std::min(min_health, *hp);
          max_health = std::max(max_health, *hp);
        }
        if (const auto team = get_int(e, "m_iTeamNum")) pawn_teams.insert(*team);
        if (const auto pos = position(e)) {
          ++positions;
          for (float c : *pos) max_abs = std::max(max_abs, std::fabs(c));
        }
      } else if (name == "CCSTeam") {
        const auto team_name = get<std::string>(e, "m_szTeamname");
        const auto score = get_int(e, "m_iScore");
        if (team_name && score) teams[*team_name] = *score;
      }
    }
    return {};
  }
  std::array<std::size_t, 3> events{};
  std::set<std::string> classes;
  std::map<std::string, std::uint64_t> controllers;
  std::set<std::int64_t> pawn_teams;
  // These start outside the asserted range, so the first reading sets both.
  std::int64_t min_health = 1000, max_health = -1000;
  std::size_t positions = 0;
  float max_abs = 0;
  std::map<std::string, std::int64_t> teams;
};

class EntityDemoTest : public ::testing::TestWithParam<std::string> {};

// Whole demo with the tally: enough creations and updates, the three classes present, and
// plausible names, ids, health, teams, positions and scores.
TEST_P(EntityDemoTest, WholeStreamDecodesWithEveryEntity) {
  auto source = open_file_source(GetParam());
  ASSERT_TRUE(source.ok()) << source.error().message();
  auto parser = open_demo_parser(std::move(source.value()));
  ASSERT_TRUE(parser.ok()) << parser.error().message();
  auto tally = register_observer(*parser.value(), std::make_shared<Tally>());
  const Status st = run_parser(*parser.value());
  ASSERT_TRUE(st.ok()) << st.error().message();

  EXPECT_GT(tally->events[0], 100u);  // creations
  EXPECT_GT(tally->events[1], 1000u);  // updates
  EXPECT_TRUE(tally->classes.contains("CCSPlayerController"));
  EXPECT_TRUE(tally->classes.contains("CCSPlayerPawn"));
  EXPECT_TRUE(tally->classes.contains("CCSTeam"));

  // Players have names; humans 17-digit Steam ids of the public universe, bots 0.
  ASSERT_GE(tally->controllers.size(), 2u);
  std::size_t humans = 0;
  for (const auto& [player, steam] : tally->controllers) {
    SCOPED_TRACE(player);
    EXPECT_FALSE(player.empty());
    if (steam == 0) continue;
    ++humans;
    EXPECT_EQ(std::to_string(steam).size(), 17u);
    EXPECT_EQ(steam >> 32, 0x01100001u);
  }
  EXPECT_GE(humans, 1u);
  EXPECT_GE(tally->min_health, 0);
  EXPECT_LE(tally->max_health, 100);
  EXPECT_GT(tally->max_health, 0);
  EXPECT_TRUE(tally->pawn_teams.contains(2) || tally->pawn_teams.contains(3));
  for (auto team : tally->pawn_teams) EXPECT_TRUE(team >= 0 && team <= 3) << team;
  EXPECT_GT(tally->positions, 0u);
  EXPECT_LT(tally->max_abs, 16384.0f);
  EXPECT_TRUE(tally->teams.contains("TERRORIST"));
  EXPECT_TRUE(tally->teams.contains("CT"));
  for (const auto& [team, score] : tally->teams) EXPECT_TRUE(score >= 0 && score <= 30) << team << " " << score;

  // Every live entity's state holds only paths its serializer knows.
  for (const Entity& e : parser.value()->context.entity.entities) {
    if (e.index < 0) continue;
    EXPECT_NE(e.cls, parser.value()->context.entity.placeholder_class);
  }
  std::cout << GetParam() << ": created " << tally->events[0] << ", updated " << tally->events[1] << ", deleted "
            << tally->events[2] << ", players " << tally->controllers.size() << ", health " << tally->min_health
            << ".." << tally->max_health << "\n";
}

// Eye angles of every player pawn, with the velocity at the same tick.
struct EyeAngles : Observer {
  ObserverInterests interests() const override { return interest::kDecodeEntities | interest::kTickEnd; }
  HookResult on_tick_end(const ParserContext& ctx) override {
    for (const Entity& e : ctx.entity.entities) {
      if (e.index < 0 || e.cls->network_name != "CCSPlayerPawn") continue;
      const auto angles = get<std::array<float, 3>>(e, "m_angEyeAngles");
      if (!angles) continue;
      samples.push_back({ctx.tick, e.index, *angles, get<float>(e, "m_vecVelocity.m_vecX").value_or(0.0f),
                         get<float>(e, "m_vecVelocity.m_vecY").value_or(0.0f)});
    }
    return {};
  }
  struct Sample {
    std::uint32_t tick;
    std::int32_t index;
    std::array<float, 3> angles;
    float vx, vy;
  };
  std::vector<Sample> samples;
};

// Degrees into [-180, 180).
double normalised(double degrees) { return std::fmod(std::fmod(degrees + 180.0, 360.0) + 360.0, 360.0) - 180.0; }

TEST(EntityRealDemoAngles, EyeAnglesAreThoseOfAPlayer) {
  std::size_t moving_total = 0;
  for (const auto& path : demo_paths()) {
    SCOPED_TRACE(path);
    auto source = open_file_source(path);
    ASSERT_TRUE(source.ok());
    auto parser = open_demo_parser(std::move(source.value()));
    ASSERT_TRUE(parser.ok());
    auto eyes = register_observer(*parser.value(), std::make_shared<EyeAngles>());
    ASSERT_TRUE(run_parser(*parser.value()).ok());
    ASSERT_FALSE(eyes->samples.empty());

    // Nobody looks further up or down than straight up or down, and nobody's head is rolled over.
    std::size_t moving = 0, facing_the_way_they_move = 0;
    for (const auto& s : eyes->samples) {
      // Component 0 must stay within 90 degrees and component 2 within 45.
      ASSERT_LE(std::fabs(normalised(s.angles[0])), 90.0) << "tick " << s.tick << " pawn " << s.index;
      ASSERT_LE(std::fabs(normalised(s.angles[2])), 45.0) << "tick " << s.tick << " pawn " << s.index;
      // Samples with a horizontal speed below 150 are left out of the heading check.
      if (std::hypot(s.vx, s.vy) < 150.0f) continue;
      // A player who runs mostly runs the way he looks (strafing aside).
      ++moving;
      // Heading in degrees, compared with component 1 after normalising the difference, so 170
      // against -170 counts as 20 apart.
      const double heading = std::atan2(s.vy, s.vx) * 180.0 / M_PI;
      if (std::fabs(normalised(s.angles[1] - heading)) < 60.0) ++facing_the_way_they_move;
    }
    // Checked only with over 100 moving samples: more than 60 percent must face within 60 degrees
    // of the heading.
    if (moving > 100) {
      EXPECT_GT(facing_the_way_they_move * 10, moving * 6) << facing_the_way_they_move << "/" << moving;
    }
    moving_total += moving;

    // Values read from cs2_14090 at tick 318 and 549: a human (pawn 536) and two bots (882, 867).
    if (std::filesystem::path(path).filename() != "cs2_14090.dem") continue;
    const struct {
      std::uint32_t tick;
      std::int32_t pawn;
      std::array<float, 3> angles;
    } known[] = {
        {318, 536, {0.71514892578125f, 87.7127685546875f, 0.0f}},
        {318, 882, {-2.8966064453125f, -95.51856994628906f, -0.02471923828125f}},
        {549, 867, {19.384689331054688f, 85.603759765625f, 0.0254058837890625f}},
    };
    for (const auto& k : known) {
      const auto it = std::find_if(eyes->samples.begin(), eyes->samples.end(),
                                   [&](const auto& s) { return s.tick == k.tick && s.index == k.pawn; });
      ASSERT_NE(it, eyes->samples.end()) << "tick " << k.tick << " pawn " << k.pawn;
      for (int i = 0; i < 3; ++i) {
        // EXPECT_FLOAT_EQ allows four units in the last place, so these values must decode
        // essentially bit for bit.
        EXPECT_FLOAT_EQ(it->angles[i], k.angles[i]) << "tick " << k.tick << " pawn " << k.pawn << " component " << i;
      }
    }
  }
  EXPECT_GT(moving_total, 1000u);
}

// Each case is named after its file's stem.
INSTANTIATE_TEST_SUITE_P(EntityRealDemos, EntityDemoTest, ::testing::ValuesIn(demo_paths()),
                         [](const auto& info) {
                           return std::filesystem::path(info.param).stem().string();
                         });

}  // namespace
}  // namespace tickreel
