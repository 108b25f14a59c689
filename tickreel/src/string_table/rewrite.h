// The bit-packed entry lists of string-table create and update messages, as the demo writer reads them into
// editable entries and writes them back, and the per-table state that the format needs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tickreel/bytes.h"
#include "tickreel/error.h"
#include "tickreel/proto/net_messages.h"
#include "tickreel/string_table.h"
#include "tickreel/writer/rewriter.h"

namespace tickreel {

struct StringTableRewriteState {
  std::array<std::string, 32> key_history;  // ring indexed by the key counter modulo 32
  std::int32_t fixed_size_bits = 0;          // the create message's user_data_size
  std::int32_t flags = 0;                    // bit 0: user data may be Snappy-compressed
  bool user_data_fixed_size = false;
  bool using_varint_bitcounts = false;
};

// A new table's state: its settings, an empty key history.
StringTableRewriteState string_table_state_from_create(const CSvcMsgCreateStringTable& message);
// The state of a table the parser already holds: its settings and its key history.
StringTableRewriteState string_table_state_from_table(const StringTable& table);

// Reads `count` entries (none when below 1) with the table's state, advancing its key history. User data
// that does not inflate stays in its stored form. Entries or user data running past the end of the data are
// malformed input.
Result<std::vector<rewrite::StringTableEntry>> rewrite_string_table_update(StringTableRewriteState& state,
                                                                           ByteView data, std::int32_t count);

// Writes every entry in full (keys without history references), padded to a whole byte.
Result<Bytes> write_string_table_entries(const std::vector<rewrite::StringTableEntry>& entries,
                                         const StringTableRewriteState& state);

// The entries of a create message (its data inflated when it is compressed), read with `state`.
Result<std::vector<rewrite::StringTableEntry>> read_create_entries(const CSvcMsgCreateStringTable& message,
                                                                   StringTableRewriteState& state);

// Makes `entries` the entry data of a create message, written with the table's settings in `state`. The
// data stays Snappy-compressed when the message's was (a table that grows keeps its compression);
// `uncompressed_size` becomes the written length. The entry count is left to the caller.
Status put_create_entries(CSvcMsgCreateStringTable& message, const std::vector<rewrite::StringTableEntry>& entries,
                          const StringTableRewriteState& state);

}  // namespace tickreel
