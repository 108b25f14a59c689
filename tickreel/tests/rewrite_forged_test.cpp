// The writer over a forged demo with a field of every decoder and every string-table form: identity passes
// keep every byte, replaced and added values read back, and the writer's own tables equal what the reader
// builds from the output.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "entity/entity_reader.h"
#include "tickreel/stream/seekable_reader.h"
#include "support/forged_demo.h"
#include "support/rewrite_harness.h"
#include "tickreel/writer/tool_rewriters.h"

namespace tickreel {
namespace {

using test::AllField;
using test::ForgedDemo;

// Interests and nothing else.
class Asks final : public Rewriter {
 public:
  explicit Asks(RewriterInterests mask) : mask_(mask) {}
  RewriterInterests interests() const override { return mask_; }

 private:
  RewriterInterests mask_;
};

// The two values must hold the same alternative, which also makes the std::get calls on got safe.
// float and float arrays of 2, 3 or 4 compare componentwise within an inclusive tolerance, and
// every other alternative compares exactly. With tolerance 0.01, 1.004 passes against 1.0.
bool close_enough(const FieldValue& got, const FieldValue& want, float tolerance) {
  if (got.index() != want.index()) return false;
  auto near = [&](float a, float b) { return std::fabs(a - b) <= tolerance; };
  if (const auto* f = std::get_if<float>(&want)) return near(std::get<float>(got), *f);
  if (const auto* v = std::get_if<std::array<float, 2>>(&want)) {
    const auto& g = std::get<std::array<float, 2>>(got);
    return near(g[0], (*v)[0]) && near(g[1], (*v)[1]);
  }
  if (const auto* v = std::get_if<std::array<float, 3>>(&want)) {
    const auto& g = std::get<std::array<float, 3>>(got);
    return near(g[0], (*v)[0]) && near(g[1], (*v)[1]) && near(g[2], (*v)[2]);
  }
  if (const auto* v = std::get_if<std::array<float, 4>>(&want)) {
    const auto& g = std::get<std::array<float, 4>>(got);
    return near(g[0], (*v)[0]) && near(g[1], (*v)[1]) && near(g[2], (*v)[2]) && near(g[3], (*v)[3]);
  }
  return got == want;
}

// Pins the forged demo's contents that the other tests rely on. The eye angle is expected as raw 5
// and 6 scaled by 360/1048576 and shifted by -180, about -179.9983 and -179.9979.
TEST(RewriteForged, TheForgedDemoReads) {
  const Bytes demo = ForgedDemo{}.bytes();
  auto parser = test::read_everything(demo);
  ASSERT_TRUE(parser);
  const auto& entities = parser->context.entity.entities;
  ASSERT_EQ(entities[1].index, 1);
  EXPECT_EQ(fmt_field_value(*field_value_by_name(entities[1], "m_iHealth").value()), "Signed32(100)");
  EXPECT_EQ(fmt_field_value(*field_value_by_name(entities[1], "m_szName").value()), "String(\"alpha\")");
  EXPECT_EQ(fmt_field_value(*field_value_by_name(entities[1], "m_angEyes").value()),
            fmt_field_value(std::array<float, 3>{5 * 360.0f / 1048576.0f - 180.0f, 6 * 360.0f / 1048576.0f - 180.0f,
                                                 0.0f}));
  ASSERT_EQ(entities[3].index, 3);
  EXPECT_EQ(entities[3].serial, 9u);
  EXPECT_EQ(fmt_field_value(*field_value_by_name(entities[3], "m_iHealth").value()), "Signed32(50)");
  const auto resources = string_table_by_name(parser->context.string_tables, "resources");
  ASSERT_TRUE(resources.ok());
  // The resources table has seven entries; the string-table test below indexes entries 0, 1, 5 and
  // 6.
  ASSERT_EQ(resources.value()->entries.size(), 7u);
  EXPECT_EQ(resources.value()->entries[6].key, "models/c.mdl");
}

TEST(RewriteForged, PassesThatChangeNothingKeepEveryByte) {
  const Bytes demo = ForgedDemo{}.bytes();
  struct Case {
    const char* what;
    std::vector<RewriterInterests> masks;
  };
  // "interests 0" covers a registered rewriter that asks for nothing, and "two rewriters" covers
  // masks that overlap.
  const Case cases[] = {
      {"no rewriter", {}},
      {"interests 0", {0}},
      {"entities", {0x80}},
      {"entries", {0x10}},
      {"tables and entities", {0x98}},
      {"messages and lists", {0x06}},
      {"everything", {0xFF}},
      {"two rewriters", {0x80, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<Rewriter>> list;
    for (auto m : c.masks) list.push_back(std::make_unique<Asks>(m));
    auto run = test::rewrite_in_memory(demo, std::move(list));
    ASSERT_TRUE(run.status.ok()) << run.status.error().message();
    EXPECT_EQ(run.output, demo);
    // Entity state is compared only when the writer's mask has bit 0x80 set.
    if (run.writer->mask & 0x80) {
      auto reader = test::read_everything(run.output);
      ASSERT_TRUE(reader);
      test::expect_same_entities(run.writer->parser->context.entity, reader->context.entity);
    }
  }
}

// Replaces every field of CAll (entities and baselines) and adds a field to every COther that is created.
class ReplaceAll final : public Rewriter {
 public:
  ReplaceAll() {
    // Maps each field name to the replacement value the forged demo's field list gives it.
    for (const auto& f : test::all_fields()) values_[f.name] = f.replacement;
  }
  RewriterInterests interests() const override { return rewrite_interest::kEntities; }
  std::optional<FieldValue> rewrite_field_value(const ParserContext&, EntityEvent, const Entity& entity,
                                                std::string_view field, const FieldValue&) override {
    // nullopt leaves the value as it was; only CAll's listed fields are replaced.
    if (entity.cls->network_name != "CAll") return std::nullopt;
    const auto it = values_.find(std::string(field));
    if (it == values_.end()) return std::nullopt;
    // Counts every offer, whether from a baseline or an update, so the count exceeds the number of
    // fields once any field is offered more than once.
    ++replaced;
    return it->second;
  }
  std::optional<ExtraFields> entity_extra_fields(const ParserContext&, EntityEvent event, const Entity& entity) override {
    // An empty list, rather than nullopt, is returned for other events and classes; the SetHealth
    // test shows that nullopt hides the lists of rewriters registered later.
    ExtraFields out;
    if (event == EntityEvent::Created && entity.cls->network_name == "COther") {
      out.emplace_back("m_iHealth", std::int32_t{12});
      out.emplace_back("m_iHealth", std::int32_t{13});  // the same field again: the first pair wins
    }
    return out;
  }
  std::size_t replaced = 0;

 private:
  std::map<std::string, FieldValue> values_;
};

// Every CAll and COther value at the end of every tick, by name.
class Values final : public Observer {
 public:
  ObserverInterests interests() const override { return interest::kDecodeEntities | interest::kTickEnd; }
  HookResult on_tick_end(const ParserContext& ctx) override {
    // Every slot is scanned, and slots with index < 0 hold no entity.
    for (const Entity& e : ctx.entity.entities) {
      if (e.index < 0) continue;
      if (e.cls->network_name == "CAll") {
        for (const auto& f : test::all_fields()) {
          auto v = field_value_by_name(e, f.name);
          // Keyed by tick and then field name; if several CAll entities existed, the last one
          // scanned would win.
          if (v.ok()) all[ctx.tick][f.name] = *v.value();
        }
      } else if (e.cls->network_name == "COther") {
        auto v = field_value_by_name(e, "m_iHealth");
        // Keyed by serial, so the two COther entities count separately, and later ticks overwrite
        // earlier values.
        if (v.ok()) other_health[e.serial] = *v.value();
      }
    }
    return {};
  }
  std::map<std::uint32_t, std::map<std::string, FieldValue>> all;
  std::map<std::uint32_t, FieldValue> other_health;  // by serial
};

TEST(RewriteForged, EveryFieldKindIsReplacedAndReadBack) {
  const Bytes demo = ForgedDemo{}.bytes();
  auto rewriter = std::make_unique<ReplaceAll>();
  ReplaceAll* replace = rewriter.get();
  auto run = test::rewrite_in_memory(demo, test::rewriters(std::move(rewriter)));
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  // More replacements than fields proves that fields were offered more than once, from baselines
  // and updates alike.
  EXPECT_GT(replace->replaced, test::all_fields().size());

  auto values = std::make_shared<Values>();
  auto reader = test::read_everything(run.output, values);
  ASSERT_TRUE(reader);
  ASSERT_EQ(values->all.size(), 4u);  // ticks 1 to 4
  for (const auto& [tick, fields] : values->all) {
    for (const AllField& f : test::all_fields()) {
      SCOPED_TRACE(f.name + " at tick " + std::to_string(tick));
      const auto it = fields.find(f.name);
      ASSERT_NE(it, fields.end());
      EXPECT_TRUE(close_enough(it->second, f.replacement, f.tolerance))
          << fmt_field_value(it->second) << " vs " << fmt_field_value(f.replacement);
    }
  }
  // Both COther entities (serials 6 and 9) got the added field, the second from an update without paths.
  ASSERT_EQ(values->other_health.size(), 2u);
  for (const auto& [serial, health] : values->other_health) {
    EXPECT_EQ(fmt_field_value(health), "Signed32(12)") << serial;
  }
  // The writer's state after the edits must equal the reader's state over the output.
  test::expect_same_entities(run.writer->parser->context.entity, reader->context.entity);
  // The replaced pointer keeps the derived-type index it came with.
  const FieldState* pointer = field_state_get(reader->context.entity.entities[1].state.children, FieldPath{{32}, 0});
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->type_index, 3u);

  // The baseline of CAll carries the replaced values too.
  const auto& baselines = reader->context.entity.baseline_bytes;
  ASSERT_TRUE(baselines.contains(0));
  FieldState state;
  SliceReader r(*baselines.at(0));
  EntityDecoder decoder = new_entity_decoder();
  // Decodes the class-0 baseline blob with class 0's serializer and wraps the state in a bare
  // Entity, so that field_value_by_name can look fields up by name.
  ASSERT_TRUE(read_entity_fields(decoder, r, *reader->context.entity.classes[0]->serializer, state).ok());
  Entity base;
  base.cls = reader->context.entity.classes[0];
  base.state = state;
  EXPECT_EQ(fmt_field_value(*field_value_by_name(base, "m_szName").value()), "String(\"omega-longer\")");
  EXPECT_EQ(fmt_field_value(*field_value_by_name(base, "m_iHealth").value()), "Signed32(55)");
}

// Changes the user data (and one key) of every entry outside the baseline table.
class EditEntries final : public Rewriter {
 public:
  RewriterInterests interests() const override { return rewrite_interest::kStringTableEntries; }
  Status rewrite_string_table_entry(const ParserContext&, std::uint32_t, std::string_view table,
                                    rewrite::StringTableEntry& entry) override {
    // userinfo entries that have data get a fixed two-byte payload; entries without data are left
    // as they are.
    if (table == "userinfo" && entry.user_data) {
      entry.set_user_data(Bytes{0x34, 0x05});
    } else if (table == "resources") {
      if (entry.user_data) {
        // resources data is copied, extended by '!' and set back through set_user_data.
        Bytes data = *entry.user_data;
        data.push_back('!');
        entry.set_user_data(std::move(data));
      }
      if (entry.key == "models/b.mdl") {
        entry.key = "models/bb.mdl";
        // A key edit alone must set changed itself so the writer writes the entry again.
        entry.changed = true;
      }
    }
    // Counts each entry offered, per table, including entries that are left unedited.
    ++seen[std::string(table)];
    return Status::success();
  }
  std::map<std::string, int> seen;
};

// The tables' entries at the end of tick 1, before the full packet's snapshot replaces them.
class TablesAtTick1 final : public Observer {
 public:
  ObserverInterests interests() const override { return interest::kTickEnd | interest::kAllStringTableUpdates; }
  HookResult on_tick_end(const ParserContext& ctx) override {
    // Copies the whole container at tick 1.
    if (ctx.tick == 1) tables = ctx.string_tables;
    return {};
  }
  StringTableContainer tables;
};

TEST(RewriteForged, EveryStringTableFormIsWrittenAgain) {
  const Bytes demo = ForgedDemo{}.bytes();
  auto rewriter = std::make_unique<EditEntries>();
  EditEntries* edit = rewriter.get();
  auto run = test::rewrite_in_memory(demo, test::rewriters(std::move(rewriter)));
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  EXPECT_GT(edit->seen["instancebaseline"], 0);  // offered, left alone

  auto at_tick1 = std::make_shared<TablesAtTick1>();
  auto reader = test::read_everything(run.output, at_tick1);
  ASSERT_TRUE(reader);
  // The same expectations hold for the tick-1 copy and for the final tables, so the edits must
  // appear both before the snapshot replaces the tables and after it.
  for (const StringTableContainer* tables : {&at_tick1->tables, &reader->context.string_tables}) {
    const auto userinfo = string_table_by_name(*tables, "userinfo");
    const auto resources = string_table_by_name(*tables, "resources");
    ASSERT_TRUE(userinfo.ok() && resources.ok());
    // Dereferences user_data, so every userinfo entry must come back with data.
    for (const auto& e : userinfo.value()->entries) EXPECT_EQ(*e.user_data, (Bytes{0x34, 0x05})) << e.key;
    const auto& r = resources.value()->entries;
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(*r[0].user_data, test::bytes_of("aaaa!"));
    EXPECT_EQ(r[1].key, "models/bb.mdl");
    EXPECT_EQ(*r[5].user_data, test::bytes_of("compressible compressible compressible!"));
    EXPECT_EQ(r[6].key, "models/c.mdl");
    EXPECT_EQ(*r[6].user_data, test::bytes_of("cc!"));
  }
  // The writer's own tables must equal what the reader built from the output.
  test::expect_same_string_tables(run.writer->parser->context.string_tables, reader->context.string_tables);
}

// Asks the writer to keep no state for COther and rewrites its name; CAll is neither kept nor rewritten.
class Untracked final : public Rewriter {
 public:
  RewriterInterests interests() const override { return rewrite_interest::kEntities; }
  // Only index 0 is tracked, so the writer keeps no field state for entities 1 and 3, which the
  // test checks below.
  bool should_track_entity(const ParserContext&, EntityEvent, const Entity& e) override { return e.index == 0; }
  bool should_rewrite_entity(const ParserContext&, EntityEvent, const Entity& e) override {
    return e.index == 0 || e.cls->network_name == "COther";
  }
  std::optional<FieldValue> rewrite_field_value(const ParserContext&, EntityEvent, const Entity& e,
                                                std::string_view field, const FieldValue& current) override {
    // Index 0 and every field other than m_name are left alone.
    if (e.index == 0 || field != "m_name") return std::nullopt;
    // The entity as it stood before the update (its baseline), while the value offered is the update's.
    auto before = field_value_by_name(e, "m_name");
    // Records "before current" as text; .value() requires the entity to have an m_name field.
    seen.push_back(fmt_field_value(*before.value()) + " " + fmt_field_value(current));
    return FieldValue(std::string("renamed"));
  }
  std::vector<std::string> seen;
};

TEST(RewriteForged, UntrackedEntitiesKeepNoStateAndSkippedOnesNoEdits) {
  const Bytes demo = ForgedDemo{}.bytes();
  auto rewriter = std::make_unique<Untracked>();
  Untracked* untracked = rewriter.get();
  auto run = test::rewrite_in_memory(demo, test::rewriters(std::move(rewriter)));
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  // Exactly one offer is expected: the first COther going from "other" to "three".
  EXPECT_EQ(untracked->seen, (std::vector<std::string>{"String(\"other\") String(\"three\")"}));
  const auto& mine = run.writer->parser->context.entity.entities;
  EXPECT_EQ(mine[1].index, 1);
  // No children present means the writer kept no field state for these entities.
  EXPECT_FALSE(mine[1].state.children.present());
  EXPECT_EQ(mine[3].index, 3);
  EXPECT_FALSE(mine[3].state.children.present());

  auto reader = test::read_everything(run.output);
  ASSERT_TRUE(reader);
  const auto& theirs = reader->context.entity.entities;
  // CAll at index 1 was neither tracked nor rewritten, yet it reads back its health of 100
  // unchanged.
  EXPECT_EQ(fmt_field_value(*field_value_by_name(theirs[1], "m_iHealth").value()), "Signed32(100)");
  // The second COther was created with no fields: its name is the baseline's, which is not offered here.
  EXPECT_EQ(fmt_field_value(*field_value_by_name(theirs[3], "m_name").value()), "String(\"other\")");
}

TEST(RewriteForged, ABaselineThatARewriterRefusesKeepsItsBytes) {
  class NoBaselines final : public Rewriter {
   public:
    RewriterInterests interests() const override { return rewrite_interest::kEntities; }
    bool should_rewrite_entity(const ParserContext&, EntityEvent, const Entity& e) override {
      // Refuses only the entity with index 0 and serial 0.
      return !(e.index == 0 && e.serial == 0);
    }
  };
  const Bytes demo = ForgedDemo{}.bytes();
  // NoBaselines is registered before ReplaceAll.
  auto run = test::rewrite_in_memory(demo, test::rewriters(std::make_unique<NoBaselines>(), std::make_unique<ReplaceAll>()));
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  auto reader = test::read_everything(run.output);
  ASSERT_TRUE(reader);
  // Even so, ReplaceAll's values do not reach the class-0 baseline, whose bytes stay exactly the
  // forged ones.
  EXPECT_EQ(*reader->context.entity.baseline_bytes.at(0), ForgedDemo{}.base_all);
  // Entities still get the values.
  EXPECT_EQ(fmt_field_value(*field_value_by_name(reader->context.entity.entities[1], "m_szName").value()),
            "String(\"omega-longer\")");
}

// Baselines that only a snapshot carries still reach the writer's parser when only entities are asked for,
// so that entities are created from them as the reader creates them.
TEST(RewriteForged, SnapshotBaselinesReachTheWriterWhenEntitiesAreRewritten) {
  ForgedDemo forged;
  // With baselines_in_create off, the baselines appear only in the snapshot.
  forged.baselines_in_create = false;
  const Bytes demo = forged.bytes();
  auto run = test::rewrite_in_memory(demo, test::rewriters(std::make_unique<Asks>(rewrite_interest::kEntities)));
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  // Asks changes nothing, so the output must still equal the input byte for byte.
  EXPECT_EQ(run.output, demo);
  auto reader = test::read_everything(run.output);
  ASSERT_TRUE(reader);
  // Entity 3's health of 50 can only come from the snapshot baseline, so this proves the writer's
  // parser received it.
  EXPECT_EQ(fmt_field_value(*field_value_by_name(reader->context.entity.entities[3], "m_iHealth").value()),
            "Signed32(50)");
  test::expect_same_entities(run.writer->parser->context.entity, reader->context.entity);
}

TEST(RewriteForged, TheSetRewriterFailsThePassForUnknownClassesFieldsAndValues) {
  const Bytes demo = ForgedDemo{}.bytes();
  struct Case {
    FieldAssignment assignment;
    const char* message;
  };
  // Each bad assignment must fail the whole pass with this exact message: an unknown class, an
  // unknown field, text that is no integer, 256 just past the u8 range, and two components given
  // for a three-float field.
  const Case cases[] = {
      {{"CMissing", "m_iHealth", "1"}, "Class not found for the given name CMissing"},
      {{"CAll", "m_nope", "1"}, "No field path for given name m_nope"},
      {{"CAll", "m_iHealth", "lots"}, "Cannot convert lots into i32"},
      {{"CAll", "m_u8", "256"}, "Cannot convert 256 into u8"},
      {{"CAll", "m_vecOrigin", "1,2"}, "Cannot convert 1,2 into [f32; 3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto run = test::rewrite_in_memory(
        demo, test::rewriters(std::make_unique<SetFieldRewriter>(std::vector<FieldAssignment>{c.assignment})));
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error().message(), c.message);
  }
  // A value the readers would refuse (a string beyond their 512 bytes) fails the pass instead of being written.
  auto too_long = test::rewrite_in_memory(demo, test::rewriters(std::make_unique<SetFieldRewriter>(
                                                    std::vector<FieldAssignment>{{"CAll", "m_szName", std::string(600, 'a')}})));
  ASSERT_FALSE(too_long.status.ok());
  EXPECT_NE(too_long.status.error().message().find("cannot be read back"), std::string::npos);

  // A well-formed three-component value passes and reads back as Vector3D([1.0, -2.5, 3.0]).
  auto run = test::rewrite_in_memory(demo, test::rewriters(std::make_unique<SetFieldRewriter>(
                                               std::vector<FieldAssignment>{{"CAll", "m_vecOrigin", "1,-2.5,3"}})));
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  auto reader = test::read_everything(run.output);
  ASSERT_TRUE(reader);
  EXPECT_EQ(fmt_field_value(*field_value_by_name(reader->context.entity.entities[1], "m_vecOrigin").value()),
            "Vector3D([1.0, -2.5, 3.0])");
}

// Sets one field of CAll and counts how often it is asked about it; optionally hides the extra fields of
// later rewriters.
class SetHealth final : public Rewriter {
 public:
  SetHealth(std::int32_t value, bool hide_extras) : value_(value), hide_extras_(hide_extras) {}
  RewriterInterests interests() const override { return rewrite_interest::kEntities; }
  std::optional<FieldValue> rewrite_field_value(const ParserContext&, EntityEvent, const Entity& e,
                                                std::string_view field, const FieldValue&) override {
    // Answers only for CAll's m_iHealth and counts each time it is asked.
    if (e.cls->network_name != "CAll" || field != "m_iHealth") return std::nullopt;
    ++asked;
    return FieldValue(value_);
  }
  std::optional<ExtraFields> entity_extra_fields(const ParserContext&, EntityEvent, const Entity&) override {
    // With hide_extras set, the answer is nullopt rather than an empty list, which is the case the
    // next test checks.
    if (hide_extras_) return std::nullopt;
    return ExtraFields{};
  }
  int asked = 0;

 private:
  std::int32_t value_;
  bool hide_extras_;
};

TEST(RewriteForged, TheFirstRegisteredRewriterWinsAndNoListHidesLaterLists) {
  const Bytes demo = ForgedDemo{}.bytes();
  // The first rewriter sets 1 and hides extras, the second sets 2 and does not, and ReplaceAll
  // comes last.
  auto first = std::make_unique<SetHealth>(1, true);
  auto second = std::make_unique<SetHealth>(2, false);
  SetHealth* first_seen = first.get();
  SetHealth* second_seen = second.get();
  auto run = test::rewrite_in_memory(demo, test::rewriters(std::move(first), std::move(second),
                                                           std::make_unique<ReplaceAll>()));
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  EXPECT_GT(first_seen->asked, 3);  // the baselines and every update that carries the field
  // The second rewriter is never asked, because the first already answered for that field.
  EXPECT_EQ(second_seen->asked, 0);
  auto reader = test::read_everything(run.output);
  ASSERT_TRUE(reader);
  const auto& entities = reader->context.entity.entities;
  // CAll's health is the first rewriter's 1, not the second's 2 or ReplaceAll's value.
  EXPECT_EQ(fmt_field_value(*field_value_by_name(entities[1], "m_iHealth").value()), "Signed32(1)");
  // ReplaceAll's added field is hidden by the first rewriter's answer without a list.
  EXPECT_EQ(fmt_field_value(*field_value_by_name(entities[3], "m_iHealth").value()), "Signed32(50)");
  test::expect_same_entities(run.writer->parser->context.entity, reader->context.entity);
}

// The PacketEntities messages of a demo's packets, decoded.
std::vector<CSvcMsgPacketEntities> packet_entities_of(const Bytes& demo) {
  std::vector<CSvcMsgPacketEntities> out;
  auto parser = open_demo_parser(make_memory_source(demo));
  EXPECT_TRUE(parser.ok());
  while (true) {
    // Reads commands until an error or the end of the stream (an empty result).
    auto command = read_demo_command(parser.value()->reader);
    EXPECT_TRUE(command.ok());
    if (!command.ok() || !command.value()) break;
    if (command.value()->kind != 7) continue;
    auto packet = decode_demo_packet(command.value()->payload);
    EXPECT_TRUE(packet.ok() && packet.value().data);
    if (!packet.ok() || !packet.value().data) break;
    const Bytes data = *packet.value().data;
    SliceReader r(data);
    // A packet's data is a run of messages, each a ubitvar id, a varint32 length and that many
    // bytes; the loop stops when fewer than 8 bits remain.
    while (r.bits_left() >= 8) {
      const auto id = r.read_ubitvar();
      const auto bytes = r.read_message_bytes(r.read_varint32());
      // Only id 55 is decoded, with decode_svc_packet_entities; the bytes of every other message
      // are read and dropped. .value() requires each one to decode.
      if (id == 55) out.push_back(decode_svc_packet_entities(*bytes).value());
    }
  }
  return out;
}

TEST(RewriteForged, ARebuiltMessageKeepsEveryOtherField) {
  const Bytes demo = ForgedDemo{}.bytes();
  auto run = test::rewrite_in_memory(demo, test::rewriters(std::make_unique<ReplaceAll>()));
  ASSERT_TRUE(run.status.ok());
  const auto before = packet_entities_of(demo);
  const auto after = packet_entities_of(run.output);
  ASSERT_EQ(before.size(), after.size());
  // The forged demo holds three such messages, and ReplaceAll touches every one of them.
  ASSERT_EQ(before.size(), 3u);
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_TRUE(before[i].serialized_entities.has_value());
    EXPECT_FALSE(after[i].serialized_entities.has_value()) << i;  // every one of them was rebuilt
    // A rebuilt message has no serialized_entities and new entity_data, while its entry counts,
    // max_entries and server_tick stay as they were.
    EXPECT_NE(after[i].entity_data, before[i].entity_data);
    EXPECT_EQ(after[i].updated_entries, before[i].updated_entries);
    EXPECT_EQ(after[i].max_entries, before[i].max_entries);
    EXPECT_EQ(after[i].server_tick, before[i].server_tick);
  }
}

TEST(RewriterCellDeathTest, AccessRulesAreEnforced) {
  // The cell hands out scoped guards: any number of shared reads, or a single write.
  auto cell = std::make_shared<RewriterCell>(std::make_unique<Asks>(0x80));
  {
    auto a = cell->read();
    auto b = cell->read();  // any number of readers
    EXPECT_EQ(a->interests(), 0x80u);
  }
  {
    // Both reads were released at the end of the block above, so this write succeeds.
    auto w = cell->write();
  }
  // EXPECT_DEATH runs each block in a child process, which must abort with stderr matching the
  // given text: a write under a held read, and a read under a held write.
  EXPECT_DEATH(
      {
        auto r = cell->read();
        auto w = cell->write();
      },
      "exclusive access while other access is held");
  EXPECT_DEATH(
      {
        auto w = cell->write();
        auto r = cell->read();
      },
      "shared access while exclusive access is held");
}

}  // namespace
}  // namespace tickreel
