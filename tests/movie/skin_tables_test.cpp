// The agent, legacy kit and knife tables, and the two hashes that turn names into entity ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "movie/agents/agent_table.h"
#include "movie/cosmetics/item_hashes.h"
#include "movie/cosmetics/knives.h"
#include "movie/legacy/legacy_kits.h"

namespace zentrova::movie {
namespace {

// subclass_hash is pinned on the decimal text of the item's definition index, as carried by the
// default knives 42 and 59 of kDefaultKnives; the class name text hashes to another id, so the two
// ways a demo can name a knife give different subclass ids.
TEST(ItemHashes, KnownValues) {
  struct Case {
    std::string_view text;
    std::uint32_t subclass;
  };
  // The subclass ids that real demos carry on their default knives (they name them by definition index).
  const Case cases[] = {
      {"42", 294910436u},
      {"59", 1058568214u},
  };
  for (const auto& c : cases) EXPECT_EQ(subclass_hash(c.text), c.subclass) << c.text;
  EXPECT_NE(subclass_hash("weapon_knife"), subclass_hash("42"));
}

// resource_id must reproduce, bit for bit, the 64-bit model ids the demos store for these model
// paths, so a model written by the pass matches what the game would write itself.
TEST(ItemHashes, ResourceIdsAreTheModelIdsThatDemosCarry) {
  struct Case {
    std::string_view path;
    std::uint64_t id;
  };
  // Model ids of pawns and default knives in the real demos, with the paths they were made from (lengths
  // that leave 0, 2, 4 and 6 bytes after the 8-byte steps: no tail, a tail, a word, a word and a tail).
  const Case cases[] = {
      {"characters/models/ctm_sas/ctm_sas.vmdl", 10254416614829638596ull},
      {"agents/models/ctm_sas/ctm_sas.vmdl", 16117112829760262417ull},
      {"characters/models/tm_phoenix/tm_phoenix.vmdl", 13181005211767972979ull},
      {"agents/models/tm_phoenix/tm_phoenix.vmdl", 14379379687539722497ull},
      {"weapons/models/knife/knife_default_ct/weapon_knife_default_ct.vmdl", 10602312940084141493ull},
      {"weapons/models/knife/knife_default_t/weapon_knife_default_t.vmdl", 7398392065489137260ull},
  };
  // Each path's length modulo 8 is collected, so the final count shows which tail lengths the hash
  // had to handle after its 8-byte steps.
  std::set<std::size_t> tails;
  for (const auto& c : cases) {
    EXPECT_EQ(resource_id(c.path), c.id) << c.path;
    tails.insert(c.path.size() % 8);
  }
  // Four distinct remainders mean every tail shape listed above was taken at least once; dropping
  // a path could leave one unchecked without any value failing.
  EXPECT_EQ(tails.size(), 4u);
  // The seed's high half starts the second lane: another seed gives another id.
  EXPECT_NE(murmur64b("agents/models/ctm_sas/ctm_sas.vmdl", kResourceIdSeed | 1ull << 32), 16117112829760262417ull);
}

TEST(AgentTable, RowsSidesAndLookups) {
  // The embedded JSON text's length is pinned, so any edit to the table data shows up here before
  // the row checks.
  EXPECT_EQ(agents_json().size(), 6763u);
  const auto list = agents();
  ASSERT_EQ(list.size(), 63u);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const AgentModel& a) { return a.is_ct; }), 29);
  std::set<std::uint16_t> items;
  for (const auto& a : list) items.insert(a.item);
  // All 63 rows carry distinct items, so find_agent cannot hit two rows for one index; 4613 and
  // 5602 are the smallest and largest of them.
  EXPECT_EQ(items.size(), 63u);
  EXPECT_EQ(*items.begin(), 4613);
  EXPECT_EQ(*items.rbegin(), 5602);
  // First and last rows, in stored order, with the id of the model text as stored.
  EXPECT_EQ(list.front(), (AgentModel{resource_id("agents/models/ctm_st6/ctm_st6_variantj.vmdl"), 4619, true}));
  EXPECT_EQ(list.back(),
            (AgentModel{resource_id("agents/models/tm_jungle_raider/tm_jungle_raider_variante.vmdl"), 4777, false}));

  struct Case {
    std::uint16_t item;
    std::optional<bool> is_ct;
  };
  // 4613 and 5602 are the two ends of the item range; 4000 has no row, and the optional side
  // doubles as the expected presence.
  const Case cases[] = {{4619, true}, {5504, false}, {4000, std::nullopt}, {5602, true}, {4613, false}};
  for (const auto& c : cases) {
    auto agent = find_agent(c.item);
    ASSERT_EQ(agent.has_value(), c.is_ct.has_value()) << c.item;
    if (agent) {
      EXPECT_EQ(agent->is_ct, *c.is_ct) << c.item;
      EXPECT_EQ(agent->item, c.item);
    }
  }
}

// Only the exact lowercase text "ct" gives is_ct: "CT", "t" and "ct " with a trailing space all
// parse as terrorists; key order does not matter; item outside 0..65535, a missing item or a
// top-level object fail the whole parse.
TEST(AgentTable, OnlyTheTextCtMakesACounterTerroristAndRowsAreChecked) {
  struct Case {
    const char* json;
    std::optional<bool> is_ct;  // nothing: refused
  };
  const Case cases[] = {
      {R"([{"team":"ct","model":"m","item":1}])", true},
      {R"([{"item":1,"team":"CT","model":"m"}])", false},
      {R"([{"item":1,"team":"t","model":"m"}])", false},
      {R"([{"item":1,"team":"ct ","model":"m"}])", false},
      {R"([{"item":65536,"team":"ct","model":"m"}])", std::nullopt},
      {R"([{"item":-1,"team":"ct","model":"m"}])", std::nullopt},
      {R"([{"team":"ct","model":"m"}])", std::nullopt},
      {R"({"item":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_agents(c.json);
    ASSERT_EQ(parsed.ok(), c.is_ct.has_value()) << c.json;
    if (parsed) {
      ASSERT_EQ(parsed->size(), 1u);
      EXPECT_EQ(parsed->front().is_ct, *c.is_ct) << c.json;
      // The model text is turned into an id by resource_id, the same hash the pass uses for model
      // paths.
      EXPECT_EQ(parsed->front().model_id, resource_id("m"));
    }
  }
}

TEST(LegacyKits, MembersAndOrder) {
  EXPECT_EQ(legacy_kits_json().size(), 3639u);
  const auto kits = legacy_kits();
  ASSERT_EQ(kits.size(), 877u);
  // The parsed list comes out sorted with no repeats; together these checks pin that is_legacy_kit
  // works on an ordered set of unique kits.
  EXPECT_TRUE(std::is_sorted(kits.begin(), kits.end()));
  EXPECT_EQ(std::adjacent_find(kits.begin(), kits.end()), kits.end());
  struct Case {
    std::uint32_t kit;
    bool legacy;
  };
  const Case cases[] = {{5, true},     {474, true},    {1255, true},  {0, false},     {7, false},
                        {1159, false}, {1256, false},  {1220, true},  {1219, false},  {34, true}};
  for (const auto& c : cases) EXPECT_EQ(is_legacy_kit(c.kit), c.legacy) << c.kit;

  // parse_legacy_kits sorts its input, so [9,3,5] gives 3, 5, 9.
  auto sorted = parse_legacy_kits("[9,3,5]");
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(sorted.value(), (std::vector<std::uint32_t>{3, 5, 9}));
  // 4294967296 is one past the largest 32-bit value and 1.5 is not whole; either one refuses the
  // whole list.
  EXPECT_FALSE(parse_legacy_kits("[4294967296]").ok());
  EXPECT_FALSE(parse_legacy_kits("[1.5]").ok());
}

TEST(Knives, TableMaskAndTexts) {
  EXPECT_EQ(knife_models().size(), 19u);
  // Every definition index from 400 to 600: a knife exactly where the mask says so.
  for (unsigned item = 400; item <= 600; ++item) {
    // An index is a knife only inside 500..526 and where bit (item - 500) of kKnifeMask is set;
    // 507, for example, tests bit 7. The loop over 400..600 also shows that nothing outside that
    // window answers.
    const bool listed = item >= 500 && item < 527 && (kKnifeMask >> (item - 500) & 1u);
    auto knife = knife_model(static_cast<std::uint16_t>(item));
    ASSERT_EQ(knife.has_value(), listed) << item;
    if (knife) {
      EXPECT_EQ(knife->item, item);
    }
  }
  // 42 is the default counter-terrorist knife of kDefaultKnives, which knife_model does not list,
  // and 527 is the first index past the mask's window.
  for (std::uint16_t missing : {42, 499, 501, 502, 504, 510, 511, 513, 516, 524, 527}) {
    EXPECT_FALSE(knife_model(missing)) << missing;
  }

  auto karambit = knife_model(507);
  ASSERT_TRUE(karambit);
  EXPECT_EQ(karambit->class_name, "weapon_knife_karambit");
  EXPECT_EQ(karambit->model_name, "karambit");
  // The model path and skeleton key are texts built from the row; the karambit's row gives these
  // two exact strings.
  EXPECT_EQ(knife_model_path(*karambit), "weapons/models/knife/knife_karambit/weapon_knife_karambit.vmdl");
  EXPECT_EQ(knife_skeleton_key(*karambit), "animation/skeletons/weapons/knife_karambit.vnmskel");

  auto butterfly = knife_model(515);
  ASSERT_TRUE(butterfly);
  EXPECT_EQ(std::vector<std::string_view>(butterfly->bones.begin(), butterfly->bones.end()),
            (std::vector<std::string_view>{"weapon", "weapon_offset", "econ", "front", "blade", "rear", "lock"}));
  // For this knife the class name and model name differ, so texts built from the row depend on
  // which of the two members is used.
  auto navaja = knife_model(520);
  ASSERT_TRUE(navaja);
  EXPECT_EQ(navaja->class_name, "weapon_knife_gypsy_jackknife");
  EXPECT_EQ(navaja->model_name, "navaja");
  EXPECT_EQ(navaja->bones.size(), 4u);

  // The two default knives are kept apart from knife_models; their indices 42 and 59 are the texts
  // subclass_hash is pinned on above.
  EXPECT_EQ(kDefaultKnives[0].item, 42);
  EXPECT_EQ(kDefaultKnives[0].class_name, "weapon_knife");
  EXPECT_EQ(kDefaultKnives[1].item, 59);
  EXPECT_EQ(kDefaultKnives[1].class_name, "weapon_knife_t");
}

}  // namespace
}  // namespace zentrova::movie
