// The pieces of the skins pass that need no demo: plans and choices, the attribute pairs, the knife
// skeleton entries, the "AnimAssetData" entry data and snapshots, and how the scan settles knife plans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "movie/agents/agent_table.h"
#include "movie/cosmetics/item_hashes.h"
#include "movie/cosmetics/knives.h"
#include "movie/cosmetics/skin_plans.h"
#include "movie/cosmetics/skin_rewriters.h"
#include "movie/cosmetics/skin_scan.h"
#include "string_table/rewrite.h"
#include "tickreel/parser/parser.h"
#include "tickreel/stream/seekable_reader.h"
#include "tickreel/string_table.h"

namespace zentrova::movie {
namespace {

using tickreel::FieldValue;

// weapon_plan takes the first row whose item matches, clamps its wear into 0..1 (1.5 becomes 1.0,
// -0.2 becomes 0.0), flags whether a finish was chosen and whether its kit is a legacy kit, and
// gives nothing for an item with no row.
TEST(SkinPlans, WeaponKnifeGloveAndAgentChoices) {
  const std::vector<ItemSkin> weapons = {{7, 44, 1.5f, 3}, {7, 500, 0.5f, 4}, {4, 0, -0.2f, 5}, {9, 1159, 0.5f, 6}};
  struct Case {
    std::uint16_t item;
    std::optional<WeaponPlan> plan;
  };
  const Case cases[] = {
      {7, WeaponPlan{true, true, 44, 1.0f, 3}},      // first row of the item; wear clamped; a legacy kit
      {4, WeaponPlan{false, false, 0, 0.0f, 5}},     // no finish
      {9, WeaponPlan{true, false, 1159, 0.5f, 6}},   // not a legacy kit
      {60, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(weapon_plan(weapons, c.item), c.plan) << c.item;

  Cosmetics chosen;
  chosen.knife_ct = ItemSkin{507, 0, 2.0f, 1};
  chosen.knife_t = ItemSkin{516, 38, 0.5f, 1};  // no knife has this index
  // knife_plan starts with a subclass id of 0, filled later by SkinScan::settle_knives; here the
  // wear of 2.0 is clamped to 1.0, and the model id is resource_id of the knife's model path.
  const auto karambit = knife_plan(chosen, kCounterTerrorists);
  ASSERT_TRUE(karambit);  // a paint kit of 0 still gives a plan
  EXPECT_EQ(*karambit, (KnifePlan{resource_id("weapons/models/knife/knife_karambit/weapon_knife_karambit.vmdl"), 507,
                                  0, 0, 1.0f, 1}));
  // The terrorist row names 516, which knife_model does not know, so that side has no plan;
  // kNoTeam never has one.
  EXPECT_FALSE(knife_plan(chosen, kTerrorists));
  EXPECT_FALSE(knife_plan(chosen, kNoTeam));

  // A glove choice needs a nonzero paint kit; its wear is clamped the same way (-1.0 becomes 0.0),
  // and the item moves to the last member of GloveChoice.
  EXPECT_EQ(glove_choice(ItemSkin{5030, 10006, -1.0f, 2}), (GloveChoice{10006, 0.0f, 2, 5030}));
  EXPECT_FALSE(glove_choice(ItemSkin{5030, 0, 0.5f, 2}));
  EXPECT_FALSE(glove_choice(std::nullopt));

  // agent_choice answers only where the row exists and its side matches the asked side: 4619 is a
  // counter-terrorist row, 5504 a terrorist row, and 4000 has no row.
  EXPECT_EQ(agent_choice(4619, true), find_agent(4619)->model_id);
  EXPECT_FALSE(agent_choice(4619, false));  // a "ct" row chosen for the terrorists
  EXPECT_FALSE(agent_choice(5504, true));
  EXPECT_FALSE(agent_choice(4000, true));
  EXPECT_FALSE(agent_choice(std::nullopt, true));
}

// paint_attribute_fields writes the list count 3, then one element per value, each with both the
// raw and initial value stored as floats: definition index 6 carries the kit 44, 7 the seed 7, 8
// the wear 0.25. Elements are numbered with four zero-padded digits.
TEST(SkinPlans, PaintAttributePairs) {
  const std::string list = "m_AttributeManager.m_Item.m_NetworkedDynamicAttributes.m_Attributes";
  const auto pairs = paint_attribute_fields(list, 44, 7, 0.25f);
  ASSERT_EQ(pairs.size(), 10u);
  const std::pair<std::string, FieldValue> expected[] = {
      {list, std::uint32_t{3}},
      {list + ".0000.m_iAttributeDefinitionIndex", std::uint16_t{6}},
      {list + ".0000.m_iRawValue32", 44.0f},
      {list + ".0000.m_flInitialValue", 44.0f},
      {list + ".0001.m_iAttributeDefinitionIndex", std::uint16_t{7}},
      {list + ".0001.m_iRawValue32", 7.0f},
      {list + ".0001.m_flInitialValue", 7.0f},
      {list + ".0002.m_iAttributeDefinitionIndex", std::uint16_t{8}},
      {list + ".0002.m_iRawValue32", 0.25f},
      {list + ".0002.m_flInitialValue", 0.25f},
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].first, expected[i].first);
    EXPECT_EQ(pairs[i].second, expected[i].second) << pairs[i].first;
  }
}

// Builds an "AnimAssetData" table in memory; an entry given no data keeps a null user_data pointer
// rather than an empty buffer.
tickreel::StringTable anim_table(std::vector<std::pair<std::string, std::optional<std::string>>> entries) {
  tickreel::StringTable table;
  table.name = "AnimAssetData";
  for (auto& [key, data] : entries) {
    tickreel::StringTableEntry entry;
    entry.key = key;
    if (data) entry.user_data = std::make_shared<const tickreel::Bytes>(data->begin(), data->end());
    table.entries.push_back(std::move(entry));
  }
  return table;
}

// knife_anim_assets copies the table's entries in order, with missing data as empty bytes, then
// appends the skeleton key of each chosen knife, counter-terrorists first, skipping a key already
// present or already added and any knife knife_model does not know.
TEST(SkinPlans, KnifeSkeletonsJoinTheTableOnce) {
  const auto table = anim_table({{"a", "xy"}, {"animation/skeletons/weapons/knife_flip.vnmskel", "old"}, {"b", std::nullopt}});
  struct Case {
    const char* what;
    std::optional<std::uint16_t> ct, t;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"no knife", std::nullopt, std::nullopt, {}},
      {"one knife a side", 507, 515,
       {"animation/skeletons/weapons/knife_karambit.vnmskel", "animation/skeletons/weapons/knife_butterfly.vnmskel"}},
      {"the same knife twice", 507, 507, {"animation/skeletons/weapons/knife_karambit.vnmskel"}},
      {"a key already there", 505, std::nullopt, {}},
      {"an unknown knife", 516, 42, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cosmetics chosen;
    if (c.ct) chosen.knife_ct = ItemSkin{*c.ct, 1, 0.5f, 0};
    if (c.t) chosen.knife_t = ItemSkin{*c.t, 1, 0.5f, 0};
    const auto entries = knife_anim_assets(chosen, table);
    // The three existing entries always come first, so appended skeletons start at index 3.
    ASSERT_EQ(entries.size(), 3 + c.added.size());
    EXPECT_EQ(entries[0], (AnimAssetEntry{"a", {'x', 'y'}}));
    EXPECT_EQ(entries[1].data, (tickreel::Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(entries[2], (AnimAssetEntry{"b", {}}));
    for (std::size_t i = 0; i < c.added.size(); ++i) EXPECT_EQ(entries[3 + i].key, c.added[i]);
  }
  // A skeleton entry: 1, the bone count, the bones with a zero byte each, then 0.
  Cosmetics karambit;
  karambit.knife_ct = ItemSkin{507, 1, 0.5f, 0};
  // With an empty table the karambit's skeleton entry is the only one, so its bytes can be checked
  // alone.
  const auto entries = knife_anim_assets(karambit, anim_table({}));
  ASSERT_EQ(entries.size(), 1u);
  const char bytes[] = "\x01\0\0\0\x03\0\0\0weapon\0weapon_offset\0econ\0\0\0\0\0";
  // The string literal ends with an implicit terminator, which the size minus one leaves out of
  // the expected bytes.
  EXPECT_EQ(entries[0].data, tickreel::Bytes(bytes, bytes + sizeof bytes - 1));
}

// Bytes that Snappy cannot shorten.
tickreel::Bytes noise(std::size_t length) {
  // A fixed seed gives the same bytes on every run; each byte is the top 8 bits of one 32-bit
  // draw.
  std::mt19937 random(7);
  tickreel::Bytes out(length);
  std::generate(out.begin(), out.end(), [&] { return static_cast<std::uint8_t>(random() >> 24); });
  return out;
}

// The entries as the parser reads them back from a create message.
tickreel::StringTable read_back(const tickreel::CSvcMsgCreateStringTable& message) {
  tickreel::StringTable table;
  table.name = message.name.value_or("");
  table.flags = static_cast<std::uint32_t>(message.flags.value_or(0));
  table.using_varint_bitcounts = message.using_varint_bitcounts.value_or(false);
  tickreel::Bytes data = message.string_data.value_or(tickreel::Bytes{});
  if (message.data_compressed.value_or(false)) data = tickreel::snappy_inflate(data).value();
  tickreel::BaselineBytes baselines;
  auto read = tickreel::parse_string_table_update(table, baselines, data, message.num_entries.value_or(0));
  EXPECT_TRUE(read.ok()) << read.error().message();
  return table;
}

// anim_asset_string_data encodes the entries bit by bit; the length field takes a varint width
// that grows with the length or a flat 17 bits, and 131071 is the largest length 17 bits hold.
TEST(SkinRewriters, CreatedAnimAssetDataReadsBackAsTheEntries) {
  struct Case {
    std::size_t length;
    bool varint;
    int flags;
    std::size_t length_bits;  // bits of the length
  };
  const Case cases[] = {
      {15, true, 0, 6}, {16, true, 0, 10}, {255, true, 1, 10}, {256, true, 0, 14},
      {4096, true, 1, 34}, {15, false, 0, 17}, {4096, false, 1, 17}, {131071, false, 0, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.varint ? " varint" : " 17 bits"));
    // Data that does not compress: stored as it is also where the table allows compression.
    const std::vector<AnimAssetEntry> entries = {{"k", noise(c.length)}, {"second", {1, 2}}};
    tickreel::CSvcMsgCreateStringTable message;
    message.name = "AnimAssetData";
    message.using_varint_bitcounts = c.varint;
    message.flags = c.flags;
    auto data = anim_asset_string_data(entries, message);
    ASSERT_TRUE(data.ok()) << data.error().message();
    // Bits of the first entry: 3 flags, "k" and its zero byte, the data flag, the compressed flag when the
    // table may compress, the length, the data.
    const std::size_t first = 3 + 16 + 1 + (c.flags & 1) + c.length_bits + 8 * c.length;
    // "second" and its zero byte take 7 bytes, 56 bits, and its 2-byte length fits the smallest
    // varint width or the flat 17 bits.
    const std::size_t second = 3 + 56 + 1 + (c.flags & 1) + (c.varint ? 6 : 17) + 16;
    EXPECT_EQ(data.value().size(), (first + second + 7) / 8);

    // The table is read with the same flags and count width the message declares; any mismatch
    // would misread every later bit.
    tickreel::StringTable table;
    table.name = "AnimAssetData";
    table.flags = static_cast<std::uint32_t>(c.flags);
    table.using_varint_bitcounts = c.varint;
    tickreel::BaselineBytes baselines;
    auto read = tickreel::parse_string_table_update(table, baselines, data.value(), 2);
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_EQ(table.entries.size(), 2u);
    EXPECT_EQ(table.entries[0].key, "k");
    ASSERT_TRUE(table.entries[0].user_data);
    EXPECT_EQ(*table.entries[0].user_data, entries[0].data);
    EXPECT_EQ(table.entries[1].key, "second");
    EXPECT_EQ(*table.entries[1].user_data, entries[1].data);
  }

  tickreel::CSvcMsgCreateStringTable plain;
  plain.name = "AnimAssetData";
  // 131072 is one past what 17 length bits hold, and a table without varint counts has no wider
  // field, so the write fails instead of truncating.
  auto too_long = anim_asset_string_data({{"k", tickreel::Bytes(131072, 0)}}, plain);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "IO error: a AnimAssetData value is too long");
  // Tables whose values have a fixed size cannot take skeleton entries of varying length, so the
  // write is refused.
  plain.user_data_fixed_size = true;
  auto fixed = anim_asset_string_data({{"k", {1}}}, plain);
  ASSERT_FALSE(fixed.ok());
  EXPECT_EQ(fixed.error().message(), "IO error: AnimAssetData has fixed-size values");
}

// The created table's entries are written as the writer writes any table's: one entry's user data is
// stored compressed where the table allows it and that makes it shorter, or where the demo stored it so.
TEST(SkinRewriters, CreatedAnimAssetDataEntriesKeepTheTablesCompression) {
  const tickreel::Bytes repeated(4000, 0x5A);
  const tickreel::Bytes short_data = {7, 8, 9};  // compresses to more bytes than it has
  // The demo's own table: "old" stored compressed although that did not make it shorter.
  tickreel::CSvcMsgCreateStringTable demo;
  demo.name = "AnimAssetData";
  demo.flags = 1;
  demo.using_varint_bitcounts = true;
  {
    // Writes "old" into the demo's own message through the writer's entry code, marked as stored
    // compressed, so anim_asset_entries can read that flag back from the demo.
    tickreel::rewrite::StringTableEntry old;
    old.key = "old";
    old.user_data = short_data;
    old.user_data_was_compressed = true;
    ASSERT_TRUE(tickreel::put_create_entries(demo, {old}, tickreel::string_table_state_from_create(demo)).ok());
    demo.num_entries = 1;
  }
  // The returned entries carry only the demo's stored flags: "old" stays marked compressed, while
  // "new" and "long" are not marked, and indices follow the given order.
  auto entries = anim_asset_entries({{"old", short_data}, {"new", short_data}, {"long", repeated}}, demo);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries.value().size(), 3u);
  EXPECT_TRUE(entries.value()[0].user_data_was_compressed);
  EXPECT_FALSE(entries.value()[1].user_data_was_compressed);
  EXPECT_FALSE(entries.value()[2].user_data_was_compressed);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(entries.value()[static_cast<std::size_t>(i)].index, i);

  struct Case {
    const char* what;
    int flags;
    std::size_t longest;  // bytes of entry data at most
  };
  const Case cases[] = {
      {"the table compresses entries", 1, 1000},
      {"the table does not", 0, 4100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tickreel::CSvcMsgCreateStringTable message = demo;
    message.flags = c.flags;
    auto data = anim_asset_string_data({{"old", short_data}, {"new", short_data}, {"long", repeated}}, message);
    ASSERT_TRUE(data.ok()) << data.error().message();
    // Even with "long" unmarked above, the data comes under 1000 bytes when bit 0 of flags is set,
    // so compressing an entry that gets shorter happens at write time; with flags 0 its 4000 bytes
    // stay as they are.
    EXPECT_LT(data.value().size(), c.longest);
    message.string_data = data.value();
    message.num_entries = 3;
    const auto table = read_back(message);
    ASSERT_EQ(table.entries.size(), 3u);
    EXPECT_EQ(*table.entries[0].user_data, short_data);
    EXPECT_EQ(*table.entries[1].user_data, short_data);
    EXPECT_EQ(*table.entries[2].user_data, repeated);
  }
}

TEST(SkinRewriters, CreateMessagesAndSnapshotsOfAnimAssetDataAreReplaced) {
  SkinAttributeRewriter rewriter;
  const tickreel::ParserContext context;
  tickreel::CSvcMsgCreateStringTable create;
  create.name = "AnimAssetData";
  create.string_data = tickreel::Bytes{9, 9};
  create.data_compressed = true;
  create.num_entries = 7;
  // No entries planned (the demo has no such table at its end): nothing changes.
  auto untouched = rewriter.rewrite_create_string_table(context, 0, create);
  ASSERT_TRUE(untouched.ok());
  EXPECT_EQ(untouched.value().kind, tickreel::RewriteOutcome::Kind::Unchanged);

  // The new entry data is stored as the demo stored the table's: compressed data stays compressed.
  rewriter.anim_assets = std::vector<AnimAssetEntry>{{"a", {1}}, {"b", {}}, {"c", tickreel::Bytes(3000, 0x5A)}};
  for (const bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "compressed" : "not compressed");
    tickreel::CSvcMsgCreateStringTable message = create;
    message.data_compressed = compressed;
    auto changed = rewriter.rewrite_create_string_table(context, 0, message);
    ASSERT_TRUE(changed.ok()) << changed.error().message();
    EXPECT_EQ(changed.value().kind, tickreel::RewriteOutcome::Kind::Modified);
    // The message's entry count follows the planned entries, 3 here, whatever count the demo had
    // (7).
    EXPECT_EQ(message.num_entries, 3);
    EXPECT_EQ(message.data_compressed, compressed);
    const tickreel::Bytes written = anim_asset_string_data(*rewriter.anim_assets, message).value();
    // uncompressed_size always holds the length of the plain written data, also when string_data
    // holds its compressed form.
    EXPECT_EQ(message.uncompressed_size, static_cast<std::int32_t>(written.size()));
    if (compressed) {
      // The 3000 repeated bytes compress well, so the compressed entry data falls far below the
      // plain length.
      EXPECT_LT(message.string_data->size(), 200u);
      EXPECT_EQ(tickreel::snappy_inflate(*message.string_data).value(), written);
    } else {
      EXPECT_EQ(message.string_data, written);
    }
    const auto table = read_back(message);
    ASSERT_EQ(table.entries.size(), 3u);
    EXPECT_EQ(table.entries[2].key, "c");
    EXPECT_EQ(*table.entries[2].user_data, rewriter.anim_assets->back().data);
  }

  rewriter.anim_assets = std::vector<AnimAssetEntry>{{"a", {1}}, {"b", {}}};
  tickreel::CSvcMsgCreateStringTable other;
  // Names are matched exactly, so a table named in lowercase is left alone.
  other.name = "animassetdata";
  EXPECT_EQ(rewriter.rewrite_create_string_table(context, 0, other).value().kind,
            tickreel::RewriteOutcome::Kind::Unchanged);

  tickreel::CDemoStringTables snapshot;
  for (const char* name : {"AnimAssetData", "animassetdata", "AnimAssetData"}) {
    tickreel::CDemoStringTables::TableT table;
    table.table_name = name;
    table.items.resize(5);
    table.items_clientside.resize(1);
    table.table_flags = 4;
    snapshot.tables.push_back(std::move(table));
  }
  // In a snapshot every table named exactly "AnimAssetData" gets the planned entries as its items,
  // while its client-side items and flags are kept; other tables keep their five items.
  auto replaced = rewriter.rewrite_string_tables(context, 0, snapshot);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced.value().kind, tickreel::RewriteOutcome::Kind::Modified);
  for (std::size_t i : {0u, 2u}) {
    ASSERT_EQ(snapshot.tables[i].items.size(), 2u);
    EXPECT_EQ(snapshot.tables[i].items[0].str, "a");
    EXPECT_EQ(snapshot.tables[i].items[0].data, tickreel::Bytes{1});
    EXPECT_EQ(snapshot.tables[i].items[1].str, "b");
    EXPECT_EQ(snapshot.tables[i].items_clientside.size(), 1u);
    EXPECT_EQ(snapshot.tables[i].table_flags, 4);
  }
  EXPECT_EQ(snapshot.tables[1].items.size(), 5u);
  tickreel::CDemoStringTables empty;
  // A snapshot with no tables gives Unchanged rather than Modified.
  EXPECT_EQ(rewriter.rewrite_string_tables(context, 0, empty).value().kind, tickreel::RewriteOutcome::Kind::Unchanged);
}

// settle_knives gives each knife plan its subclass id from how the demo names knives: the hash of
// the decimal index text or of the class name. While the naming is undecided it drops the knife
// plans and returns false; gun plans stay either way.
TEST(SkinScan, KnifePlansGetTheDemosSubclassIdsOrAreDropped) {
  struct Case {
    KnifeNaming naming;
    bool kept;
    std::uint32_t subclass;
  };
  const Case cases[] = {
      {KnifeNaming::ByIndex, true, subclass_hash("507")},
      {KnifeNaming::ByClassName, true, subclass_hash("weapon_knife_karambit")},
      {KnifeNaming::Undecided, false, 0},
  };
  for (const auto& c : cases) {
    SkinScan scan(Cosmetics{}, 1);
    scan.knife_naming = c.naming;
    scan.item_plans[10] = KnifePlan{1, 507, 0, 38, 0.5f, 1};
    scan.item_plans[11] = WeaponPlan{true, false, 12, 0.5f, 1};
    EXPECT_EQ(scan.settle_knives(), c.kept);
    EXPECT_TRUE(scan.item_plans.contains(11));  // guns keep their plans
    ASSERT_EQ(scan.item_plans.contains(10), c.kept);
    if (c.kept) {
      EXPECT_EQ(std::get<KnifePlan>(scan.item_plans[10]).subclass_id, c.subclass);
    }
  }
  SkinScan no_knives(Cosmetics{}, 1);
  no_knives.item_plans[11] = WeaponPlan{};
  // With no knife plan the naming does not matter, so settle_knives reports success.
  EXPECT_TRUE(no_knives.settle_knives());  // nothing to say without a knife plan
}

TEST(SkinScan, PawnsOfThePlayerAndTheGunsTheyPickedUp) {
  SkinScan scan(Cosmetics{}, 1);
  // Each value packs a pawn handle in its high 32 bits and its controller in its low 32 bits;
  // player_pawns picks the pawns whose low half equals player_controller.
  scan.pawn_controllers = {std::uint64_t{100} << 32 | 1, std::uint64_t{101} << 32 | 1, std::uint64_t{200} << 32 | 2};
  EXPECT_TRUE(scan.player_pawns().empty());  // no controller of the player seen
  scan.player_controller = 1;
  const HandleSet pawns = scan.player_pawns();
  EXPECT_EQ(pawns, (HandleSet{100, 101}));

  scan.item_plans[30] = WeaponPlan{true, false, 5, 0.1f, 1};
  scan.picked_up[30] = {WeaponPlan{true, false, 6, 0.1f, 1}, {100}};  // planned already: the first plan stays
  scan.picked_up[31] = {WeaponPlan{true, false, 7, 0.1f, 1}, {200, 101}};
  scan.picked_up[32] = {WeaponPlan{true, false, 8, 0.1f, 1}, {200}};  // only a teammate held it
  // merge_picked_up moves a picked-up gun's plan into item_plans only if one of the given pawns
  // held it and the gun has no plan yet, then empties picked_up: 30 keeps kit 5, 31 gains kit 7
  // through pawn 101, 32 is dropped.
  scan.merge_picked_up(pawns);
  EXPECT_TRUE(scan.picked_up.empty());
  EXPECT_EQ(scan.item_plans.size(), 2u);
  EXPECT_EQ(std::get<WeaponPlan>(scan.item_plans[30]).paint_kit, 5u);
  EXPECT_EQ(std::get<WeaponPlan>(scan.item_plans[31]).paint_kit, 7u);
}

}  // namespace
}  // namespace zentrova::movie
