// The skins pass over the real demos: the copy reads back with the chosen finishes, knife, gloves and
// agent on the player's items and pawns at every tick, and every other field of every entity unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "movie/agents/agent_table.h"
#include "movie/cosmetics/item_hashes.h"
#include "movie/cosmetics/knives.h"
#include "movie/cosmetics/skin_rewriters.h"
#include "movie/cosmetics/skins_pass.h"
#include "entity/field.h"
#include "entity/field_lookup.h"
#include "support/temp_home.h"
#include "tickreel/parser/parser.h"
#include "string_table/rewrite.h"
#include "tickreel/stream/byte_sink.h"
#include "tickreel/stream/byte_source.h"
#include "tickreel/writer/demo_writer.h"

namespace zentrova::movie {
namespace {

namespace fs = std::filesystem;
using tickreel::Entity;
using tickreel::EntityEvent;
using tickreel::FieldPath;
using tickreel::FieldValue;
using tickreel::FieldStateList;

constexpr std::uint64_t kPlayer = 76561197966986733ull;  // the one human player of every demo

// Demos come from the shared test folder, one test instance for each ".dem" file there.
fs::path demo_dir() { return testing::shared_dir() / "demos"; }

std::vector<std::string> demo_names() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(demo_dir())) {
    if (e.path().extension() == ".dem") out.push_back(e.path().stem().string());
  }
  // Sorted names give the parameterised instances a fixed order from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// Fields that the skins pass may write.
bool skin_field(std::string_view name) {
  return name.starts_with("m_AttributeManager.m_Item.") || name.starts_with("m_EconGloves") ||
         name == "m_nEconGlovesChanged" || name == "m_nFallbackPaintKit" || name == "m_nFallbackSeed" ||
         name == "m_flFallbackWear" || name == "m_nSubclassID" || name.ends_with("m_modelState.m_hModel") ||
         name.starts_with("CBodyComponent.m_skeletonInstance.m_modelState.m_nBodyGroupChoices") ||
         name == "CBodyComponent.m_skeletonInstance.m_modelState.m_MeshGroupMask";
}

// An FNV-1a step over the text, plus one extra 0xFF byte folded in at the end, which acts as a
// separator when several texts are hashed in turn.
std::uint64_t fnv(std::uint64_t h, std::string_view text) {
  for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ull;
  return (h ^ 0xFF) * 0x100000001B3ull;
}

using Fields = std::map<std::string, std::string>;  // name -> debug text

// A value's variant and bytes, for digests.
std::string value_bytes(const tickreel::FieldValue& value) {
  // The variant's index comes first, so equal bytes held in different value types give different
  // digests.
  std::string out(1, static_cast<char>(value.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else {
          // Non-string values contribute their raw object bytes, sizeof of the held type.
          out.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
      },
      value);
  return out;
}

// At the end of every tick: a digest of every live entity's identity and its fields (the skin fields left
// out for the watched handles), and the skin fields (and team) of each watched entity.
class Dump final : public tickreel::Observer {
 public:
  explicit Dump(HandleSet watched) : watched_(std::move(watched)) {}
  tickreel::ObserverInterests interests() const override {
    return tickreel::interest::kDecodeEntities | tickreel::interest::kEntityEvents | tickreel::interest::kTickEnd;
  }
  tickreel::HookResult on_entity(const tickreel::ParserContext&, EntityEvent event, const Entity& e) override {
    // A deleted entity's row goes at once; an update marks the index for a fresh walk at tick end.
    if (event == EntityEvent::Deleted) {
      rows_.erase(e.index);
    } else {
      dirty_.insert(e.index);
    }
    return std::nullopt;
  }
  tickreel::HookResult on_tick_end(const tickreel::ParserContext& ctx) override {
    for (std::int32_t index : dirty_) {
      const Entity& e = ctx.entity.entities[static_cast<std::size_t>(index)];
      // A freed slot or an entity without a class gives no row.
      if (e.index < 0 || !e.cls) continue;
      Row row;
      row.handle = entity_handle(e);
      row.cls = e.cls->network_name;
      // The row's digest starts from its handle and class, so a different entity in the same slot
      // changes the digest even with equal fields.
      row.digest = fnv(0xCBF29CE484222325ull, std::to_string(row.handle) + "/" + row.cls);
      FieldPath path;
      walk(e, e.state.children, path, 0, row);
      rows_[index] = std::move(row);
    }
    dirty_.clear();
    // The tick digest starts from the 64-bit FNV offset basis and folds in each row's 8 digest
    // bytes.
    Tick tick{ctx.tick, 0xCBF29CE484222325ull, {}};
    for (const auto& [index, row] : rows_) {
      tick.digest = fnv(tick.digest, std::string_view(reinterpret_cast<const char*>(&row.digest), sizeof row.digest));
      // Watched handles also keep their skin fields and team per tick, for the field checks of the
      // test.
      if (watched_.contains(row.handle)) tick.watched[row.handle] = {row.cls, row.skin};
    }
    ticks.push_back(std::move(tick));
    return std::nullopt;
  }

  struct Watched {
    std::string cls;
    Fields fields;
  };
  struct Tick {
    std::uint32_t tick = 0;
    std::uint64_t digest = 0;
    std::map<EntityHandle, Watched> watched;
  };
  std::vector<Tick> ticks;

 private:
  struct Row {
    EntityHandle handle = 0;
    std::string cls;
    std::uint64_t digest = 0;
    Fields skin;
  };
  // Walks the field state tree depth first, setting the path component at each depth to the
  // child's position; only nodes holding a value contribute, and the depth stays below
  // kFieldPathComponents.
  void walk(const Entity& e, const FieldStateList& list, FieldPath& path, std::uint32_t depth, Row& row) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const tickreel::FieldState& node = list[i];
      path.components[depth] = static_cast<std::int16_t>(i);
      path.last = depth;
      if (node.value) {
        if (watched_.contains(row.handle)) {
          // Only watched entities need field names, since their skin fields must be told apart
          // from the rest.
          auto name = tickreel::field_name_for_path(*e.cls->serializer, path);
          const std::string field = name ? *name : "?";
          const std::string value = tickreel::fmt_field_value(*node.value);
          // The team is recorded for the checks but is not a skin field, so it still enters the
          // digest.
          if (skin_field(field) || field == "m_iTeamNum") row.skin[field] = value;
          if (!skin_field(field)) row.digest = fnv(fnv(row.digest, field), value);
        } else {
          // Unwatched entities hash the path components up to this depth and the raw value bytes,
          // with no name lookup.
          row.digest = fnv(row.digest, std::string_view(reinterpret_cast<const char*>(path.components.data()),
                                                        sizeof(path.components[0]) * (depth + 1)));
          row.digest = fnv(row.digest, value_bytes(*node.value));
        }
      }
      if (node.children.present() && depth + 1 < tickreel::kFieldPathComponents) walk(e, node.children, path, depth + 1, row);
    }
  }
  HandleSet watched_;
  std::map<std::int32_t, Row> rows_;
  std::set<std::int32_t> dirty_;
};

// Parses the whole demo with a Dump and returns its ticks; if the file or parser cannot be opened,
// a failure is recorded and the empty result trips the later size checks.
std::vector<Dump::Tick> dump(const fs::path& demo, const HandleSet& watched) {
  auto source = tickreel::open_file_source(demo.string());
  EXPECT_TRUE(source.ok());
  if (!source) return {};
  auto parser = tickreel::open_demo_parser(std::move(source.value()));
  EXPECT_TRUE(parser.ok());
  if (!parser) return {};
  auto d = tickreel::register_observer(*parser.value(), std::make_shared<Dump>(watched));
  auto status = tickreel::run_parser(*parser.value());
  EXPECT_TRUE(status.ok()) << status.error().message();
  return std::move(d->ticks);
}

std::string text_of(std::string_view field, const Fields& fields) {
  auto it = fields.find(std::string(field));
  // A missing field reads as "(none)", so a comparison with an expected value fails with readable
  // text.
  return it == fields.end() ? "(none)" : it->second;
}

// The raw value of the attribute with this definition index, or nothing.
std::optional<std::string> attribute_value(const Fields& fields, std::uint16_t attribute) {
  const std::string list = "m_AttributeManager.m_Item.m_NetworkedDynamicAttributes.m_Attributes";
  for (int i = 0; i < 32; ++i) {
    char element[8];
    // ".%04d." takes six characters plus the terminator, within the 8-byte buffer.
    std::snprintf(element, sizeof element, ".%04d.", i);
    if (text_of(list + element + "m_iAttributeDefinitionIndex", fields) == "Unsigned16(" + std::to_string(attribute) + ")") {
      return text_of(list + element + "m_iRawValue32", fields);
    }
  }
  return std::nullopt;
}

// A finish for every common gun, a knife, gloves and an agent on each side.
Cosmetics whole_look() {
  Cosmetics chosen;
  // Every gun of the two starting pistols and the common rifles, one without a finish, one legacy kit.
  for (std::uint16_t item : {1, 2, 3, 4, 7, 8, 9, 10, 13, 16, 17, 19, 23, 24, 25, 26, 27, 30, 32, 33, 34, 35, 36, 38,
                             39, 40, 60, 61, 63, 64}) {
    // Each gun's kit is 1000 plus its item and its seed 7, so item 7 gets kit 1007; the gun check
    // below recomputes this from the item.
    chosen.weapons.push_back({item, 1000u + item, 0.25f, 7});
  }
  // Put before the row made by the loop for item 61, this row wins: kit 44, and wear 1.5 clamped
  // to 1.0.
  chosen.weapons.insert(chosen.weapons.begin(), {61, 44, 1.5f, 9});  // the first row of an item counts
  chosen.knife_ct = ItemSkin{507, 38, 0.1f, 3};
  // The wear of -0.2 is clamped to 0, which the knife check expects as Float(0.0).
  chosen.knife_t = ItemSkin{515, 38, -0.2f, 4};
  chosen.gloves_ct = ItemSkin{5030, 10006, 0.3f, 11};
  chosen.gloves_t = ItemSkin{5027, 10007, 0.3f, 12};
  chosen.agent_ct = 4619;
  chosen.agent_t = 5504;
  return chosen;
}

// Each command's kind and whether it is stored Snappy-compressed, in file order.
std::vector<std::pair<std::uint32_t, bool>> command_storage(const fs::path& demo) {
  std::vector<std::pair<std::uint32_t, bool>> out;
  auto source = tickreel::open_file_source(demo.string());
  EXPECT_TRUE(source.ok());
  if (!source) return out;
  auto parser = tickreel::open_demo_parser(std::move(source.value()));
  EXPECT_TRUE(parser.ok());
  if (!parser) return out;
  while (true) {
    auto command = tickreel::read_demo_command(parser.value()->reader);
    EXPECT_TRUE(command.ok()) << command.error().message();
    if (!command || !command.value()) break;
    out.emplace_back(command.value()->kind, command.value()->compressed);
  }
  return out;
}

// A string table as its create message stores it.
struct StoredTable {
  std::string name;
  bool compressed = false;  // the message's entry data
  std::int32_t flags = 0;   // bit 0: entries may be compressed one by one
  bool readable = true;  // "decalprecache" entries do not follow the table's own settings
  std::map<std::string, bool> entries;  // key -> its user data stored compressed
  std::size_t stored_bytes = 0;
};

// Sees every created string table of a demo on its way through the writer, and changes nothing.
class CreatedTables final : public tickreel::Rewriter {
 public:
  tickreel::RewriterInterests interests() const override { return tickreel::rewrite_interest::kCreateStringTable; }
  tickreel::Result<tickreel::RewriteOutcome> rewrite_create_string_table(
      const tickreel::ParserContext&, std::uint32_t, tickreel::CSvcMsgCreateStringTable& message) override {
    StoredTable table;
    table.name = message.name.value_or("");
    table.compressed = message.data_compressed.value_or(false);
    table.flags = message.flags.value_or(0);
    table.stored_bytes = message.string_data ? message.string_data->size() : 0;
    auto state = tickreel::string_table_state_from_create(message);
    auto entries = tickreel::read_create_entries(message, state);
    // A table whose entries cannot be read is kept with no entries and marked unreadable.
    table.readable = entries.ok();
    if (entries) {
      for (const auto& entry : entries.value()) table.entries[entry.key.value_or("")] = entry.user_data_was_compressed;
    }
    tables.push_back(std::move(table));
    return tickreel::RewriteOutcome::unchanged();
  }
  std::vector<StoredTable> tables;
};

// Observes a demo by running the writer over it into a scratch file, which is removed afterwards;
// the writer is reset first so its output is finished before removal.
std::vector<StoredTable> stored_tables(const fs::path& demo, const fs::path& scratch) {
  auto source = tickreel::open_file_source(demo.string());
  auto sink = tickreel::create_output_file(scratch.string());
  EXPECT_TRUE(source.ok() && sink.ok());
  if (!source || !sink) return {};
  auto writer = tickreel::create_demo_writer(std::move(source.value()), std::move(sink.value()));
  EXPECT_TRUE(writer.ok());
  if (!writer) return {};
  auto probe = tickreel::register_rewriter(*writer.value(), std::make_unique<CreatedTables>());
  auto status = tickreel::rewrite_demo(*writer.value());
  EXPECT_TRUE(status.ok()) << status.error().message();
  writer.value().reset();
  fs::remove(scratch);
  // The rewriter handed to the writer is reached through the returned probe once the run is over.
  return probe.read()->tables;
}

class SkinsRealDemo : public ::testing::TestWithParam<std::string> {};

TEST_P(SkinsRealDemo, TheCopyReadsBackWithTheChosenLookAndNothingElseChanges) {
  const fs::path demo = demo_dir() / (GetParam() + ".dem");
  testing::TempDir dir;
  const fs::path copy = dir.path() / "copy.dem";

  const Cosmetics chosen = whole_look();
  // Each handle the pass planned ends either changed or unchanged, and the outcome counts must
  // agree with the handle sets.
  const SkinsResult result = rewrite_demo_skins({demo, copy, kPlayer, chosen, nullptr});
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(result.outcome->applied, result.changed.size());
  std::uint32_t unchanged = 0;
  for (EntityHandle h : result.planned) unchanged += result.changed.contains(h) ? 0 : 1;
  EXPECT_EQ(result.outcome->unchanged, unchanged);
  EXPECT_GT(result.outcome->applied, 2u);

  // Watched handles cover both planned and changed ones, so their skin fields are left out of the
  // digest and checked by name below.
  HandleSet watched = result.changed;
  watched.insert(result.planned.begin(), result.planned.end());
  const auto before = dump(demo, watched);
  const auto after = dump(copy, watched);
  ASSERT_EQ(before.size(), after.size());
  ASSERT_FALSE(before.empty());

  const std::uint32_t karambit_subclass = subclass_hash("507");
  const std::uint32_t butterfly_subclass = subclass_hash("515");
  std::set<EntityHandle> seen_changed;
  std::map<std::string, int> checked;  // what was checked, by kind, over all ticks
  for (std::size_t t = 0; t < before.size(); ++t) {
    ASSERT_EQ(before[t].tick, after[t].tick);
    // Equal digests at every tick mean no field outside skin_field changed on any entity, and no
    // entity appeared, vanished or changed class.
    ASSERT_EQ(before[t].digest, after[t].digest) << "a field outside the skins changed at tick " << before[t].tick;
    for (const auto& [handle, out] : after[t].watched) {
      const auto in = before[t].watched.find(handle);
      ASSERT_NE(in, before[t].watched.end());
      if (in->second.fields != out.fields) seen_changed.insert(handle);
      const Fields& f = out.fields;
      SCOPED_TRACE(out.cls + " " + std::to_string(handle) + " at tick " + std::to_string(after[t].tick));
      if (out.cls == "CCSPlayerPawn") {
        const std::string team = text_of("m_iTeamNum", f);
        // Only team 2 or 3 gives a side; team 3 is the counter-terrorist side here, which picks
        // agent 4619 and gloves 5030.
        if (team != "Unsigned8(2)" && team != "Unsigned8(3)") {
          // No side yet (and a model no agent wears): the pawn stays as it was.
          EXPECT_EQ(out.fields, in->second.fields) << team;
          ++checked["pawn without a side"];
          continue;
        }
        const bool ct = team == "Unsigned8(3)";
        const std::uint64_t agent = find_agent(ct ? 4619 : 5504)->model_id;
        EXPECT_EQ(text_of("CBodyComponent.m_skeletonInstance.m_modelState.m_hModel", f),
                  "Unsigned64(" + std::to_string(agent) + ")");
        EXPECT_EQ(text_of("m_EconGloves.m_iItemDefinitionIndex", f), ct ? "Unsigned16(5030)" : "Unsigned16(5027)");
        // The first glove attribute carries the chosen kit as a float.
        EXPECT_EQ(text_of("m_EconGloves.m_NetworkedDynamicAttributes.m_Attributes.0000.m_iRawValue32", f),
                  ct ? "Float(10006.0)" : "Float(10007.0)");
        EXPECT_EQ(text_of("m_nEconGlovesChanged", f), "Unsigned8(1)");
        ++checked["pawn"];
      } else if (out.cls == "CKnife") {
        const bool karambit = text_of("m_AttributeManager.m_Item.m_iItemDefinitionIndex", f) == "Unsigned16(507)";
        EXPECT_TRUE(karambit || text_of("m_AttributeManager.m_Item.m_iItemDefinitionIndex", f) == "Unsigned16(515)");
        const KnifeModel knife = *knife_model(karambit ? 507 : 515);
        EXPECT_EQ(text_of("m_nSubclassID", f),
                  "Unsigned32(" + std::to_string(karambit ? karambit_subclass : butterfly_subclass) + ")");
        EXPECT_EQ(text_of("CBodyComponent.m_skeletonInstance.m_modelState.m_hModel", f),
                  "Unsigned64(" + std::to_string(resource_id(knife_model_path(knife))) + ")");
        // Attribute 6 carries the paint kit and 8 the wear: 0.1 for the karambit, 0.0 for the
        // butterfly after clamping.
        EXPECT_EQ(attribute_value(f, 6), "Float(38.0)");
        EXPECT_EQ(attribute_value(f, 8), karambit ? "Float(0.1)" : "Float(0.0)");
        EXPECT_EQ(text_of("m_AttributeManager.m_Item.m_iEntityQuality", f), "Signed32(3)");
        ++checked["knife"];
      } else if (result.planned.contains(handle)) {
        const auto kit = attribute_value(f, 6);
        ASSERT_TRUE(kit);
        const std::string item = text_of("m_AttributeManager.m_Item.m_iItemDefinitionIndex", f);
        if (item == "Unsigned16(61)") {
          EXPECT_EQ(*kit, "Float(44.0)");
          EXPECT_EQ(attribute_value(f, 8), "Float(1.0)");
        } else {
          // substr(11) drops "Unsigned16(", leaving, for item 7, "7)"; std::stoi stops at ")",
          // giving 7, so the expected kit text is "Float(1007.0)".
          EXPECT_EQ(*kit, "Float(" + std::to_string(1000 + std::stoi(item.substr(11))) + ".0)");
          EXPECT_EQ(attribute_value(f, 7), "Float(7.0)");
        }
        ++checked["gun"];
      }
    }
  }
  // The handles the pass counts as changed are exactly those whose fields differ in the copy.
  EXPECT_EQ(seen_changed, std::set<EntityHandle>(result.changed.begin(), result.changed.end()));
  EXPECT_GT(checked["pawn"], 0);
  EXPECT_GT(checked["knife"], 0);
  EXPECT_GT(checked["gun"], 0);
}

// The copy stores every command and every string table as the demo does: a command compressed in the demo is
// compressed in the copy, a table's entry data (and each entry's user data) likewise, also where the pass
// changed the table (the knife skeletons join "AnimAssetData"). So the copy keeps the demo's size.
TEST_P(SkinsRealDemo, TheCopyKeepsTheDemosCompression) {
  const fs::path demo = demo_dir() / (GetParam() + ".dem");
  testing::TempDir dir;
  const fs::path copy = dir.path() / "copy.dem";
  const SkinsResult result = rewrite_demo_skins({demo, copy, kPlayer, whole_look(), nullptr});
  ASSERT_TRUE(result.ok());
  EXPECT_GT(result.outcome->applied, 2u);

  // Each command's kind and compressed flag, in file order, must match the demo.
  EXPECT_EQ(command_storage(copy), command_storage(demo));

  const auto before = stored_tables(demo, dir.path() / "scratch.dem");
  const auto after = stored_tables(copy, dir.path() / "scratch.dem");
  ASSERT_EQ(before.size(), after.size());
  ASSERT_FALSE(before.empty());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const StoredTable& in = before[i];
    const StoredTable& out = after[i];
    SCOPED_TRACE(in.name);
    ASSERT_EQ(out.name, in.name);
    EXPECT_EQ(out.compressed, in.compressed);
    EXPECT_EQ(out.flags, in.flags);
    EXPECT_EQ(out.readable, in.readable);
    // Only "decalprecache" may fail to read as its settings say; any other unreadable table fails
    // here.
    EXPECT_TRUE(in.readable || in.name == "decalprecache");
    for (const auto& [key, compressed] : in.entries) {
      const auto kept = out.entries.find(key);
      ASSERT_NE(kept, out.entries.end()) << key;
      EXPECT_EQ(kept->second, compressed) << key;
    }
    if (in.name == "AnimAssetData") {
      // The chosen knives' skeletons were added, and the table is stored about as small as before
      // (compressed again by the Snappy library, within a tenth; written uncompressed it takes four times).
      EXPECT_EQ(out.entries.size(), in.entries.size() + 2);
      // The slack of a tenth plus 512 bytes allows the library's compression to differ slightly
      // from the game's.
      EXPECT_LT(out.stored_bytes, in.stored_bytes + in.stored_bytes / 10 + 512);
    } else {
      EXPECT_EQ(out.entries.size(), in.entries.size());
    }
  }

  // A few entity fields more or less, and commands the pass changed compressed again by the Snappy library
  // (whose encoder packs some of the game's data less tightly than the game's own did): the size stays
  // within 10 % of the demo's. A table written uncompressed adds about a quarter.
  const auto in_bytes = static_cast<double>(fs::file_size(demo));
  const auto out_bytes = static_cast<double>(fs::file_size(copy));
  RecordProperty("input_bytes", std::to_string(static_cast<long long>(in_bytes)));
  RecordProperty("copy_bytes", std::to_string(static_cast<long long>(out_bytes)));
  // Sizes are recorded as test properties so the numbers show in reports even when the check
  // passes.
  EXPECT_LT(std::abs(out_bytes - in_bytes), in_bytes / 10) << in_bytes << " -> " << out_bytes << " bytes";
}

// Failures answer skinsFailed and leave nothing at the destination; a demo without the player is copied
// with nothing applied.
TEST(SkinsPass, FailuresLeaveNothingAndAnAbsentPlayerChangesNothing) {
  testing::TempDir dir;
  const fs::path demo = demo_dir() / "cs2_14155.dem";
  const fs::path not_a_demo = dir.path() / "not_a_demo.dem";
  {
    std::FILE* f = std::fopen(not_a_demo.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("PBDEMS1\0 not a demo", f);
    std::fclose(f);
  }
  Cosmetics chosen;
  chosen.weapons.push_back({61, 44, 0.5f, 1});
  chosen.knife_ct = ItemSkin{507, 38, 0.1f, 3};
  // A cancel flag already raised stops the pass before it completes.
  std::atomic<bool> raised{true};
  struct Case {
    const char* what;
    fs::path source;
    fs::path destination;
    std::uint64_t player;
    const std::atomic<bool>* cancel;
    std::optional<SkinsOutcome> outcome;
  };
  const Case cases[] = {
      {"no source", dir.path() / "missing.dem", dir.path() / "out1.dem", kPlayer, nullptr, std::nullopt},
      {"not a demo", not_a_demo, dir.path() / "out2.dem", kPlayer, nullptr, std::nullopt},
      {"no destination folder", demo, dir.path() / "missing" / "out3.dem", kPlayer, nullptr, std::nullopt},
      {"cancelled", demo, dir.path() / "out4.dem", kPlayer, &raised, std::nullopt},
      {"no such player", demo, dir.path() / "out5.dem", 76561197960265729ull, nullptr, SkinsOutcome{0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SkinsResult result = rewrite_demo_skins({c.source, c.destination, c.player, chosen, c.cancel});
    ASSERT_EQ(result.ok(), c.outcome.has_value());
    // A copy exists only where the case expects a result.
    EXPECT_EQ(fs::exists(c.destination), c.outcome.has_value());
    if (c.outcome) {
      EXPECT_EQ(*result.outcome, *c.outcome);
      // With no such player nothing is applied, and the copy's last tick digest equals the demo's.
      EXPECT_EQ(dump(demo, {}).back().digest, dump(c.destination, {}).back().digest);
      fs::remove(c.destination);
    } else {
      EXPECT_EQ(skins_error_code(result.error), "skinsFailed");
    }
    // Nothing is left behind: no copy, no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  // Guns chosen without a finish: planned, changed by nothing, counted as unchanged.
  Cosmetics plain;
  for (std::uint16_t item : {1, 2, 3, 4, 7, 9, 16, 30, 32, 36, 60, 61, 63}) plain.weapons.push_back({item, 0, 0.5f, 0});
  const SkinsResult unchanged = rewrite_demo_skins({demo, dir.path() / "out7.dem", kPlayer, plain, nullptr});
  ASSERT_TRUE(unchanged.ok());
  EXPECT_FALSE(unchanged.planned.empty());
  // Guns without a finish are still planned, but the pass writes nothing for them, so all planned
  // count as unchanged.
  EXPECT_EQ(*unchanged.outcome, (SkinsOutcome{0, static_cast<std::uint32_t>(unchanged.planned.size())}));
  EXPECT_EQ(dump(demo, {}).back().digest, dump(dir.path() / "out7.dem", {}).back().digest);
  fs::remove(dir.path() / "out7.dem");

  // A thread that cannot start (a stack no system allows) answers skinsFailed too.
  const SkinsResult no_thread = rewrite_demo_skins({demo, dir.path() / "out6.dem", kPlayer, chosen, nullptr}, 1);
  EXPECT_FALSE(no_thread.ok());
  EXPECT_FALSE(fs::exists(dir.path() / "out6.dem"));
  EXPECT_EQ(kSkinsStackBytes, 67108864u);
}

// The hooks on real entities of a demo as it ends: the player's pawn, the player's knife and a gun.
TEST(SkinHooks, PawnKnifeAndGunRules) {
  auto source = tickreel::open_file_source((demo_dir() / "cs2_14155.dem").string());
  ASSERT_TRUE(source.ok());
  auto opened = tickreel::open_demo_parser(std::move(source.value()));
  ASSERT_TRUE(opened.ok());
  tickreel::DemoParser& parser = *opened.value();
  // Entities must be decoded for the context to hold them once the whole demo has run.
  parser.interests |= tickreel::interest::kDecodeEntities;
  ASSERT_TRUE(tickreel::run_parser(parser).ok());
  const tickreel::ParserContext& ctx = parser.context;

  const Entity* pawn = nullptr;
  const Entity* knife = nullptr;
  const Entity* gun = nullptr;
  std::optional<EntityHandle> controller;
  for (const Entity& e : ctx.entity.entities) {
    if (e.index >= 0 && e.cls && e.cls->network_name == "CCSPlayerController" &&
        entity_int_field(e, "m_steamID") == kPlayer) {
      controller = entity_handle(e);
    }
  }
  ASSERT_TRUE(controller);
  // The pawn is the one whose m_hController is the player's controller; knife and gun are items
  // whose m_OriginalOwnerXuidLow equals the low 32 bits of the player's id, the last match of each
  // kind winning.
  for (const Entity& e : ctx.entity.entities) {
    if (e.index < 0 || !e.cls) continue;
    if (e.cls->network_name == "CCSPlayerPawn" && entity_int_field(e, "m_hController") == *controller) pawn = &e;
    if (entity_int_field(e, "m_OriginalOwnerXuidLow") == (kPlayer & 0xFFFFFFFFu)) {
      (e.cls->network_name == "CKnife" ? knife : gun) = &e;
    }
  }
  ASSERT_TRUE(pawn && knife && gun);
  const auto team = entity_int_field(*pawn, "m_iTeamNum");
  ASSERT_TRUE(team == 2u || team == 3u);
  const bool ct = team == 3u;
  EXPECT_EQ(pawn_team(*pawn), ct ? kCounterTerrorists : kTerrorists);

  const GloveChoice gloves{10006, 0.5f, 3, 5030};
  // The glove item id sets bit 15 for counter-terrorists and bit 14 always, over the low 14 bits
  // of the pawn index: a counter-terrorist pawn at index 5 gives 0xC005.
  const std::uint32_t glove_id = (ct ? 1u << 15 : 0u) | (static_cast<std::uint32_t>(pawn->index) & 0x3FFFu) | 0x4000u;
  SkinEntityRewriter entities;
  entities.player_pawns = {entity_handle(*pawn)};
  entities.player_steam_id = kPlayer;
  (ct ? entities.gloves_ct : entities.gloves_t) = gloves;
  // The body group choice decides which mesh group mask bits the glove change moves.
  const auto bodies = entity_int_field(*pawn, "CBodyComponent.m_skeletonInstance.m_modelState.m_nBodyGroupChoices");
  struct Case {
    const char* field;
    FieldValue current;
    std::optional<FieldValue> answer;
  };
  const Case pawn_cases[] = {
      {"m_EconGloves.m_iItemDefinitionIndex", std::uint16_t{0}, std::uint16_t{5030}},
      {"m_EconGloves.m_iItemIDLow", std::uint32_t{0}, glove_id},
      {"m_EconGloves.m_iAccountID", std::uint32_t{0}, static_cast<std::uint32_t>(kPlayer)},
      {"m_EconGloves.m_bInitialized", false, true},
      {"m_EconGloves.m_NetworkedDynamicAttributes.m_Attributes.0000.m_iRawValue32", 0.0f, 10006.0f},
      {"m_EconGloves.m_NetworkedDynamicAttributes.m_Attributes.0002.m_flInitialValue", 0.0f, 0.5f},
      {"m_nEconGlovesChanged", std::uint8_t{0}, std::uint8_t{1}},
      {"m_EconGloves.m_iEntityLevel", std::uint32_t{0}, std::uint32_t{1}},
      {"CBodyComponent.m_skeletonInstance.m_modelState.m_MeshGroupMask", std::int32_t{5}, std::nullopt},
      {"m_iHealth", std::int32_t{100}, std::nullopt},
      {"m_AttributeManager.m_Item.m_iItemIDLow", std::uint32_t{0}, std::nullopt},
  };
  for (const auto& c : pawn_cases) {
    EXPECT_EQ(entities.rewrite_field_value(ctx, EntityEvent::Updated, *pawn, c.field, c.current), c.answer) << c.field;
  }
  if (bodies && *bodies >= 1 && *bodies <= 32) {
    // For body group choice n the pair of mask bits starts at 2(n-1): the lower bit is cleared and
    // the one above set, so for n = 1 the value 0xF becomes 0xE.
    const std::uint64_t bit = 2 * (*bodies - 1);
    const auto mask = entities.rewrite_field_value(ctx, EntityEvent::Updated, *pawn,
                                                   "CBodyComponent.m_skeletonInstance.m_modelState.m_MeshGroupMask",
                                                   FieldValue{std::uint64_t{0xF} << bit});
    EXPECT_EQ(mask, FieldValue{(std::uint64_t{0xF} << bit & ~(std::uint64_t{1} << bit)) | std::uint64_t{1} << (bit + 1)});
  }
  // The other side's gloves only: nothing for this pawn.
  SkinEntityRewriter other_side = entities;
  other_side.gloves_ct.swap(other_side.gloves_t);
  EXPECT_FALSE(other_side.rewrite_field_value(ctx, EntityEvent::Updated, *pawn, "m_EconGloves.m_iItemDefinitionIndex",
                                              FieldValue{std::uint16_t{0}}));
  // The other side's gloves add no extra fields and record no changed items for this pawn.
  EXPECT_TRUE(other_side.entity_extra_fields(ctx, EntityEvent::Updated, *pawn)->empty());
  EXPECT_TRUE(other_side.changed_items.empty());

  // The attribute rewriter: the filter, the pawn's agent, the knife's identity, the gun's fallbacks.
  const std::uint64_t agent = find_agent(ct ? 4619 : 5504)->model_id;
  SkinAttributeRewriter attributes;
  attributes.player_pawns = {entity_handle(*pawn)};
  (ct ? attributes.agent_ct : attributes.agent_t) = agent;
  const KnifePlan karambit{resource_id("weapons/models/knife/knife_karambit/weapon_knife_karambit.vmdl"), 507, 77, 38,
                           0.1f, 3};
  attributes.item_plans[entity_handle(*knife)] = karambit;
  attributes.item_plans[entity_handle(*gun)] = WeaponPlan{true, false, 44, 0.25f, 9};
  EXPECT_TRUE(attributes.should_rewrite_entity(ctx, EntityEvent::Updated, *pawn));
  EXPECT_TRUE(attributes.should_rewrite_entity(ctx, EntityEvent::Created, *gun));
  // Entity 0 is neither a player pawn nor a planned item, so the attribute rewriter skips it.
  EXPECT_FALSE(attributes.should_rewrite_entity(ctx, EntityEvent::Created, ctx.entity.entities[0]));

  struct EntityCase {
    const Entity* entity;
    const char* field;
    FieldValue current;
    std::optional<FieldValue> answer;
  };
  const EntityCase cases[] = {
      {pawn, "CBodyComponent.m_skeletonInstance.m_modelState.m_hModel", std::uint64_t{1}, agent},
      {pawn, "CBodyComponent.m_skeletonInstance.m_modelState.m_hModel", 1.5f, std::uint64_t{agent}},
      {pawn, "CBodyComponent.m_skeletonInstance.m_modelState.m_hModel", std::string("x"), std::nullopt},
      {knife, "m_AttributeManager.m_Item.m_iItemDefinitionIndex", std::uint16_t{42}, std::uint16_t{507}},
      {knife, "m_nSubclassID", std::uint32_t{1}, std::uint32_t{77}},
      {knife, "CBodyComponent.m_skeletonInstance.m_modelState.m_hModel", std::uint64_t{1}, karambit.model_id},
      {knife, "m_nFallbackPaintKit", std::int32_t{0}, std::int32_t{38}},
      {knife, "m_flFallbackWear", 0.0f, 0.1f},
      {gun, "m_nFallbackPaintKit", std::int32_t{0}, std::int32_t{44}},
      {gun, "m_nFallbackSeed", std::int32_t{0}, std::int32_t{9}},
      {gun, "m_flFallbackWear", 0.0f, 0.25f},
      {gun, "m_flFallbackWear", std::uint32_t{0}, std::nullopt},  // not a float
      {gun, "m_AttributeManager.m_Item.m_iItemDefinitionIndex", std::uint16_t{42}, std::nullopt},  // not a knife
      {gun, "m_nSubclassID", std::uint32_t{1}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attributes.rewrite_field_value(ctx, EntityEvent::Updated, *c.entity, c.field, c.current), c.answer)
        << c.entity->cls->network_name << " " << c.field << " " << tickreel::fmt_field_value(c.current);
  }
  // Only the agent change records its entity; fallback and knife identity values do not.
  EXPECT_EQ(attributes.changed_items, (HandleSet{entity_handle(*pawn)}));
}

// Each instance is named after the demo's file stem.
INSTANTIATE_TEST_SUITE_P(Demos, SkinsRealDemo, ::testing::ValuesIn(demo_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zentrova::movie
