/*
 * Checks parse_string_table_update against entry lists built by write_entry. Each entry there
 * holds an increment bit or a skip varint, then an optional key that may borrow a prefix from a
 * key-history position. Optional user data follows in fixed-size, 17-bit-length or ubitvar-length
 * form, with a compressed bit when flags bit 0 is set. The cases cover how indexes are derived,
 * the key history carried between messages, the user-data forms, and instancebaseline entries
 * sharing their bytes with BaselineBytes by class id. They also cover malformed input,
 * class_id_from_key, and whole-table snapshots applied through apply_string_tables.
 */
#include <gtest/gtest.h>

#include "support/wire_builder.h"
#include "tickreel/string_table.h"

namespace tickreel {
namespace {

using test::BitWriter;
using test::hex;

// One entry of the entry data format.
struct EntrySpec {
  // When engaged, a 0 bit and this skip varint are written, and the index becomes the previous
  // index plus the skip plus 2.
  std::optional<std::uint32_t> skip;  // none: increment flag
  std::optional<std::string> key;
  // The history position and prefix length are written in 5 bits each.
  std::optional<std::pair<unsigned, unsigned>> history;  // position, prefix length
  std::optional<Bytes> user_data;
  // Written as a bit only when flags bit 0 is set and the table is not fixed-size.
  bool compressed = false;
};

// Fixed-size tables write each byte with the bits still left of user_data_size, 8 at most, so 10
// bits take 8 and then 2. They return before any compressed bit or length.
void write_entry(BitWriter& w, const StringTable& table, const EntrySpec& e) {
  w.bit(!e.skip);
  if (e.skip) w.varint32(*e.skip);
  w.bit(e.key.has_value());
  if (e.key) {
    w.bit(e.history.has_value());
    if (e.history) w.bits(e.history->first, 5).bits(e.history->second, 5);
    w.cstring(*e.key);
  }
  w.bit(e.user_data.has_value());
  if (e.user_data) {
    if (table.user_data_fixed_size) {
      for (std::size_t i = 0; i < e.user_data->size(); ++i) {
        const unsigned left = table.user_data_size - static_cast<unsigned>(i) * 8;
        w.bits((*e.user_data)[i], left >= 8 ? 8 : left);
      }
      return;
    }
    // When compressed, the length written is that of the Snappy block, not of the data.
    const Bytes body = e.compressed ? test::snappy_block(*e.user_data) : *e.user_data;
    if (table.flags & 1) w.bit(e.compressed);
    if (table.using_varint_bitcounts) {
      w.ubitvar(static_cast<std::uint32_t>(body.size()));
    } else {
      w.bits(body.size(), 17);
    }
    w.byte_run(body);
  }
}

// All entries go into one bit stream with no padding between them; the table is consulted only for
// its settings.
Bytes entries(const StringTable& table, const std::vector<EntrySpec>& specs) {
  BitWriter w;
  for (const auto& e : specs) write_entry(w, table, e);
  return w.bytes;
}

StringTable table_named(std::string name) {
  StringTable t;
  t.name = std::move(name);
  return t;
}

TEST(StringTableEntries, IndicesFromIncrementsAndSkips) {
  StringTable t = table_named("userinfo");
  BaselineBytes baselines;
  // Indices 0, 1 and 2 come by increment; then skip 5 after 2 gives 2 + 5 + 2 = 9. The returned
  // list holds the changed indices in order.
  const Bytes data = entries(t, {{{}, "a"}, {{}, "b"}, {{}, "c"}, {5u, "d"}});
  auto changed = parse_string_table_update(t, baselines, data, 4);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed.value(), (std::vector<std::int32_t>{0, 1, 2, 9}));
  ASSERT_EQ(t.entries.size(), 4u);
  EXPECT_EQ(t.entries[3].key, "d");
  EXPECT_EQ(t.entries[3].index, 9);  // appended at the end, keeps its own index
}

TEST(StringTableEntries, HistoryPrefixesFollowTheRing) {
  StringTable t = table_named("EntityNames");
  BaselineBytes baselines;
  std::vector<EntrySpec> specs;
  // Keys key0_long to key33_long, 34 in one message, come before the prefixed ones.
  for (int i = 0; i < 34; ++i) specs.push_back({{}, "key" + std::to_string(i) + "_long"});
  // k = 34: position 0 names slot 2, which holds the third key ("key2_long").
  specs.push_back({{}, "X", std::pair{0u, 4u}});
  // A prefix longer than the slot's key gives the suffix alone.
  specs.push_back({{}, "Y", std::pair{0u, 31u}});
  auto changed = parse_string_table_update(t, baselines, entries(t, specs), static_cast<std::int32_t>(specs.size()));
  ASSERT_TRUE(changed.ok());
  // The 4-character prefix of key2_long is key2, followed by the suffix X.
  EXPECT_EQ(t.entries[34].key, "key2X");
  EXPECT_EQ(t.entries[35].key, "Y");

  // Next message: the first key using position 1 has the suffix alone (slot above k).
  StringTable t2 = table_named("EntityNames");
  // This stale key is not used, as the result Z shows.
  t2.key_history[1] = "stale_key";
  auto first = parse_string_table_update(t2, baselines, entries(t2, {{{}, "Z", std::pair{1u, 3u}}}), 1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(t2.entries[0].key, "Z");
  // The history survives between messages: position 0 names slot 0 (= k), which still holds the 33rd key
  // of the earlier message.
  auto second = parse_string_table_update(t, baselines, entries(t, {{{}, "Q", std::pair{0u, 5u}}}), 1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(t.entries[0].key, "key32Q");
}

TEST(StringTableEntries, UserDataForms) {
  // Fixed size of 10 bits: two bytes, no compressed bit.
  StringTable fixed = table_named("lightstyles");
  fixed.user_data_fixed_size = true;
  fixed.user_data_size = 10;
  fixed.flags = 1;
  BaselineBytes baselines;
  // The second byte travels as its low 2 bits (10), which still hold 02 whole.
  auto r1 = parse_string_table_update(fixed, baselines, entries(fixed, {{{}, "k", {}, hex("AB 02")}}), 1);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(*fixed.entries[0].user_data, hex("AB 02"));

  // Flags 0: no compressed bit even when the bytes look compressed.
  StringTable plain = table_named("t");
  const Bytes block = test::snappy_block(hex("01 02 03 04"));
  auto r2 = parse_string_table_update(plain, baselines, entries(plain, {{{}, "k", {}, block}}), 1);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*plain.entries[0].user_data, block);

  // Flags bit 0 and compressed bit 1: inflated. Varint bit counts.
  StringTable packed = table_named("t");
  packed.flags = 1;
  packed.using_varint_bitcounts = true;
  // 300 equal bytes, written as a Snappy block with a ubitvar length.
  EntrySpec e{{}, "k", {}, Bytes(300, 0x7E)};
  e.compressed = true;
  auto r3 = parse_string_table_update(packed, baselines, entries(packed, {e}), 1);
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(*packed.entries[0].user_data, Bytes(300, 0x7E));
}

TEST(StringTableEntries, UpdateWithoutUserDataDropsItButKeepsTheBaseline) {
  StringTable t = table_named("instancebaseline");
  BaselineBytes baselines;
  // In instancebaseline the key 42 is a class id, so the entry's user data also becomes
  // baselines[42].
  ASSERT_TRUE(parse_string_table_update(t, baselines, entries(t, {{{}, "42", {}, hex("01 02")}}), 1).ok());
  ASSERT_EQ(baselines.count(42), 1u);
  EXPECT_EQ(baselines[42].get(), t.entries[0].user_data.get());  // shared, not copied

  // Same index (skip varint 0 after -1 gives index 1? no: use increment from -1 -> 0), no key, no data.
  ASSERT_TRUE(parse_string_table_update(t, baselines, entries(t, {{{}, {}}}), 1).ok());
  EXPECT_EQ(t.entries[0].key, "42");
  EXPECT_FALSE(t.entries[0].user_data);
  // The entry lost its data, but the baseline still holds the bytes it shared.
  EXPECT_EQ(*baselines[42], hex("01 02"));

  // User data without a key sets the baseline of the class the existing entry names.
  ASSERT_TRUE(parse_string_table_update(t, baselines, entries(t, {{{}, {}, {}, hex("09")}}), 1).ok());
  EXPECT_EQ(*baselines[42], hex("09"));
  // Beyond the end of the list: appended, no baseline.
  ASSERT_TRUE(parse_string_table_update(t, baselines, entries(t, {{3u, {}, {}, hex("0A")}}), 1).ok());
  EXPECT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(baselines.size(), 1u);
}

TEST(StringTableEntries, DecalPrecacheIsNeverDecoded) {
  StringTable t = table_named("decalprecache");
  BaselineBytes baselines;
  auto changed = parse_string_table_update(t, baselines, entries(t, {{{}, "a"}}), 1);
  ASSERT_TRUE(changed.ok());
  // Entries of this table are not stored, and no index is reported.
  EXPECT_TRUE(changed->empty());
  EXPECT_TRUE(t.entries.empty());
}

TEST(StringTableEntries, MalformedDataIsAnError) {
  BaselineBytes baselines;
  struct Case {
    const char* name;
    StringTable table;
    Bytes data;
    std::int32_t count;
  };
  StringTable fixed = table_named("f");
  fixed.user_data_fixed_size = true;
  // 4000000 bits of fixed data are declared against two bytes of input.
  fixed.user_data_size = 4000000;
  BitWriter long_data;
  // Increment, key, no history, key "k", data bit, then a 17-bit length of 100000 bytes that the
  // buffer does not hold; with flags 0 there is no compressed bit.
  long_data.bit(true).bit(true).bit(false).cstring("k").bit(true).bits(100000, 17);
  StringTable compressed = table_named("c");
  compressed.flags = 1;
  BitWriter bad_block;
  // Increment, no key, data, compressed (flags bit 0), length 3, then three bytes that do not
  // inflate as a Snappy block.
  bad_block.bit(true).bit(false).bit(true).bit(true).bits(3, 17).byte_run(hex("05 FF FF"));
  const Case cases[] = {
      {"count beyond the data", table_named("t"), hex("FF"), 1000000},
      {"user data past the end", table_named("t"), long_data.bytes, 1},
      {"fixed user data past the end", fixed, hex("FF FF"), 1},
      {"user data that does not inflate", compressed, bad_block.bytes, 1},
  };
  for (const auto& c : cases) {
    // Each case parses a copy of its table.
    StringTable t = c.table;
    auto changed = parse_string_table_update(t, baselines, c.data, c.count);
    EXPECT_FALSE(changed.ok()) << c.name;
  }
}

TEST(StringTableKeys, ClassIdFromKey) {
  // Accepted keys are decimal digits with an optional sign across the whole int32 range. Anything
  // else, including overflow, a lone sign, a leading space or trailing letters, gives -1.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"42", 42}, {"+7", 7}, {"-5", -5}, {"0", 0}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"2147483648", -1}, {"", -1}, {"+", -1}, {"-", -1}, {"4a", -1}, {" 4", -1}, {"99999999999999999999", -1},
  };
  for (const auto& [key, id] : cases) EXPECT_EQ(class_id_from_key(key), id) << key;
}

TEST(StringTableSnapshots, RefillShortenAndSetBaselines) {
  StringTableContainer tables;
  tables.tables.push_back(table_named("instancebaseline"));
  tables.tables.back().entries.resize(5);
  tables.by_name["instancebaseline"] = 0;
  BaselineBytes baselines;
  CDemoStringTables snapshot;
  auto& t = snapshot.tables.emplace_back();
  t.table_name = "instancebaseline";
  for (const char* key : {"+12", "7", "x1", ""}) {
    auto& item = t.items.emplace_back();
    item.str = key;
    // Each item's data is the first character of its key, so the empty key gets a NUL byte.
    item.data = Bytes{static_cast<std::uint8_t>(key[0])};
  }
  t.items.emplace_back().str = "8";  // no data: empty bytes
  ASSERT_TRUE(apply_string_tables(tables, baselines, snapshot).ok());
  const StringTable& table = tables.tables[0];
  // The table keeps its five entries, each at the index of its position.
  ASSERT_EQ(table.entries.size(), 5u);
  EXPECT_EQ(table.entries[2].key, "x1");
  EXPECT_EQ(table.entries[2].index, 2);
  EXPECT_EQ(*baselines.at(12), Bytes{'+'});
  EXPECT_EQ(*baselines.at(7), Bytes{'7'});
  EXPECT_EQ(*baselines.at(-1), Bytes{0});  // the empty key is the last of the non-numbers
  EXPECT_EQ(*baselines.at(8), Bytes{});
  ASSERT_TRUE(table.entries[4].user_data);

  CDemoStringTables shorter;
  auto& s = shorter.tables.emplace_back();
  s.table_name = "instancebaseline";
  s.items.emplace_back().str = "1";
  // A snapshot with fewer items shortens the table to that many entries.
  ASSERT_TRUE(apply_string_tables(tables, baselines, shorter).ok());
  EXPECT_EQ(tables.tables[0].entries.size(), 1u);
}

TEST(StringTableSnapshots, UnknownTableStopsTheSnapshot) {
  StringTableContainer tables;
  tables.tables.push_back(table_named("userinfo"));
  tables.by_name["userinfo"] = 0;
  BaselineBytes baselines;
  CDemoStringTables snapshot;
  auto& a = snapshot.tables.emplace_back();
  a.table_name = "userinfo";
  a.items.emplace_back().str = "p";
  snapshot.tables.emplace_back().table_name = "missing";
  // The second table name is unknown, so the call fails with an error naming it.
  auto status = apply_string_tables(tables, baselines, snapshot);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "String table not found for the given name missing");
  EXPECT_EQ(tables.tables[0].entries.size(), 1u);  // the table before it stays applied
  // Lookup by name is exact: UserInfo does not find userinfo.
  EXPECT_EQ(string_table_by_name(tables, "UserInfo").error().message(),
            "String table not found for the given name UserInfo");
}

}  // namespace
}  // namespace tickreel
