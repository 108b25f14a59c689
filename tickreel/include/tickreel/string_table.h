#pragma once
// String tables: named lists of entries (a key and optional user data) created and updated by packet
// messages and refilled by snapshots.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tickreel/bytes.h"
#include "tickreel/error.h"
#include "tickreel/proto/demo_messages.h"
#include "tickreel/stream/slice_reader.h"

namespace tickreel {

struct StringTableEntry {
  std::string key;
  std::shared_ptr<const Bytes> user_data;  // null: none
  std::int32_t index = 0;
};

struct StringTable {
  std::string name;
  std::vector<StringTableEntry> entries;
  std::array<std::string, 32> key_history;  // kept between messages
  std::int32_t index = 0;
  std::uint32_t user_data_size = 0;  // in bits for a table of fixed-size user data
  std::uint32_t flags = 0;
  bool user_data_fixed_size = false;
  bool using_varint_bitcounts = false;
};

struct StringTableContainer {
  std::vector<StringTable> tables;  // creation order
  std::unordered_map<std::string, std::size_t> by_name;
};

// Raw instance baselines by class id (shared with the "instancebaseline" entries).
using BaselineBytes = std::unordered_map<std::int32_t, std::shared_ptr<const Bytes>>;

Result<const StringTable*> string_table_by_name(const StringTableContainer& tables, std::string_view name);
Result<StringTable*> string_table_by_name(StringTableContainer& tables, std::string_view name);

// Decodes count entries into the table and returns their indices. Malformed data (entries or user data
// running past the end, user data that does not inflate) is an error; entries decoded before it stay.
Result<std::vector<std::int32_t>> parse_string_table_update(StringTable& table, BaselineBytes& baselines,
                                                            ByteView data, std::int32_t count);

// A decimal signed 32-bit number ("+" or "-" allowed), else -1.
std::int32_t class_id_from_key(std::string_view key);

// n bits as ceil(n / 8) bytes, the last one holding the remaining bits in its low bits.
Bytes read_user_data_bits(SliceReader& reader, std::uint32_t n);

void store_baseline(BaselineBytes& baselines, std::int32_t class_id, std::shared_ptr<const Bytes> bytes);

// Applies a snapshot to the tables that exist; an unknown table name ends it with the StringTable error.
Status apply_string_tables(StringTableContainer& tables, BaselineBytes& baselines, const CDemoStringTables& snapshot);

}  // namespace tickreel
