/*
 * Tests the game-event layer: raw event keys become typed values according to their type number,
 * and those values print and convert under fixed rules. Descriptor lists are indexed by event id,
 * and events are decoded against that map. A key name resolves through the descriptor's
 * keys_by_name to a position in the event's value list, which is why duplicate names, unknown ids
 * and short value lists each get their own test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tickreel/game_event.h"

namespace tickreel {
namespace {

// Only the type is set; each test fills the single value field that this type reads.
CSvcMsgGameEvent::KeyT key_of(std::uint32_t type) {
  CSvcMsgGameEvent::KeyT k;
  k.type = type;
  return k;
}

CSvcMsgGameEventList::DescriptorT descriptor(std::uint32_t id, std::string name, std::vector<std::string> keys) {
  CSvcMsgGameEventList::DescriptorT d;
  d.eventid = id;
  d.name = std::move(name);
  for (auto& k : keys) {
    auto& key = d.keys.emplace_back();
    // Every descriptor key is given type 3; only the names matter to the lookups below.
    key.type = 3;
    key.name = std::move(k);
  }
  return d;
}

// Key types 1 to 9 map to variants in order. Types 8 and 9 read val_long and val_short and come
// back as Int, like types 3 and 4.
TEST(GameEventValues, EachKeyTypeGivesItsVariant) {
  std::vector<CSvcMsgGameEvent::KeyT> keys;
  keys.push_back(key_of(1));
  // 0xFF is not valid UTF-8, so the expected text shows it replaced by the standard replacement
  // sequence.
  keys.back().val_string = Bytes{'a', 0xFF};
  keys.push_back(key_of(2));
  keys.back().val_float = 1.5f;
  keys.push_back(key_of(3));
  keys.back().val_long = -1;
  keys.push_back(key_of(4));
  keys.back().val_short = 7;
  keys.push_back(key_of(5));
  // val_byte 300 keeps only its low 8 bits: 300 - 256 = 44, hence Byte(44).
  keys.back().val_byte = 300;
  keys.push_back(key_of(6));
  keys.back().val_bool = true;
  keys.push_back(key_of(7));
  keys.back().val_uint64 = 76561198000000000ull;
  keys.push_back(key_of(8));
  keys.back().val_long = 12;
  keys.push_back(key_of(9));
  keys.back().val_short = 13;
  keys.push_back(key_of(1));  // absent val_string
  auto values = event_values_from_keys(keys);
  ASSERT_TRUE(values.ok());
  const std::vector<std::string> expected = {
      "String(\"a\xEF\xBF\xBD\")", "Float(1.5)", "Int(-1)", "Int(7)", "Byte(44)", "Bool(true)",
      "U64(76561198000000000)", "Int(12)", "Int(13)", "String(\"\")"};
  ASSERT_EQ(values->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(fmt_event_value((*values)[i]), expected[i]) << i;
}

// An unset type, 0 and 10 all lie outside 1 to 9, and each one makes the whole list fail as
// Malformed.
TEST(GameEventValues, KeyOfUnknownTypeIsMalformed) {
  for (std::optional<std::uint32_t> type : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0},
                                            std::optional<std::uint32_t>{10}}) {
    CSvcMsgGameEvent::KeyT k;
    k.type = type;
    auto values = event_values_from_keys({k});
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(values.error().kind(), ErrorKind::Malformed);
  }
}

TEST(GameEventValues, TextForms) {
  EXPECT_EQ(fmt_event_value(EventValue{true}), "Bool(true)");
  // Whole floats keep their ".0", and 0.1 prints in its short form rather than as its full binary
  // expansion.
  EXPECT_EQ(fmt_event_value(EventValue{1.0f}), "Float(1.0)");
  EXPECT_EQ(fmt_event_value(EventValue{0.1f}), "Float(0.1)");
  EXPECT_EQ(fmt_event_value(EventValue{std::string("ak47")}), "String(\"ak47\")");
  // Quotes and backslashes inside the string are escaped with a backslash.
  EXPECT_EQ(fmt_event_value(EventValue{std::string("a\"b\\")}), "String(\"a\\\"b\\\\\")");
  EXPECT_EQ(fmt_event_value(EventValue{std::uint8_t{200}}), "Byte(200)");
}

TEST(GameEventValues, Conversions) {
  struct Case {
    EventValue value;
    std::optional<std::int32_t> i32;
    std::string error;
  };
  // Floats truncate toward zero (-3.9 gives -3), saturate at the int32 limits and turn NaN into 0.
  // A U64 above 2147483647 is refused, and its message shows the bare number rather than U64(...).
  const Case cases[] = {
      {EventValue{-3.9f}, -3, ""},
      {EventValue{3e10f}, 2147483647, ""},
      {EventValue{-3e10f}, -2147483647 - 1, ""},
      {EventValue{std::nanf("")}, 0, ""},
      {EventValue{std::int32_t{-5}}, -5, ""},
      {EventValue{std::uint8_t{9}}, 9, ""},
      {EventValue{std::uint64_t{2147483647}}, 2147483647, ""},
      {EventValue{std::uint64_t{2147483648u}}, std::nullopt, "Conversion error: 2147483648 -> i32"},
      {EventValue{true}, std::nullopt, "Conversion error: Bool(true) -> i32"},
      {EventValue{std::string("7")}, std::nullopt, "Conversion error: String(\"7\") -> i32"},
  };
  for (const auto& c : cases) {
    auto v = event_value_to_i32(c.value);
    if (c.i32) {
      ASSERT_TRUE(v.ok()) << fmt_event_value(c.value);
      EXPECT_EQ(v.value(), *c.i32);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
  // Int 1 is refused rather than read as true.
  auto b = event_value_to_bool(EventValue{std::int32_t{1}});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "Conversion error: Int(1) -> bool");
  EXPECT_EQ(event_value_to_bool(EventValue{false}).value(), false);
  EXPECT_EQ(event_value_to_string(EventValue{std::string("x")}).value(), "x");
  EXPECT_EQ(event_value_to_string(EventValue{1.0f}).error().message(), "Conversion error: Float(1.0) -> String");
  EXPECT_EQ(event_value_to_f32(EventValue{2.5f}).value(), 2.5f);
  EXPECT_EQ(event_value_to_f32(EventValue{std::int32_t{2}}).error().message(), "Conversion error: Int(2) -> f32");
}

TEST(GameEventDescriptors, LaterDuplicatesWinAndKeysKeepBoth) {
  CSvcMsgGameEventList list;
  list.descriptors.push_back(descriptor(10, "first", {"a"}));
  // This has the same id, 10, as the first descriptor, so it replaces it. Its key list keeps both
  // userid entries.
  list.descriptors.push_back(descriptor(10, "player_death", {"userid", "attacker", "userid"}));
  list.descriptors.push_back(descriptor(11, "other", {}));
  const GameEventDescriptors map = index_event_descriptors(std::move(list));
  ASSERT_EQ(map.size(), 2u);
  const auto& d = *map.at(10);
  EXPECT_EQ(d.name, "player_death");
  ASSERT_EQ(d.keys.size(), 3u);
  // keys_by_name points at the later of the two duplicates, index 2.
  EXPECT_EQ(d.keys_by_name.at("userid")->index, 2u);

  CSvcMsgGameEvent message;
  message.eventid = 10;
  for (std::uint32_t v : {1u, 2u, 3u}) {
    message.keys.push_back(key_of(3));
    message.keys.back().val_long = v;
  }
  auto event = decode_game_event(std::move(message), map);
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(game_event_name(event.value()), "player_death");
  auto userid = game_event_value_by_name(event.value(), "userid");
  ASSERT_TRUE(userid.ok());
  // Values 1, 2 and 3 sit at key positions 0, 1 and 2. userid resolves to index 2, hence Int(3),
  // and attacker resolves to index 1, Int(2).
  EXPECT_EQ(fmt_event_value(*userid.value()), "Int(3)");
  auto attacker = game_event_value_by_name(event.value(), "attacker");
  ASSERT_TRUE(attacker.ok());
  EXPECT_EQ(fmt_event_value(*attacker.value()), "Int(2)");
  // Name lookup is case-sensitive.
  auto wrong_case = game_event_value_by_name(event.value(), "UserID");
  ASSERT_FALSE(wrong_case.ok());
  EXPECT_EQ(wrong_case.error().message(), "Unknown key: UserID");
}

// An id with no descriptor still yields an event with its id and values, but the name is empty and
// every lookup by name fails.
TEST(GameEventDescriptors, EventWithoutDescriptorIsBuiltButHasNoNameOrKeys) {
  const GameEventDescriptors empty;
  CSvcMsgGameEvent message;
  message.eventid = 99;
  message.keys.push_back(key_of(6));
  auto event = decode_game_event(std::move(message), empty);
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->id, 99);
  EXPECT_EQ(event->values.size(), 1u);
  EXPECT_EQ(game_event_name(event.value()), "");
  EXPECT_EQ(game_event_value_by_name(event.value(), "userid").error().message(), "Unknown key: userid");
}

TEST(GameEventDescriptors, DescriptorWithMoreKeysThanTheEventHasValues) {
  CSvcMsgGameEventList list;
  list.descriptors.push_back(descriptor(1, "e", {"a", "b"}));
  const GameEventDescriptors map = index_event_descriptors(std::move(list));
  CSvcMsgGameEvent message;
  message.eventid = 1;
  message.keys.push_back(key_of(3));
  auto event = decode_game_event(std::move(message), map);
  ASSERT_TRUE(event.ok());
  EXPECT_TRUE(game_event_value_by_name(event.value(), "a").ok());
  // Key b maps to index 1, but the event holds only one value, so the lookup reports an unknown
  // key.
  EXPECT_EQ(game_event_value_by_name(event.value(), "b").error().message(), "Unknown key: b");
}

}  // namespace
}  // namespace tickreel
