// String-table entry lists as the writer reads and writes them: exact layouts, the per-table state and its
// key history, and what a fixed-size table refuses.
#include <gtest/gtest.h>

#include "string_table/rewrite.h"
#include "support/demo_forge.h"
#include "support/bit_text.h"

namespace tickreel {
namespace {

using test::ForgeEntry;
using test::TableSettings;

// Copies a forged table's settings into a fresh rewrite state; the aggregates below are in the
// order {fixed, fixed_bits, flags, varint_bitcounts}.
StringTableRewriteState state(const TableSettings& t) {
  StringTableRewriteState s;
  s.user_data_fixed_size = t.fixed;
  s.fixed_size_bits = static_cast<std::int32_t>(t.fixed_bits);
  s.flags = static_cast<std::int32_t>(t.flags);
  s.using_varint_bitcounts = t.varint_bitcounts;
  return s;
}

// Builds one entry. A nullopt key or user data means the entry carries none, and was_compressed
// records whether the data arrived compressed.
rewrite::StringTableEntry entry(std::int32_t index, std::optional<std::string> key, std::optional<Bytes> data,
                                bool was_compressed = false) {
  rewrite::StringTableEntry e;
  e.index = index;
  e.key = std::move(key);
  e.user_data = std::move(data);
  e.user_data_was_compressed = was_compressed;
  return e;
}

TEST(StringTableRewrite, IndexesKeysAndUserDataLayouts) {
  const auto plain = state({false, 0, 0, false});
  // Indexes 0, 1, 2: three single 1-bits; 5 after 2: a 0 bit and the varint 1. No keys, no data.
  auto written = write_string_table_entries(
      {entry(0, std::nullopt, std::nullopt), entry(1, std::nullopt, std::nullopt), entry(2, std::nullopt, std::nullopt),
       entry(5, std::nullopt, std::nullopt)},
      plain);
  ASSERT_TRUE(written.ok());
  // The index taken is the previous index plus the varint plus 2 (2 + 1 + 2 = 5). Bits go out
  // least significant first, so the byte 01 reads 10000000, and each group of three reads as 1 for
  // the increment, then 0 for no key and 0 for no data.
  EXPECT_EQ(bit_text(written.value(), 20), "100" "100" "100" "0" "10000000" "00");
  // A key: its bit, a 0 history bit, the bytes and a zero byte. 17-bit data length.
  written = write_string_table_entries({entry(0, "ab", Bytes{0xFF})}, plain);
  ASSERT_TRUE(written.ok());
  // After the increment bit come the key bit and the 0 history bit. Then 'a' (0x61) and 'b' (0x62)
  // go out low bit first, followed by the NUL, the data bit, the 17-bit length 1 and the byte FF.
  EXPECT_EQ(bit_text(written.value(), 1 + 2 + 24 + 1 + 17 + 8),
            "1" "10" "10000110" "01000110" "00000000" "1" "10000000000000000" "11111111");
  // A length of 16 with varint bit counts: selector 1 with low bits 0, then the 4-bit group 1.
  const auto varint = state({false, 0, 0, true});
  written = write_string_table_entries({entry(0, std::nullopt, Bytes(16, 7))}, varint);
  ASSERT_TRUE(written.ok());
  // The 6-bit group 000010, read low bit first, holds low bits 0000 and selector 1. The selector
  // adds the 4-bit group 1000 (value 1) above them: 1 << 4 = 16. With flags 0, no compressed bit
  // sits between the data bit and the length.
  EXPECT_EQ(bit_text(written.value(), 3 + 10), "1" "0" "1" "000010" "1000");
}

// 131071 is the largest 17-bit length. 131072 bytes are refused only when lengths take 17 bits;
// with varint bit counts the same data is written.
TEST(StringTableRewrite, UserDataBeyondSeventeenBitLengthsIsRefused) {
  auto refused = write_string_table_entries({entry(0, std::nullopt, Bytes(131072, 1))}, state({false, 0, 0, false}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "IO error: string table user data of 131072 bytes does not fit its 17-bit length");
  EXPECT_TRUE(write_string_table_entries({entry(0, std::nullopt, Bytes(131071, 1))}, state({false, 0, 0, false})).ok());
  EXPECT_TRUE(write_string_table_entries({entry(0, std::nullopt, Bytes(131072, 1))}, state({false, 0, 0, true})).ok());
}

TEST(StringTableRewrite, FixedSizeTablesTakeExactlyTheirBytes) {
  const auto fixed = state({true, 12, 0, false});
  auto written = write_string_table_entries({entry(0, std::nullopt, Bytes{0xAB, 0xCD})}, fixed);
  ASSERT_TRUE(written.ok());
  // Fixed-size data has no length and no compressed bit. 0xAB goes out as 11010101, then the low 4
  // bits of 0xCD (1101) as 1011: 15 bits in all, padded to 2 bytes.
  EXPECT_EQ(bit_text(written.value(), 3 + 12), "1" "0" "1" "110101011011");  // 0xAB then the low 4 bits of 0xCD
  EXPECT_EQ(written.value().size(), 2u);
  // A 12-bit entry needs exactly 2 bytes; 1 or 3 bytes are refused rather than padded or cut.
  for (const Bytes& wrong : {Bytes{1}, Bytes{1, 2, 3}}) {
    auto refused = write_string_table_entries({entry(0, std::nullopt, wrong)}, fixed);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "IO error: fixed-size string table entry expected 2 bytes, got " +
                                             std::to_string(wrong.size()));
  }
}

TEST(StringTableRewrite, CompressionIsKeptWhereItPaysOrWasThere) {
  const auto compressible = state({false, 0, 1, false});
  const Bytes small{1, 2, 3};
  const Bytes repetitive(200, 'x');
  struct Case {
    Bytes data;
    bool was_compressed;
    bool expect_compressed;
  };
  const Case cases[] = {{small, false, false}, {small, true, true}, {repetitive, false, true}};
  for (const auto& c : cases) {
    auto written = write_string_table_entries({entry(0, std::nullopt, c.data, c.was_compressed)}, compressible);
    ASSERT_TRUE(written.ok());
    // With flags bit 0 set, the fourth bit (after the increment, key and data bits) is the
    // compressed bit. Three bytes stay plain unless they arrived compressed, while 200 equal bytes
    // are compressed because that shrinks them. Reading the output back gives the original bytes
    // and the same flag.
    EXPECT_EQ(bit_text(written.value(), 4).substr(3), c.expect_compressed ? "1" : "0");
    auto read_state = compressible;
    auto back = rewrite_string_table_update(read_state, written.value(), 1);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back.value()[0].user_data, c.data);
    EXPECT_EQ(back.value()[0].user_data_was_compressed, c.expect_compressed);
  }
}

// What the writer reads is what the reader's format holds, history references resolved, and writing it
// back (every key in full) reads back the same.
TEST(StringTableRewrite, EntryListsReadBackAndWriteBack) {
  const TableSettings settings{false, 0, 1, true};
  // Entry 1 takes the first 10 characters of history position 0, "materials/". Entry 2 skips 2
  // from index 1 to 1 + 2 + 2 = 5, and entry 3 increments to 6.
  const std::vector<ForgeEntry> forged = {
      {std::nullopt, "materials/one.vmt", std::nullopt, test::bytes_of("data one"), false},
      {std::nullopt, "two.vmt", std::make_pair(0u, 10u), std::nullopt, false},
      {2u, std::nullopt, std::nullopt, test::bytes_of("compressible compressible compressible"), true},
      {std::nullopt, "x", std::nullopt, Bytes{}, false},
  };
  auto s = state(settings);
  auto entries = rewrite_string_table_update(s, test::entry_list(settings, forged), 4);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  const auto& e = entries.value();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1].key, "materials/two.vmt");
  EXPECT_EQ(e[2].index, 5);
  EXPECT_FALSE(e[2].key.has_value());
  EXPECT_TRUE(e[2].user_data_was_compressed);
  EXPECT_EQ(*e[2].user_data, test::bytes_of("compressible compressible compressible"));
  EXPECT_EQ(e[3].index, 6);
  // Only keyed entries enter the key history, so the keyless entry at index 5 leaves "x" as the
  // third key, in slot 2.
  EXPECT_EQ(s.key_history[0], "materials/one.vmt");
  EXPECT_EQ(s.key_history[2], "x");

  // Writing from a new state puts every key in full. Reading that into another new state gives the
  // same entries and rebuilds the same history.
  auto written = write_string_table_entries(e, state(settings));
  ASSERT_TRUE(written.ok());
  auto fresh = state(settings);
  auto again = rewrite_string_table_update(fresh, written.value(), 4);
  ASSERT_TRUE(again.ok());
  for (std::size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(again.value()[i].index, e[i].index);
    EXPECT_EQ(again.value()[i].key, e[i].key);
    EXPECT_EQ(again.value()[i].user_data, e[i].user_data);
  }
  EXPECT_EQ(fresh.key_history, s.key_history);
}

TEST(StringTableRewrite, DataEndingEarlyIsRefused) {
  const TableSettings settings{false, 0, 0, false};
  Bytes data = test::entry_list(settings, {{std::nullopt, "key", std::nullopt, Bytes(40, 1), false}});
  // Cutting the last 10 bytes leaves the 40 bytes of user data incomplete.
  data.resize(data.size() - 10);
  auto s = state(settings);
  auto entries = rewrite_string_table_update(s, data, 1);
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().kind(), ErrorKind::Malformed);
  // A count of 0 reads nothing, so the same cut data gives an empty ok list.
  auto none = rewrite_string_table_update(s, data, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
}

}  // namespace
}  // namespace tickreel
