/*
 * Pins the exact user-facing text of every TickreelError factory and checks the Result and Status
 * wrappers. Each factory result is paired with its expected message, and both message() and the
 * free fmt_tickreel_error must produce that same text, so the two formatting paths cannot drift
 * apart. The second test shows that Result and Status convert implicitly from either a value or an
 * error, with kind() telling the failures apart.
 */
#include <gtest/gtest.h>

#include "tickreel/error.h"

namespace tickreel {
namespace {

TEST(TickreelErrorText, EveryVariantShowsItsMessage) {
  // Negative ids and the largest 64-bit handle, 18446744073709551615, show that numbers print as
  // full signed or unsigned decimals. Some factories add a fixed prefix such as "IO error: ",
  // while snappy and other pass their text through unchanged.
  const std::pair<TickreelError, std::string> cases[] = {
      {TickreelError::decode({"CDemoPacket.data: buffer underflow"}),
       "failed to decode Protobuf message: CDemoPacket.data: buffer underflow"},
      {TickreelError::invalid_enum_value(20), "unknown enumeration value 20"},
      {TickreelError::invalid_enum_value(-5), "unknown enumeration value -5"},
      {TickreelError::snappy("snappy: corrupt input"), "snappy: corrupt input"},
      {TickreelError::string_table_not_found_by_id(-1), "String table not found for the given id -1"},
      {TickreelError::string_table_not_found_by_name("userinfo"), "String table not found for the given name userinfo"},
      {TickreelError::string_table_entry_not_found(7, "instancebaseline"),
       "String table entry not found for the given index 7 (instancebaseline)"},
      {TickreelError::class_not_found_by_id(3), "Class not found for the given id 3"},
      {TickreelError::class_not_found_by_name("CCSPlayerPawn"), "Class not found for the given name CCSPlayerPawn"},
      {TickreelError::entity_not_found_at_index(8192), "No entities found at index 8192"},
      {TickreelError::entity_not_found_for_handle(18446744073709551615ull),
       "No entities found for handle 18446744073709551615"},
      {TickreelError::entity_not_found_for_class_id(-2), "No entities found for class with id -2"},
      {TickreelError::entity_not_found_for_class_name("CWorld"), "No entities found for class with name CWorld"},
      {TickreelError::property_not_found("m_iHealth", "CCSPlayerPawn", "2/0/5"),
       "No property found for name m_iHealth (Class: CCSPlayerPawn, FieldPath: 2/0/5)"},
      {TickreelError::field_path_not_found("m_x"), "No field path for given name m_x"},
      {TickreelError::value_conversion("Bool(true)", "f32"), "Cannot convert Bool(true) into f32"},
      {TickreelError::game_event_unknown_key("UserID"), "Unknown key: UserID"},
      {TickreelError::game_event_conversion("Int(1)", "bool"), "Conversion error: Int(1) -> bool"},
      {TickreelError::other(ObserverError{"cancelled"}), "cancelled"},
      {TickreelError::wrong_file_info_offset(), "Wrong CDemoFileInfo offset"},
      {TickreelError::missing_rewrite_state(4), "Missing rewrite state for string table 4"},
      {TickreelError::not_source2(), "Supports only Source 2 replays"},
      {TickreelError::io("No such file or directory"), "IO error: No such file or directory"},
      {TickreelError::malformed("x"), "Malformed demo data: x"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
    EXPECT_EQ(fmt_tickreel_error(error), text);
  }
}

TEST(TickreelResult, CarriesAValueOrAnError) {
  // A plain value converts into an ok Result, and an error factory result converts into a failed
  // one whose error() keeps its kind.
  Result<int> good = 4;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 4);
  Result<int> bad = TickreelError::not_source2();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::NotSource2);
  Status fine = Status::success();
  EXPECT_TRUE(fine.ok());
  // Status takes an error through the same implicit conversion, and a successful Status comes from
  // Status::success().
  Status failed = TickreelError::wrong_file_info_offset();
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::WrongFileInfoOffset);
}

}  // namespace
}  // namespace tickreel
