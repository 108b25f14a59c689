// Serializers from send tables, classes, entity creation/update/deletion and look-ups by name on fixtures.
#include <gtest/gtest.h>

#include "entity/entity.h"
#include "entity/entity_reader.h"
#include "entity/field_lookup.h"
#include "entity_bits.h"
#include "tickreel/proto/demo_messages.h"
#include "tickreel/proto/net_messages.h"
#include "tickreel/proto/wire.h"

namespace tickreel {
namespace {

using test::BitWriter;
using Msg = CSvcMsgFlattenedSerializer;

// Interns strings into list: a string already present returns its index, and a new one is
// appended. For example, "a", "b", "a" gives 0, 1, 0. The search is linear.
class Symbols {
 public:
  std::int32_t operator()(const std::string& s) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i] == s) return static_cast<std::int32_t>(i);
    }
    list.push_back(s);
    return static_cast<std::int32_t>(list.size() - 1);
  }
  std::vector<std::string> list;
};

// An empty nested, encoder or send_node means none: add_field leaves that symbol unset.
struct FieldSpec {
  std::string name;
  std::string type;
  std::string nested;
  std::string encoder;
  std::string send_node;
};

// Builds the flattened serializer message: serializers in order, each listing its fields' indexes.
struct SendTablesFixture {
  Msg msg;
  Symbols sym;

  // Returns the field's index in msg.fields, which add_serializer takes. The same index may be
  // listed by several serializers, which then share one Field.
  std::int32_t add_field(const FieldSpec& f) {
    Msg::ProtoFlattenedSerializerFieldT field;
    field.var_name_sym = sym(f.name);
    field.var_type_sym = sym(f.type);
    if (!f.nested.empty()) field.field_serializer_name_sym = sym(f.nested);
    if (!f.encoder.empty()) field.var_encoder_sym = sym(f.encoder);
    if (!f.send_node.empty()) field.send_node_sym = sym(f.send_node);
    msg.fields.push_back(field);
    return static_cast<std::int32_t>(msg.fields.size() - 1);
  }
  void add_serializer(const std::string& name, std::vector<std::int32_t> indexes) {
    Msg::ProtoFlattenedSerializerT s;
    s.serializer_name_sym = sym(name);
    s.fields_index = std::move(indexes);
    msg.serializers.push_back(s);
  }
  // Copies the symbol list into the message at this point, so symbols a test adds before calling
  // this are included. The body is written as a varint byte count followed by its bytes, 8 bits at
  // a time.
  CDemoSendTables command() {
    msg.symbols = sym.list;
    const Bytes body = encode_message(msg);
    BitWriter w;
    w.varint(body.size());
    for (auto b : body) w.bits(b, 8);
    CDemoSendTables st;
    st.data = w.bytes();
    return st;
  }
};

// CInner {m_iValue}; CCSGameModeRules {m_x}; CTest {...}; CLater {m_y}.
SendTablesFixture standard_fixture() {
  // CTest refers to CLater before CLater is added, to check that a serializer named later in the
  // message is still linked.
  SendTablesFixture f;
  // value is listed again as CTest's last field, so the two serializers share it.
  const auto value = f.add_field({"m_iValue", "int32"});
  f.add_serializer("CInner", {value});
  const auto x = f.add_field({"m_x", "int32"});
  f.add_serializer("CCSGameModeRules", {x});
  std::vector<std::int32_t> test_fields = {
      f.add_field({"m_iHealth", "int32"}),                                // 0
      f.add_field({"m_iHealthMax", "int32"}),                             // 1
      f.add_field({"m_szName", "char[32]"}),                              // 2
      f.add_field({"m_arr", "int32[4]"}),                                 // 3
      f.add_field({"m_vec", "CUtlVector< int32 >"}),                      // 4
      f.add_field({"m_list", "CUtlVector< CInner >", "CInner"}),          // 5
      f.add_field({"m_ptr", "CInner*", "CInner"}),                        // 6
      f.add_field({"m_flSimulationTime", "float32", "", "coord"}),        // 7
      f.add_field({"m_cellX", "uint16", "", "", "CBodyComponent"}),       // 8
      f.add_field({"m_later", "CLater", "CLater"}),                       // 9
      f.add_field({"m_pGameModeRules", "CCSGameModeRules*", "CCSGameModeRules"}),  // 10
      f.add_field({"m_rooted", "int32", "", "", "(root)"}),               // 11
      value,                                                              // 12: shared with CInner
  };
  f.add_serializer("CTest", test_fields);
  const auto y = f.add_field({"m_y", "int32"});
  f.add_serializer("CLater", {y});
  return f;
}

// A nullopt id leaves class_id unset in the message.
CDemoClassInfo class_info(std::vector<std::pair<std::optional<std::uint32_t>, std::string>> classes) {
  CDemoClassInfo info;
  for (auto& [id, name] : classes) {
    CDemoClassInfo::ClassT c;
    c.class_id = id;
    c.network_name = name;
    info.classes.push_back(c);
  }
  return info;
}

// The fixture defines four serializers, and CTest has 13 fields; the table below checks the kind
// and decoder chosen from each type string.
TEST(EntitySendTables, BuildsFieldsByTheirRules) {
  EntityTables t;
  auto f = standard_fixture();
  ASSERT_TRUE(apply_send_tables(t, f.command()).ok());
  ASSERT_EQ(t.serializers.size(), 4u);
  const Serializer& s = *t.serializers.at("CTest");
  ASSERT_EQ(s.fields.size(), 13u);
  struct Expect {
    std::size_t index;
    FieldKind kind;
    FieldDecoderKind decoder;
  };
  const Expect expects[] = {
      {0, FieldKind::Simple, FieldDecoderKind::Signed32},
      {2, FieldKind::Simple, FieldDecoderKind::String},
      {3, FieldKind::FixedArray, FieldDecoderKind::Signed32},
      {4, FieldKind::VariableArray, FieldDecoderKind::Unsigned32},
      {5, FieldKind::SerializerArray, FieldDecoderKind::Unsigned32},
      {6, FieldKind::SerializerPointer, FieldDecoderKind::Boolean},
      {7, FieldKind::Simple, FieldDecoderKind::Float},
      {9, FieldKind::Simple, FieldDecoderKind::Unsigned32},  // its serializer comes later in the message
      {10, FieldKind::SerializerPointer, FieldDecoderKind::PolymorphicPointer},
  };
  for (const auto& e : expects) {
    SCOPED_TRACE(s.fields[e.index]->name);
    EXPECT_EQ(s.fields[e.index]->kind, e.kind);
    EXPECT_EQ(s.fields[e.index]->decoder.kind, e.decoder);
  }
  // The vector itself uses Unsigned32, while its elements use the int32 decoder.
  EXPECT_EQ(s.fields[4]->element_decoder.kind, FieldDecoderKind::Signed32);
  // Field 7 declares the encoder "coord", yet is expected with Simtime encoding.
  EXPECT_EQ(s.fields[7]->decoder.params.encoding, FieldEncoding::Simtime);
  ASSERT_TRUE(s.fields[8]->send_node);
  EXPECT_EQ(*s.fields[8]->send_node, "CBodyComponent");
  // A send node of "(root)" leaves send_node empty, unlike "CBodyComponent".
  EXPECT_FALSE(s.fields[11]->send_node);
  // Both serializers hold the same Field object, not two copies.
  EXPECT_EQ(s.fields[12].get(), t.serializers.at("CInner")->fields[0].get());  // one shared Field
  EXPECT_EQ(s.fields[5]->nested.get(), t.serializers.at("CInner").get());
  EXPECT_EQ(t.serializers.at("CCSGameModeRules")->fields[0]->decoder.kind, FieldDecoderKind::PolymorphicPointer);
}

// With no data there is nothing to parse, and the call succeeds.
TEST(EntitySendTables, CommandWithoutDataStoresNothing) {
  EntityTables t;
  EXPECT_TRUE(apply_send_tables(t, CDemoSendTables{}).ok());
  EXPECT_TRUE(t.serializers.empty());
}

// Each case spoils one part of a valid fixture. The call must fail as Malformed and leave
// serializers empty, so a failed apply stores nothing at all.
TEST(EntitySendTables, MalformedTablesLeaveTheParserUnchanged) {
  struct Case {
    const char* what;
    void (*spoil)(SendTablesFixture&);
  };
  const Case cases[] = {
      {"symbol outside the list", [](SendTablesFixture& f) { f.msg.fields[0].var_name_sym = 9999; }},
      {"negative field index", [](SendTablesFixture& f) { f.msg.serializers[0].fields_index.push_back(-1); }},
      {"field index outside the list", [](SendTablesFixture& f) { f.msg.serializers[2].fields_index.push_back(500); }},
      {"vector without element type", [](SendTablesFixture& f) { f.msg.fields[0].var_type_sym = f.sym("CUtlVector"); }},
      {"unclosed array length", [](SendTablesFixture& f) { f.msg.fields[0].var_type_sym = f.sym("int32[4"); }},
      {"float bit count above 32", [](SendTablesFixture& f) {
         f.msg.fields[0].var_type_sym = f.sym("float32");
         f.msg.fields[0].bit_count = 40;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EntityTables t;
    auto f = standard_fixture();
    c.spoil(f);
    const Status st = apply_send_tables(t, f.command());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Malformed);
    EXPECT_TRUE(t.serializers.empty());
  }
  // Raw data that is not a fixture: a length of 5 followed by five 0xFF bytes that do not parse,
  // then a length prefix larger than the bytes that follow.
  EntityTables t;
  CDemoSendTables garbage;
  garbage.data = Bytes{0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(apply_send_tables(t, garbage).ok());
  garbage.data = Bytes{0x7F, 0x01};  // longer than the data
  EXPECT_FALSE(apply_send_tables(t, garbage).ok());
}

TEST(EntityClassInfo, AppendsClassesInOrder) {
  EntityTables t;
  auto f = standard_fixture();
  ASSERT_TRUE(apply_send_tables(t, f.command()).ok());
  ASSERT_TRUE(apply_class_info(t, class_info({{0, "CInner"}, {std::nullopt, "CTest"}})).ok());
  ASSERT_EQ(t.classes.size(), 2u);
  EXPECT_EQ(t.classes[1]->class_id, 0);  // absent id reads as 0
  EXPECT_EQ(t.classes[1]->serializer.get(), t.serializers.at("CTest").get());
  EXPECT_EQ(t.classes_by_name.at("CInner").get(), t.classes[0].get());
  // A second call appends. classes_by_name then points at the newest class of that name.
  ASSERT_TRUE(apply_class_info(t, class_info({{2, "CInner"}})).ok());
  EXPECT_EQ(t.classes.size(), 3u);
  EXPECT_EQ(t.classes_by_name.at("CInner")->class_id, 2);
  // One unknown name fails the whole call, and CLater, though known, is not appended either.
  const Status missing = apply_class_info(t, class_info({{3, "CLater"}, {4, "CNowhere"}}));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(t.classes.size(), 3u);
}

// ---- entity data ----

struct ApplyRecorded {
  // The event and entity.index as they stood when the hook was called.
  EntityEvent event;
  std::int32_t index;
};

// The sink is a pointer to this recorder plus a capture-free function, so the recorder must
// outlive every use of the sink. With fail set, the hook records the event first and then returns
// an Other error.
struct ApplyRecorder {
  std::vector<ApplyRecorded> events;
  bool fail = false;
  EntitySink sink() {
    return {this, [](void* self, EntityEvent e, const Entity& entity) -> Status {
              auto* rec = static_cast<ApplyRecorder*>(self);
              rec->events.push_back({e, entity.index});
              if (rec->fail) return TickreelError::other(ObserverError{"stop"});
              return Status::success();
            }};
  }
};

class EntityDataTest : public ::testing::Test {
 protected:
  // CInner is class 0 and CTest is class 1. A class_id_bits of 1 lets one bit select between them.
  void SetUp() override {
    codec = build_field_path_decoder();
    auto f = standard_fixture();
    ASSERT_TRUE(apply_send_tables(t, f.command()).ok());
    ASSERT_TRUE(apply_class_info(t, class_info({{0, "CInner"}, {1, "CTest"}})).ok());
    t.class_id_bits = 1;
  }
  // Field data setting m_iHealth ([0]) and m_iHealthMax ([1]).
  void health(BitWriter& w, int hp, int max) {
    // The paths come first, closed by op 39 as every test here writes them, then the values in
    // path order.
    w.op(*codec, 0).op(*codec, 0).op(*codec, 39).zigzag(hp).zigzag(max);
  }
  void create(BitWriter& w, std::uint32_t step, std::uint32_t class_id, std::uint32_t serial) {
    // The step goes through ubitvar, then the 2-bit code 2 for create, the class id in
    // class_id_bits bits, and a 17-bit serial. The index is the previous index plus step plus one,
    // starting from -1: a step of 5 gives index 5, and a step of 0 after that gives 6.
    w.ubitvar(step).bits(2, 2).bits(class_id, t.class_id_bits).bits(serial, 17).varint(0);
  }
  // Returns -999 when the look-up fails; the EXPECT above has already recorded the failure.
  std::int32_t value_of(const Entity& e, const char* name) {
    auto v = field_value_by_name(e, name);
    EXPECT_TRUE(v.ok()) << name;
    return v.ok() ? std::get<std::int32_t>(*v.value()) : -999;
  }
  std::shared_ptr<const FieldPathCodec> codec;
  EntityTables t;
  ApplyRecorder rec;
};

TEST_F(EntityDataTest, CreateUpdateAndDelete) {
  // w is only used at the end of the test: its second entry updates slot 6, which is never
  // created.
  BitWriter w;
  create(w, 5, 1, 1234);
  health(w, 75, 100);
  w.ubitvar(0).bits(0, 2);  // update of index 6? no: index 5 + 0 + 1 = 6 is never created
  BitWriter ok;
  create(ok, 5, 1, 1234);
  health(ok, 75, 100);
  ok.ubitvar(0).bits(3, 2);  // delete index 6 (holds nothing: still reported)
  // Two entries: the create of slot 5 and the delete of slot 6.
  ASSERT_TRUE(apply_entity_data(t, ok.bytes(), 2, rec.sink()).ok());
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].event, EntityEvent::Created);
  EXPECT_EQ(rec.events[0].index, 5);
  EXPECT_EQ(rec.events[1].event, EntityEvent::Deleted);
  // The delete of the empty slot is still reported, with the slot's index of -1.
  EXPECT_EQ(rec.events[1].index, -1);
  const Entity& e = t.entities[5];
  EXPECT_EQ(e.serial, 1234u);
  EXPECT_EQ(e.cls->network_name, "CTest");
  EXPECT_EQ(value_of(e, "m_iHealth"), 75);
  EXPECT_EQ(value_of(e, "m_iHealthMax"), 100);

  // Update index 5 (step 5 from -1), then delete it.
  BitWriter up;
  // Step 5 from -1 is index 5, and code 0 means update. The single path [0] then gets 40.
  up.ubitvar(5).bits(0, 2);
  up.op(*codec, 0).op(*codec, 39).zigzag(40);
  // Code 1 means no change at index 6. It gives no event, so the last event is still the update.
  up.ubitvar(0xFFFFFFFF & 0).bits(1, 2);  // index 6: no change
  ASSERT_TRUE(apply_entity_data(t, up.bytes(), 2, rec.sink()).ok());
  EXPECT_EQ(value_of(t.entities[5], "m_iHealth"), 40);
  EXPECT_EQ(rec.events.back().event, EntityEvent::Updated);

  BitWriter del;
  del.ubitvar(5).bits(3, 2);
  ASSERT_TRUE(apply_entity_data(t, del.bytes(), 1, rec.sink()).ok());
  EXPECT_EQ(rec.events.back().event, EntityEvent::Deleted);
  EXPECT_EQ(rec.events.back().index, 5);  // still live while the hook runs
  // After the hook returns, the slot's index is -1.
  EXPECT_EQ(t.entities[5].index, -1);
  EXPECT_EQ(value_of(t.entities[5], "m_iHealth"), 40);  // class and state stay

  // The never-created slot 6 cannot be updated.
  const Status bad = apply_entity_data(t, w.bytes(), 2, rec.sink());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Malformed);
}

// Steps trace as 0 → index 0, 0 → 1, 2 → 4 (no change, no event), and 2 → 7. That gives three
// Created events.
TEST_F(EntityDataTest, IndexStepsAndNoChangeEntries) {
  BitWriter w;
  create(w, 0, 1, 1);
  health(w, 1, 1);
  create(w, 0, 1, 2);
  health(w, 2, 2);
  w.ubitvar(2).bits(1, 2);  // index 4, no change
  create(w, 2, 1, 3);       // index 7
  health(w, 3, 3);
  ASSERT_TRUE(apply_entity_data(t, w.bytes(), 4, rec.sink()).ok());
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(rec.events[0].index, 0);
  EXPECT_EQ(rec.events[1].index, 1);
  EXPECT_EQ(rec.events[2].index, 7);
  EXPECT_EQ(t.entities[4].index, -1);
  EXPECT_EQ(value_of(t.entities[7], "m_iHealth"), 3);
}

// The class's baseline gives health 50 and max 60, and the first create overrides only health. The
// second baseline stored later is not used, which shows that a class's baseline is decoded once
// and reused. Each entity still gets its own copy of it.
TEST_F(EntityDataTest, BaselineIsDecodedOncePerClass) {
  BitWriter base;
  base.op(*codec, 0).op(*codec, 0).op(*codec, 39).zigzag(50).zigzag(60);
  store_baseline(t, 1, std::make_shared<const Bytes>(base.bytes()));
  BitWriter first;
  create(first, 0, 1, 1);
  first.op(*codec, 0).op(*codec, 39).zigzag(10);  // only m_iHealth
  ASSERT_TRUE(apply_entity_data(t, first.bytes(), 1, rec.sink()).ok());
  EXPECT_EQ(value_of(t.entities[0], "m_iHealth"), 10);
  EXPECT_EQ(value_of(t.entities[0], "m_iHealthMax"), 60);

  BitWriter newer;
  newer.op(*codec, 0).op(*codec, 0).op(*codec, 39).zigzag(1).zigzag(2);
  store_baseline(t, 1, std::make_shared<const Bytes>(newer.bytes()));
  BitWriter second;
  create(second, 1, 1, 2);
  second.op(*codec, 39);
  ASSERT_TRUE(apply_entity_data(t, second.bytes(), 1, rec.sink()).ok());
  EXPECT_EQ(value_of(t.entities[1], "m_iHealth"), 50);  // the first decoded baseline stays
  EXPECT_EQ(value_of(t.entities[1], "m_iHealthMax"), 60);
  EXPECT_EQ(value_of(t.entities[0], "m_iHealth"), 10);  // the copies do not leak into each other
}

// The first creation of a class that has no baseline fixes it as empty. A baseline stored
// afterwards is not picked up, and the look-up error names the class and path 0.
TEST_F(EntityDataTest, ClassWithoutBaselineStartsEmptyAndKeepsIt) {
  BitWriter w;
  create(w, 0, 1, 1);
  w.op(*codec, 39);
  ASSERT_TRUE(apply_entity_data(t, w.bytes(), 1, rec.sink()).ok());
  EXPECT_FALSE(field_value_by_name(t.entities[0], "m_iHealth").ok());
  BitWriter base;
  base.op(*codec, 0).op(*codec, 39).zigzag(50);
  store_baseline(t, 1, std::make_shared<const Bytes>(base.bytes()));
  BitWriter again;
  create(again, 1, 1, 1);
  again.op(*codec, 39);
  ASSERT_TRUE(apply_entity_data(t, again.bytes(), 1, rec.sink()).ok());
  const auto missing = field_value_by_name(t.entities[1], "m_iHealth");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No property found for name m_iHealth (Class: CTest, FieldPath: 0)");
}

TEST_F(EntityDataTest, CreateOverALiveSlotAndZeroClassBits) {
  // With 0 class-id bits nothing is read for the class, so 0 is always selected.
  t.class_id_bits = 0;  // every creation is of class 0 (CInner)
  BitWriter w;
  create(w, 3, 0, 9);
  w.op(*codec, 0).op(*codec, 39).zigzag(-4);
  // A step of 0 after index 3 gives index 4.
  create(w, 0xFFFFFFFF & 0, 0, 10);  // index 4
  w.op(*codec, 39);
  ASSERT_TRUE(apply_entity_data(t, w.bytes(), 2, rec.sink()).ok());
  EXPECT_EQ(t.entities[3].cls->network_name, "CInner");
  EXPECT_EQ(value_of(t.entities[3], "m_iValue"), -4);
  BitWriter replace;
  // Creating over the live slot 3 gives one Created event and no Deleted. The state is rebuilt
  // from the class's empty baseline, so m_iValue is gone.
  create(replace, 3, 0, 11);
  replace.op(*codec, 39);
  rec.events.clear();
  ASSERT_TRUE(apply_entity_data(t, replace.bytes(), 1, rec.sink()).ok());
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].event, EntityEvent::Created);
  EXPECT_EQ(t.entities[3].serial, 11u);
  EXPECT_FALSE(field_value_by_name(t.entities[3], "m_iValue").ok());  // fresh state from the empty baseline
}

TEST_F(EntityDataTest, NoEntriesReadsNothingAndNoSinkIsFine) {
  const Bytes junk = {0xFF, 0xFF, 0xFF};
  // With zero entries no bits are read, so junk data is accepted.
  EXPECT_TRUE(apply_entity_data(t, junk, 0, rec.sink()).ok());
  EXPECT_TRUE(rec.events.empty());
  BitWriter w;
  create(w, 0, 1, 1);
  health(w, 5, 6);
  // A default EntitySink has no hook, but the entity is still created and filled.
  EXPECT_TRUE(apply_entity_data(t, w.bytes(), 1, EntitySink{}).ok());
  EXPECT_EQ(value_of(t.entities[0], "m_iHealth"), 5);
}

// The first hook fails, so the loop stops before the second entry, and slot 1 is never created.
TEST_F(EntityDataTest, HookErrorStopsTheLoop) {
  BitWriter w;
  create(w, 0, 1, 1);
  health(w, 5, 6);
  create(w, 0, 1, 2);
  health(w, 7, 8);
  rec.fail = true;
  const Status st = apply_entity_data(t, w.bytes(), 2, rec.sink());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Other);
  EXPECT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(t.entities[1].index, -1);
}

// t is shared by all cases, so class_id_bits is reset before each one because one case changes it.
// Each build must end in Malformed.
TEST_F(EntityDataTest, MalformedEntityDataGivesErrors) {
  struct Case {
    const char* what;
    std::function<void(BitWriter&)> build;
    std::int32_t entries;
  };
  // The 8192 case steps from -1 to index 8192. The class-id case writes 9 in 4 bits, with only two
  // classes known. The entries case claims 50 entries but holds data for one. The remaining cases
  // give a path past CTest's fields, element 4 of a four-element array, too few bits for the
  // value, paths with no end, and a second component under a plain field.
  const Case cases[] = {
      {"index 8192", [&](BitWriter& w) { w.ubitvar(8192).bits(1, 2); }, 1},
      {"class id outside the list", [&](BitWriter& w) { t.class_id_bits = 4; create(w, 0, 9, 1); w.op(*codec, 39); }, 1},
      {"entries beyond the data", [&](BitWriter& w) { create(w, 0, 1, 1); health(w, 1, 1); }, 50},
      {"path outside the serializer", [&](BitWriter& w) { create(w, 0, 1, 1); w.op(*codec, 4).fp_varint(200).op(*codec, 39).zigzag(1); }, 1},
      {"fixed array element past its length", [&](BitWriter& w) {
         create(w, 0, 1, 1);
         w.op(*codec, 2).op(*codec, 6).fp_varint(4).op(*codec, 39).zigzag(1);  // [3, 4] of int32[4]
       }, 1},
      {"value past the end", [&](BitWriter& w) { create(w, 0, 1, 1); w.op(*codec, 0).op(*codec, 39).bits(0xFF, 8); }, 1},
      {"path list without an end", [&](BitWriter& w) { create(w, 0, 1, 1); for (int i = 0; i < 200; ++i) w.op(*codec, 0); }, 1},
      {"plain field with an element", [&](BitWriter& w) { create(w, 0, 1, 1); w.op(*codec, 0).op(*codec, 5).op(*codec, 39).zigzag(1); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t.class_id_bits = 1;
    BitWriter w;
    c.build(w);
    const Status st = apply_entity_data(t, w.bytes(), c.entries, rec.sink());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Malformed);
  }
}

// One path plus 8200 repeats makes 8201 paths in one update, and the error text must mention 8192.
TEST_F(EntityDataTest, TooManyPathsInOneUpdate) {
  BitWriter w;
  create(w, 0, 1, 1);
  w.op(*codec, 0);  // [0]
  for (int i = 0; i < 8200; ++i) w.op(*codec, 38).bit(0);  // op 38 with no flag: the same path again
  w.op(*codec, 39);
  const Status st = apply_entity_data(t, w.bytes(), 1, rec.sink());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("8192"), std::string::npos);
}

// ---- look-ups by name ----

TEST_F(EntityDataTest, NamesAndPaths) {
  // Paths are printed with "/" between components. Vector indexes may carry leading zeros or a
  // plus sign. An element of m_list is accepted only in its four-digit form, so "0002" works while
  // "02" fails. A send-node prefix is optional.
  const Serializer& s = *t.serializers.at("CTest");
  auto path = [&](const char* name) {
    auto p = field_path_for_name(s, name);
    return p.ok() ? fmt_field_path(p.value()) : std::string("error: ") + p.error().message();
  };
  EXPECT_EQ(path("m_iHealthMax"), "1");
  EXPECT_EQ(path("m_iHealth"), "0");
  EXPECT_EQ(path("m_vec"), "4");
  EXPECT_EQ(path("m_vec.7"), "4/7");
  EXPECT_EQ(path("m_vec.0007"), "4/7");
  EXPECT_EQ(path("m_vec.+7"), "4/7");
  EXPECT_EQ(path("m_arr.0003"), "3/3");
  EXPECT_EQ(path("m_list.0002.m_iValue"), "5/2/0");
  EXPECT_EQ(path("m_ptr.m_iValue"), "6/0");
  EXPECT_EQ(path("CBodyComponent.m_cellX"), "8");
  EXPECT_EQ(path("m_cellX"), "8");
  for (const char* bad : {"m_nothing", "m_iHealth.1", "m_list.02.m_iValue", "m_list.0002", "m_list.00x2.m_iValue",
                          "m_vec.70000", "m_vec.", "m_ptr.m_nothing", "", "m_vec.7a"}) {
    SCOPED_TRACE(bad);
    const auto p = field_path_for_name(s, bad);
    ASSERT_FALSE(p.ok());
    // Every bad name gives the same error text with the name appended.
    EXPECT_EQ(p.error().message(), std::string("No field path for given name ") + bad);
  }
}

// Copies the components in order and sets last to the final index, so {5, 2, 0} gives last = 2.
FieldPath path_of(std::initializer_list<int> comps) {
  FieldPath p;
  std::uint32_t i = 0;
  for (int c : comps) p.components[i++] = static_cast<std::int16_t>(c);
  p.last = i - 1;
  return p;
}

// Fresh tables start with no names cached. A fixed-array index is named as a plain number even
// past the array's length, as 12345 shows, while an m_list element is padded to four digits.
TEST_F(EntityDataTest, NameForPathAndItsCache) {
  EntityTables fresh;
  auto f = standard_fixture();
  ASSERT_TRUE(apply_send_tables(fresh, f.command()).ok());
  const Serializer& s = *fresh.serializers.at("CTest");
  EXPECT_EQ(*field_name_for_path(s, path_of({5, 2, 0})), "m_list.0002.m_iValue");
  EXPECT_EQ(*field_name_for_path(s, path_of({3, 12345})), "m_arr.12345");
  EXPECT_EQ(*field_name_for_path(s, path_of({6})), "m_ptr");
  EXPECT_EQ(*field_name_for_path(s, path_of({8})), "CBodyComponent.m_cellX");
  ASSERT_TRUE(field_path_for_name(s, "m_cellX").ok());
  // The name cached for a path is replaced by the most recent name looked up for it.
  EXPECT_EQ(*field_name_for_path(s, path_of({8})), "m_cellX");  // the last name looked up wins
  // Nothing is named at index 40, and CInner has no field 9, so both return null.
  EXPECT_EQ(field_name_for_path(s, path_of({40})), nullptr);
  EXPECT_EQ(field_name_for_path(s, path_of({5, 2, 9})), nullptr);
}


// CRules has no fields. The pointer lists one polymorphic type, CRules_Derived, which holds m_base
// and m_flag, so [0, 1] exists only once the derived type is chosen.
TEST(EntityPolymorphic, PointerFollowsItsDerivedSerializer) {
  SendTablesFixture f;
  const auto base_only = f.add_field({"m_base", "int32"});
  f.add_serializer("CRules", {});
  f.add_serializer("CRules_Derived", {base_only, f.add_field({"m_flag", "bool"})});
  const auto ptr = f.add_field({"m_pGameModeRules", "CRules*", "CRules"});  // read as a polymorphic pointer
  f.msg.fields[static_cast<std::size_t>(ptr)].polymorphic_types.resize(1);
  f.msg.fields[static_cast<std::size_t>(ptr)].polymorphic_types[0].polymorphic_field_serializer_name_sym =
      static_cast<std::uint32_t>(f.sym("CRules_Derived"));
  f.add_serializer("CHolder", {ptr});
  EntityTables t;
  ASSERT_TRUE(apply_send_tables(t, f.command()).ok());
  ASSERT_TRUE(apply_class_info(t, class_info({{0, "CHolder"}})).ok());
  const auto codec = build_field_path_decoder();

  // Create: [0] present with type index 1, then [0, 1] (m_flag of the derived serializer) = true.
  BitWriter w;
  // Index 0 with the create code and serial 0; no class-id bits are written for it.
  w.ubitvar(0).bits(2, 2).bits(0, 17).varint(0);
  // Op 6 with fp_varint(1) gives the path [0, 1] after [0].
  w.op(*codec, 0).op(*codec, 6).fp_varint(1).op(*codec, 39);
  // Pointer present, type index 1, then true for m_flag. Index 1 selects CRules_Derived here;
  // indexes 0 and 2 fail below.
  w.bit(1).ubitvar(1).bit(1);
  ASSERT_TRUE(apply_entity_data(t, w.bytes(), 1, EntitySink{}).ok());
  const FieldState* node = field_state_get(t.entities[0].state.children, path_of({0, 1}));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(std::get<bool>(*node->value), true);

  // The declared type has no fields: without the index the same path is malformed; an unknown index too.
  for (std::uint32_t type_index : {0u, 2u}) {
    BitWriter bad;
    bad.ubitvar(1).bits(2, 2).bits(0, 17).varint(0);
    bad.op(*codec, 0).op(*codec, 6).fp_varint(1).op(*codec, 39);
    bad.bit(1).ubitvar(type_index).bit(1);
    EXPECT_FALSE(apply_entity_data(t, bad.bytes(), 1, EntitySink{}).ok()) << type_index;
  }
}


// Each path [0, i, 0, 4095] costs a few bytes but adds 4096 nodes. Seven such lists, 28672 nodes,
// are accepted. Ten, 40960 nodes, must fail with the growth error.
TEST(EntityBudget, OneUpdateMayNotGrowTheStateWithoutBound) {
  SendTablesFixture f;
  f.add_serializer("CVecHolder", {f.add_field({"m_v", "CUtlVector< int32 >"})});
  f.add_serializer("CBig", {f.add_field({"m_list", "CUtlVector< CVecHolder >", "CVecHolder"})});
  EntityTables t;
  ASSERT_TRUE(apply_send_tables(t, f.command()).ok());
  ASSERT_TRUE(apply_class_info(t, class_info({{0, "CBig"}})).ok());
  const auto codec = build_field_path_decoder();
  // Paths [0, i, 0, 4095] for i below `elements`: each adds a list of 4096 nodes for a few bytes of data.
  auto update = [&](int elements) {
    BitWriter w;
    w.ubitvar(0).bits(2, 2).bits(0, 17).varint(0);
    // Op 19 reads the three further components directly.
    w.op(*codec, 19).fp_varint(0).fp_varint(0).fp_varint(4095);  // [0, 0, 0, 4095]
    // Op 38 moves component 1 on by one: flags 0, 1 (+8 - 7), 0, 0.
    for (int i = 1; i < elements; ++i) w.op(*codec, 38).bit(0).bit(1).bits(8, 4).bit(0).bit(0);
    w.op(*codec, 39);
    // The values follow the paths in order, so path [0, i, 0, 4095] gets i; element 6 holds 6.
    for (int i = 0; i < elements; ++i) w.zigzag(i);
    return w;
  };
  const BitWriter small = update(7);
  const Status ok = apply_entity_data(t, small.bytes(), 1, EntitySink{});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  const FieldState* last = field_state_get(t.entities[0].state.children, path_of({0, 6, 0, 4095}));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(std::get<std::int32_t>(*last->value), 6);
  // Applied to the same entity again, which still holds the seven lists from the first update.
  const BitWriter big = update(10);
  const Status st = apply_entity_data(t, big.bytes(), 1, EntitySink{});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("grows the state too far"), std::string::npos);
}

}  // namespace
}  // namespace tickreel
