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

std::vector<std::string> demo_paths() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(TICKREEL_DEMO_DIR)) {
    if (e.path().extension() == ".dem") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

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
  for (int i = 0; i < 3; ++i) {
    const auto cell = get_int(e, cells[i]);
    const auto off = get<float>(e, offs[i]);
    if (!cell || !off) return std::nullopt;
    out[i] = static_cast<float>(*cell) * 512.0f - 16384.0f + *off;  // cells of 2^9 units from -16384
  }
  return out;
}

struct Tally : Observer {
  ObserverInterests interests() const override {
    return interest::kDecodeEntities | interest::kEntityEvents | interest::kTickEnd;
  }
  HookResult on_entity(const ParserContext&, EntityEvent event, const Entity& e) override {
    ++events[static_cast<int>(event)];
    if (event != EntityEvent::Deleted) classes.insert(e.cls->network_name);
    return {};
  }
  HookResult on_tick_end(const ParserContext& ctx) override {
    for (const Entity& e : ctx.entity.entities) {
      if (e.index < 0) continue;
      const std::string& name = e.cls->network_name;
      if (name == "CCSPlayerController") {
        const auto player = get<std::string>(e, "m_iszPlayerName");
        const auto steam = get<std::uint64_t>(e, "m_steamID");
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
  std::int64_t min_health = 1000, max_health = -1000;
  std::size_t positions = 0;
  float max_abs = 0;
  std::map<std::string, std::int64_t> teams;
};

class EntityDemoTest : public ::testing::TestWithParam<std::string> {};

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

INSTANTIATE_TEST_SUITE_P(EntityRealDemos, EntityDemoTest, ::testing::ValuesIn(demo_paths()),
                         [](const auto& info) {
                           return std::filesystem::path(info.param).stem().string();
                         });

}  // namespace
}  // namespace tickreel
