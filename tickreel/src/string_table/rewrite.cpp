/*
 * Decodes the entry list of a string table create or update into separate entries, and encodes
 * such a list again so entries can be changed and written back. A StringTableRewriteState, built
 * from a create message or an existing table, carries the user data layout and the ring of the
 * last 32 keys that key prefixes refer to. Decoding updates that ring, so updates must be decoded
 * in the order they arrive. read_create_entries and put_create_entries wrap the two directions for
 * a create message, including its whole-block compression.
 */
#include "string_table/rewrite.h"

#include "stream/bit_writer.h"
#include "tickreel/stream/seekable_reader.h"
#include "tickreel/text.h"

namespace tickreel {

StringTableRewriteState string_table_state_from_create(const CSvcMsgCreateStringTable& message) {
  StringTableRewriteState state;
  // Fields missing from the message read as zero or false.
  state.fixed_size_bits = message.user_data_size.value_or(0);
  state.flags = message.flags.value_or(0);
  state.user_data_fixed_size = message.user_data_fixed_size.value_or(false);
  state.using_varint_bitcounts = message.using_varint_bitcounts.value_or(false);
  return state;
}

StringTableRewriteState string_table_state_from_table(const StringTable& table) {
  StringTableRewriteState state;
  state.key_history = table.key_history;
  state.fixed_size_bits = static_cast<std::int32_t>(table.user_data_size);
  state.flags = static_cast<std::int32_t>(table.flags);
  state.user_data_fixed_size = table.user_data_fixed_size;
  state.using_varint_bitcounts = table.using_varint_bitcounts;
  return state;
}

Result<std::vector<rewrite::StringTableEntry>> rewrite_string_table_update(StringTableRewriteState& state,
                                                                           ByteView data, std::int32_t count) {
  std::vector<rewrite::StringTableEntry> entries;
  if (count <= 0) return entries;
  SliceReader reader(data);
  // Starting at -1 lets the first entry's increment bit give index 0, using unsigned wraparound.
  std::uint32_t index = 0xFFFFFFFFu;  // -1, wrapping arithmetic
  std::uint32_t keys_read = 0;
  for (std::int32_t n = 0; n < count; ++n) {
    rewrite::StringTableEntry entry;
    // A set bit means the next index; otherwise a varint gives the gap less two, so after index 4
    // a varint of 3 gives index 9.
    index += reader.read_bit() ? 1 : reader.read_varint32() + 2;
    entry.index = static_cast<std::int32_t>(index);
    if (reader.read_bit()) {
      std::string prefix;
      bool with_prefix = false;
      if (reader.read_bit()) {
        const auto position = static_cast<std::uint32_t>(reader.read_bits(5));
        const auto length = static_cast<std::size_t>(reader.read_bits(5));
        // Once more than 32 keys have been read, position counts from the oldest key in the ring:
        // with 40 keys read, position 10 names slot 18.
        const std::uint32_t slot = keys_read > 32 ? (position + keys_read) % 32 : position;
        const std::string& source = state.key_history[slot];
        // A reference to a slot not yet written, or a prefix longer than the stored key, is
        // ignored, and the key is read without a prefix.
        if (slot <= keys_read && source.size() >= length) {
          prefix = source.substr(0, length);
          with_prefix = true;
        }
      }
      std::string key = reader.read_string();
      if (with_prefix) {
        key = prefix + key;
        // Joining bytes can split a UTF-8 sequence, so the joined key is checked and repaired.
        if (!is_valid_utf8(key)) key = utf8_lossy(key);
      }
      state.key_history[keys_read % 32] = key;
      ++keys_read;
      entry.key = std::move(key);
    }
    if (reader.read_bit()) {
      if (state.user_data_fixed_size) {
        // A negative fixed size counts as zero bits.
        const auto bits = static_cast<std::uint32_t>(state.fixed_size_bits < 0 ? 0 : state.fixed_size_bits);
        if (bits > reader.bits_left()) return TickreelError::malformed("string table entry user data runs past the end");
        entry.user_data = read_user_data_bits(reader, bits);
      } else {
        const bool compressed = (state.flags & 1) != 0 && reader.read_bit();
        // The length is in bytes, read either as a ubitvar or as a 17-bit field, and the data is
        // then read as length * 8 bits.
        const std::uint32_t length = state.using_varint_bitcounts ? reader.read_ubitvar()
                                                                  : static_cast<std::uint32_t>(reader.read_bits(17));
        if (length > reader.bytes_left()) {
          return TickreelError::malformed("string table entry user data runs past the end");
        }
        Bytes raw = read_user_data_bits(reader, length * 8);
        if (compressed) {
          auto inflated = snappy_inflate(raw);
          if (inflated) raw = std::move(inflated.value());  // else the stored bytes stay the data
        }
        entry.user_data = std::move(raw);
        // Recording the original compression lets the writer compress the data again even when
        // that saves no space.
        entry.user_data_was_compressed = compressed;
      }
    }
    // Checked after each entry, so no entry built from bits past the end of the data is kept.
    if (reader.overrun()) return TickreelError::malformed("string table entries run past the end of the data");
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<Bytes> write_string_table_entries(const std::vector<rewrite::StringTableEntry>& entries,
                                         const StringTableRewriteState& state) {
  Bytes out;
  BitStreamWriter w(out);
  std::int32_t previous = -1;
  for (const auto& entry : entries) {
    // This is the reverse of the reader's index step: consecutive indices take one bit, and others
    // take the gap less two.
    if (entry.index == static_cast<std::int32_t>(static_cast<std::uint32_t>(previous) + 1)) {
      w.write_bit(true);
    } else {
      w.write_bit(false);
      w.write_varint(static_cast<std::uint32_t>(entry.index) - static_cast<std::uint32_t>(previous) - 2);
    }
    if (entry.key) {
      w.write_bit(true);
      w.write_bit(false);  // no history reference
      // Keys are written whole with a zero terminator, so a reader of the output needs no earlier
      // keys to rebuild them.
      w.write_bytes(as_bytes(*entry.key));
      w.write_bits(0, 8);
    } else {
      w.write_bit(false);
    }
    if (entry.user_data) {
      w.write_bit(true);
      const Bytes& data = *entry.user_data;
      if (state.user_data_fixed_size) {
        const auto bits = static_cast<std::uint32_t>(state.fixed_size_bits < 0 ? 0 : state.fixed_size_bits);
        // Fixed-size data must be exactly the whole bytes that hold the bits; for example, 10 bits
        // need 2 bytes.
        const std::size_t expected = (std::size_t{bits} + 7) / 8;
        if (data.size() != expected) {
          return TickreelError::io("fixed-size string table entry expected " + std::to_string(expected) +
                                   " bytes, got " + std::to_string(data.size()));
        }
        if (auto st = w.append_bits_from_bytes(data, bits); !st) return st.take_error();
      } else {
        ByteView stored = data;
        Bytes compressed;
        if (state.flags & 1) {
          compressed = snappy_deflate(data);
          // The compressed form is used when it is smaller, or when the entry was compressed when
          // it was read.
          const bool use = compressed.size() < data.size() || entry.user_data_was_compressed;
          w.write_bit(use);
          if (use) stored = compressed;
        }
        // The 17-bit length field holds at most 131071 bytes, so larger data fails here instead of
        // being cut short.
        if (!state.using_varint_bitcounts && stored.size() >= (std::size_t{1} << 17)) {
          return TickreelError::io("string table user data of " + std::to_string(stored.size()) +
                                   " bytes does not fit its 17-bit length");
        }
        if (state.using_varint_bitcounts) {
          w.write_ubitvar(static_cast<std::uint32_t>(stored.size()));
        } else {
          w.write_bits(stored.size(), 17);
        }
        w.write_bytes(stored);
      }
    } else {
      w.write_bit(false);
    }
    previous = entry.index;
  }
  // Pads the final byte so the output is made of whole bytes.
  w.align();
  return out;
}

Result<std::vector<rewrite::StringTableEntry>> read_create_entries(const CSvcMsgCreateStringTable& message,
                                                                   StringTableRewriteState& state) {
  ByteView data;
  if (message.string_data) data = *message.string_data;
  Bytes inflated;
  // The whole entry block may be Snappy-compressed; unlike per-entry user data, a block that fails
  // to inflate is an error.
  if (message.data_compressed.value_or(false)) {
    auto bytes = snappy_inflate(data);
    if (!bytes) return bytes.take_error();
    inflated = std::move(bytes.value());
    data = inflated;
  }
  return rewrite_string_table_update(state, data, message.num_entries.value_or(0));
}

Status put_create_entries(CSvcMsgCreateStringTable& message, const std::vector<rewrite::StringTableEntry>& entries,
                          const StringTableRewriteState& state) {
  auto written = write_string_table_entries(entries, state);
  if (!written) return written.take_error();
  // uncompressed_size records the length before any block compression below.
  message.uncompressed_size = static_cast<std::int32_t>(written.value().size());
  if (message.data_compressed.value_or(false)) {
    message.string_data = snappy_deflate(written.value());
  } else {
    message.string_data = std::move(written.value());
  }
  return Status::success();
}

}  // namespace tickreel
