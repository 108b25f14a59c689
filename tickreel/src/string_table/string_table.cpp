/*
 * Resolves string tables by name and decodes string-table updates and snapshots into the parser's
 * tables, storing instance baselines as it goes. parse_string_table_update walks a bit-packed
 * entry list. Each entry has an index step, an optional key built from a prefix of one of the last
 * 32 keys plus a new suffix, and optional user data of fixed or counted size, possibly
 * Snappy-compressed. apply_string_tables replaces a named table's entries with a snapshot's items.
 * Both paths store the user data of "instancebaseline" entries under the class id parsed from the
 * entry key, so later entity creation finds them.
 */
#include "tickreel/string_table.h"

#include <limits>

#include "tickreel/stream/seekable_reader.h"
#include "tickreel/text.h"

namespace tickreel {

// The index from by_name is checked against the vector's size, so a name whose index is past the
// end reports not-found instead of returning a dangling pointer.
Result<const StringTable*> string_table_by_name(const StringTableContainer& tables, std::string_view name) {
  const auto it = tables.by_name.find(std::string(name));
  if (it == tables.by_name.end() || it->second >= tables.tables.size()) {
    return TickreelError::string_table_not_found_by_name(std::string(name));
  }
  return &tables.tables[it->second];
}

Result<StringTable*> string_table_by_name(StringTableContainer& tables, std::string_view name) {
  const auto it = tables.by_name.find(std::string(name));
  if (it == tables.by_name.end() || it->second >= tables.tables.size()) {
    return TickreelError::string_table_not_found_by_name(std::string(name));
  }
  return &tables.tables[it->second];
}

// Parses an optionally signed decimal and yields -1 for no digits, any non-digit, or a value
// outside int32. For example, "-2147483648" accumulates 2147483648, is negated and fits, while
// "2147483648" passes the loop but fails the range check below. A key of "-1" also yields -1.
std::int32_t class_id_from_key(std::string_view key) {
  std::size_t i = 0;
  bool negative = false;
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) {
    negative = key[i] == '-';
    ++i;
  }
  if (i == key.size()) return -1;
  std::int64_t value = 0;
  for (; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return -1;
    value = value * 10 + (key[i] - '0');
    // The max+1 bound lets the magnitude of INT32_MIN through while stopping a long digit string
    // before the int64 accumulator can overflow.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return -1;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) return -1;
  return static_cast<std::int32_t>(value);
}

// Reads whole bytes first, then the leftover bits into the low bits of one final byte. For
// example, n = 20 reads two full bytes and a third byte holding 4 bits.
Bytes read_user_data_bits(SliceReader& reader, std::uint32_t n) {
  const std::size_t whole = n / 8;
  const unsigned rest = n % 8;
  Bytes out(whole + (rest ? 1 : 0));
  for (std::size_t i = 0; i < whole; ++i) out[i] = static_cast<std::uint8_t>(reader.read_bits(8));
  if (rest) out[whole] = static_cast<std::uint8_t>(reader.read_bits(rest));
  return out;
}

void store_baseline(BaselineBytes& baselines, std::int32_t class_id, std::shared_ptr<const Bytes> bytes) {
  baselines.insert_or_assign(class_id, std::move(bytes));
}

Result<std::vector<std::int32_t>> parse_string_table_update(StringTable& table, BaselineBytes& baselines,
                                                            ByteView data, std::int32_t count) {
  std::vector<std::int32_t> changed;
  // decalprecache is never decoded; the call returns an empty change list without reading any
  // data.
  if (table.name == "decalprecache" || count <= 0) return changed;
  const bool is_baseline_table = table.name == "instancebaseline";
  SliceReader reader(data);
  std::uint32_t index = 0xFFFFFFFFu;  // signed -1, wrapping arithmetic
  std::uint32_t k = 0;                // keys decoded in this call
  for (std::int32_t n = 0; n < count; ++n) {
    // A set bit steps the index by one; otherwise a varint plus 2 is added. Starting from -1, a
    // set bit gives 0; a varint of 3 after index 0 gives 0 + 3 + 2 = 5.
    if (reader.read_bit()) {
      index += 1;
    } else {
      index += reader.read_varint32() + 2;
    }
    bool has_key = false;
    std::string key;
    if (reader.read_bit()) {
      has_key = true;
      std::string prefix;
      bool with_prefix = false;
      if (reader.read_bit()) {
        const auto position = static_cast<std::uint32_t>(reader.read_bits(5));
        const auto length = static_cast<std::size_t>(reader.read_bits(5));
        // Once more than 32 keys have been decoded in this call, the 5-bit position is taken
        // relative to k. For example, k = 40 and position 5 select slot (5 + 40) % 32 = 13.
        const std::uint32_t shift = k > 32 ? k : 0;
        const std::uint32_t slot = (position + shift) % 32;
        const std::string& source = table.key_history[slot];
        // A slot equal to k holds a key of an earlier message (or nothing); it is used like any other.
        if (slot <= k && source.size() >= length) {
          prefix = source.substr(0, length);
          with_prefix = true;
        }
      }
      std::string suffix = reader.read_string();
      // A history reference that fails the slot or length test leaves the suffix alone as the key.
      // Lossy repair below runs only on joined keys.
      if (with_prefix) {
        key = prefix + suffix;
        if (!is_valid_utf8(key)) key = utf8_lossy(key);
      } else {
        key = std::move(suffix);
      }
      // Only entries that carry a key enter the ring, at k % 32, so the history skips entries
      // without keys.
      table.key_history[k % 32] = key;
      ++k;
    }
    std::shared_ptr<const Bytes> user_data;
    if (reader.read_bit()) {
      if (table.user_data_fixed_size) {
        // The fixed size is in bits and is checked against the bits left, not the bytes.
        if (table.user_data_size > reader.bits_left()) {
          return TickreelError::malformed("string table " + table.name + ": user data runs past the end");
        }
        user_data = std::make_shared<const Bytes>(read_user_data_bits(reader, table.user_data_size));
      } else {
        // The compression bit is present in the stream only when flag bit 0 is set; otherwise it
        // is not read at all.
        const bool compressed = (table.flags & 1) != 0 && reader.read_bit();
        const std::uint32_t bytes = table.using_varint_bitcounts ? reader.read_ubitvar()
                                                                 : static_cast<std::uint32_t>(reader.read_bits(17));
        if (bytes > reader.bytes_left()) {
          return TickreelError::malformed("string table " + table.name + ": user data runs past the end");
        }
        Bytes raw = read_user_data_bits(reader, bytes * 8);
        if (compressed) {
          auto inflated = snappy_inflate(raw);
          if (!inflated) return inflated.take_error();
          raw = std::move(inflated.value());
        }
        user_data = std::make_shared<const Bytes>(std::move(raw));
      }
    }
    // Reads past the end are detected once per entry, after all of its fields have been read,
    // through the reader's overrun flag.
    if (reader.overrun()) {
      return TickreelError::malformed("string table " + table.name + ": entries run past the end of the data");
    }
    const auto signed_index = static_cast<std::int32_t>(index);
    // A baseline takes its key from this entry or, for an existing index, from the stored entry. A
    // new keyless entry stores no baseline.
    if (is_baseline_table && user_data) {
      const std::string* key_source = has_key ? &key : nullptr;
      if (!has_key && signed_index >= 0 && static_cast<std::size_t>(signed_index) < table.entries.size()) {
        key_source = &table.entries[static_cast<std::size_t>(signed_index)].key;
      }
      if (key_source) store_baseline(baselines, class_id_from_key(*key_source), user_data);
    }
    // An in-range index is updated in place, and its user data is replaced even when this entry
    // carried none, which leaves it null. Any other index is appended with that index, which need
    // not match its position in the vector.
    if (signed_index >= 0 && static_cast<std::size_t>(signed_index) < table.entries.size()) {
      StringTableEntry& entry = table.entries[static_cast<std::size_t>(signed_index)];
      if (has_key) entry.key = std::move(key);
      entry.user_data = std::move(user_data);
    } else {
      table.entries.push_back({has_key ? std::move(key) : std::string{}, std::move(user_data), signed_index});
    }
    // Every decoded index is reported in order, duplicates included.
    changed.push_back(signed_index);
  }
  return changed;
}

// Tables are applied in snapshot order, and an unknown name fails after earlier tables have
// already been replaced.
Status apply_string_tables(StringTableContainer& tables, BaselineBytes& baselines, const CDemoStringTables& snapshot) {
  for (const auto& t : snapshot.tables) {
    const std::string name = t.table_name.value_or(std::string{});
    auto found = string_table_by_name(tables, name);
    if (!found) return found.take_error();
    StringTable& table = *found.value();
    // Resizing drops entries beyond the snapshot's item count. Each entry's index is then reset to
    // its position, and a missing string or data becomes empty.
    table.entries.resize(t.items.size());
    const bool is_baseline_table = name == "instancebaseline";
    for (std::size_t i = 0; i < t.items.size(); ++i) {
      const auto& item = t.items[i];
      StringTableEntry& entry = table.entries[i];
      entry.index = static_cast<std::int32_t>(i);
      entry.key = item.str.value_or(std::string{});
      entry.user_data = std::make_shared<const Bytes>(item.data.value_or(Bytes{}));
      if (is_baseline_table) store_baseline(baselines, class_id_from_key(entry.key), entry.user_data);
    }
  }
  return {};
}

}  // namespace tickreel
