// The parts of the rewrite pass: packets, string tables, instance baselines and entities, and the walk
// over the rewriters that they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tickreel/writer/demo_writer.h"

namespace tickreel {

// Calls visit(rewriter) with exclusive access for each rewriter whose current interests hold `bit`, in
// registration order, until visit answers false.
template <class Visit>
void visit_rewriters(DemoWriter& writer, RewriterInterests bit, Visit&& visit) {
  for (const auto& cell : writer.rewriters) {
    RewriterInterests now = 0;
    {
      auto shared = cell->read();
      now = shared->interests();
    }
    if ((now & bit) == 0) continue;
    auto exclusive = cell->write();
    if (!visit(*exclusive)) return;
  }
}

// Packets (commands 7, 8 and the packet part of 13): the new payload, or nullopt when nothing changed.
Result<std::optional<Bytes>> rewrite_packet(DemoWriter& writer, std::uint32_t tick, ByteView payload,
                                            bool track_state);

// Appends a created table to the parser's string tables.
Status add_created_string_table(DemoWriter& writer, const CSvcMsgCreateStringTable& message);

// The entry lists of create and update messages; true when the message changed.
struct EntryRewriteContext {
  bool is_baseline = false;
  std::uint32_t tick = 0;
  std::string_view table_name;
  const StringTable* parser_table = nullptr;  // updates of the baseline table: fallback keys by index
};
Result<bool> rewrite_create_entries(DemoWriter& writer, CSvcMsgCreateStringTable& message,
                                    StringTableRewriteState& state, const EntryRewriteContext& context);
Result<bool> rewrite_update_entries(DemoWriter& writer, CSvcMsgUpdateStringTable& message,
                                    StringTableRewriteState& state, const EntryRewriteContext& context);
// Every item of a snapshot through rewrite_string_table_entry; true when one changed.
Result<bool> rewrite_snapshot_entries(DemoWriter& writer, std::uint32_t tick, CDemoStringTables& snapshot);

// Instance baselines: new bytes, or nullopt when the baseline stays as it was.
Result<std::optional<Bytes>> rewrite_baseline(DemoWriter& writer, std::int32_t class_id, ByteView bytes);
// The "instancebaseline" tables of a snapshot, in place; true when one changed.
Result<bool> rewrite_snapshot_baselines(DemoWriter& writer, CDemoStringTables& snapshot);
// One entry of the baseline table; `fallback_key` serves an entry without a key.
Status rewrite_entry_baseline(DemoWriter& writer, rewrite::StringTableEntry& entry,
                              const std::string* fallback_key);

// PacketEntities (svc message 55): the message's new bytes, or nullopt when no edit resulted.
Result<std::optional<Bytes>> rewrite_packet_entities(DemoWriter& writer, ByteView message);

}  // namespace tickreel
