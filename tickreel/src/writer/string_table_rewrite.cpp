// String-table entries through the rewriters: the entry lists of create and update messages, and the
// items of snapshots.
#include "string_table/rewrite.h"
#include "writer/passes.h"

namespace tickreel {
namespace {

namespace ri = rewrite_interest;

// The decal table's entries do not follow the table's declared user-data size; the parser does not read
// them either, and neither are they offered here.
bool entries_unreadable(std::string_view table_name) { return table_name == "decalprecache"; }

// Baseline first (for the baseline table), then every rewriter with entry interest; true when changed.
Status rewrite_entry(DemoWriter& w, const EntryRewriteContext& context, rewrite::StringTableEntry& entry,
                     const std::string* fallback_key) {
  // On the baseline table the instance-baseline pass edits the entry before any rewriter sees it,
  // and a failure there returns before any rewriter runs.
  if (context.is_baseline) {
    if (auto st = rewrite_entry_baseline(w, entry, fallback_key); !st) return st;
  }
  // The visitor can only answer true or false, so the first rewriter's error is kept here.
  // Answering false stops the walk, and later rewriters are not offered the entry.
  std::optional<TickreelError> error;
  const ParserContext& ctx = w.parser->context;
  visit_rewriters(w, ri::kStringTableEntries, [&](Rewriter& r) {
    if (auto st = r.rewrite_string_table_entry(ctx, context.tick, context.table_name, entry); !st) {
      error = st.take_error();
      return false;
    }
    return true;
  });
  if (error) return std::move(*error);
  return Status::success();
}

}  // namespace

// Entries are decoded from the message and re-encoded into it only when at least one rewriter
// marked an entry changed. An untouched message keeps its original bytes, and no fallback key is
// offered for created entries.
Result<bool> rewrite_create_entries(DemoWriter& w, CSvcMsgCreateStringTable& message, StringTableRewriteState& state,
                                    const EntryRewriteContext& context) {
  // An unreadable table answers "unchanged" rather than failing, so its message passes through as
  // is.
  if (entries_unreadable(context.table_name)) return false;
  auto entries = read_create_entries(message, state);
  if (!entries) return entries.take_error();
  bool changed = false;
  for (auto& entry : entries.value()) {
    if (auto st = rewrite_entry(w, context, entry, nullptr); !st) return st.take_error();
    changed |= entry.changed;
  }
  if (!changed) return false;
  if (auto st = put_create_entries(message, entries.value(), state); !st) return st.take_error();
  return true;
}

Result<bool> rewrite_update_entries(DemoWriter& w, CSvcMsgUpdateStringTable& message, StringTableRewriteState& state,
                                    const EntryRewriteContext& context) {
  if (entries_unreadable(context.table_name)) return false;
  // A message without string data is read as an empty view, and a missing entry count is read as
  // 0.
  ByteView data;
  if (message.string_data) data = *message.string_data;
  auto entries = rewrite_string_table_update(state, data, message.num_changed_entries.value_or(0));
  if (!entries) return entries.take_error();
  bool changed = false;
  for (auto& entry : entries.value()) {
    const std::string* fallback = nullptr;
    // The fallback key comes from the parser's own copy of the table at the same index, and only
    // for the baseline table. For example, entry index 5 against a parser table of 3 entries gets
    // no fallback, and neither does a negative index.
    if (context.is_baseline && context.parser_table && entry.index >= 0 &&
        static_cast<std::size_t>(entry.index) < context.parser_table->entries.size()) {
      fallback = &context.parser_table->entries[static_cast<std::size_t>(entry.index)].key;
    }
    if (auto st = rewrite_entry(w, context, entry, fallback); !st) return st.take_error();
    changed |= entry.changed;
  }
  if (!changed) return false;
  auto written = write_string_table_entries(entries.value(), state);
  if (!written) return written.take_error();
  // The string data is replaced only on change, so an update nobody touched is written back bit
  // for bit.
  message.string_data = std::move(written.value());
  return true;
}

Result<bool> rewrite_snapshot_entries(DemoWriter& w, std::uint32_t tick, CDemoStringTables& snapshot) {
  // This is a quick exit when no registered rewriter declared interest in string-table entries,
  // which avoids building an entry for every item.
  if ((w.mask & ri::kStringTableEntries) == 0) return false;
  bool changed = false;
  for (auto& table : snapshot.tables) {
    // The name is copied into a local string so that the string_view inside the context stays
    // valid for the whole loop over this table.
    const std::string name = table.table_name.value_or(std::string());
    const EntryRewriteContext context{false, tick, name, nullptr};
    // Both the server-side and the client-side item lists are offered. The index restarts at 0 in
    // each list, so it is the position within its own list.
    for (auto* items : {&table.items, &table.items_clientside}) {
      for (std::size_t i = 0; i < items->size(); ++i) {
        auto& item = (*items)[i];
        rewrite::StringTableEntry entry;
        entry.key = item.str;
        entry.user_data = item.data;
        entry.index = static_cast<std::int32_t>(i);
        if (auto st = rewrite_entry(w, context, entry, nullptr); !st) return st.take_error();
        // Items are written back only when the entry was changed. The key and data are moved out
        // because the entry is discarded afterwards.
        if (entry.changed) {
          item.str = std::move(entry.key);
          item.data = std::move(entry.user_data);
          changed = true;
        }
      }
    }
  }
  return changed;
}

}  // namespace tickreel
