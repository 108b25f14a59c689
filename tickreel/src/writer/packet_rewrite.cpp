// Packet rewriting: the message walk, the message hooks, string-table and server-info messages, and the
// rebuilt payload in which every untouched message keeps its incoming bits.
#include <cmath>

#include "stream/copy.h"
#include "tickreel/stream/slice_reader.h"
#include "writer/passes.h"

namespace tickreel {
namespace {

namespace ri = rewrite_interest;

constexpr std::uint32_t kServerInfo = 40;
constexpr std::uint32_t kCreateStringTable = 44;
constexpr std::uint32_t kUpdateStringTable = 45;
constexpr std::uint32_t kPacketEntities = 55;

constexpr bool is_svc_id(std::uint32_t id) { return (id >= 40 && id <= 63) || (id >= 70 && id <= 79 && id != 73); }

// One entry of the output plan: incoming bits to copy, or a message to write from its id and bytes.
struct PlanEntry {
  // When copy is set, bits [start, end) of the payload are copied as they stand; otherwise a new
  // message is written from id and bytes.
  bool copy = true;
  std::uint64_t start = 0, end = 0;
  std::uint32_t id = 0;
  Bytes bytes;
};

// The message being walked: its bytes (in the scratch buffer until something changes them) and its flags.
struct Message {
  std::uint32_t id = 0;
  // Points at the scratch buffer or at own; replace moves the new bytes into own and repoints
  // bytes there.
  Bytes* bytes = nullptr;
  Bytes own;
  bool changed = false;
  bool dropped = false;

  void replace(Bytes b) {
    own = std::move(b);
    bytes = &own;
    changed = true;
  }
};

// The walk over rewrite_create_string_table or rewrite_update_string_table for a decoded message M.
template <class M, class Call, class Decode>
Status message_hooks(DemoWriter& w, RewriterInterests bit, M& decoded, Message& message, bool& entries_changed,
                     bool decode_back, Call&& call, Decode&& decode) {
  // Any rewriter's error ends the visit and is returned after it.
  std::optional<TickreelError> error;
  visit_rewriters(w, bit, [&](Rewriter& r) {
    auto outcome = call(r);
    if (!outcome) {
      error = outcome.take_error();
      return false;
    }
    switch (outcome.value().kind) {
      case RewriteOutcome::Kind::Unchanged: return true;
      case RewriteOutcome::Kind::Modified:
        message.replace(encode_message(decoded));
        // The hook's bytes already hold the message, so the later re-encode of changed entries
        // must not overwrite them.
        entries_changed = false;
        return true;
      case RewriteOutcome::Kind::Replaced:
        // Decoding the replacement back lets the tracked string table follow what the output
        // actually carries.
        if (decode_back) {
          auto back = decode(outcome.value().bytes);
          if (!back) {
            error = back.take_error();
            return false;
          }
          decoded = std::move(back.value());
        }
        message.replace(std::move(outcome.value().bytes));
        entries_changed = false;
        return true;
      case RewriteOutcome::Kind::Dropped:
        message.dropped = true;
        // A dropped message is shown to no further rewriter.
        return false;
    }
    return true;
  });
  if (error) return std::move(*error);
  return Status::success();
}

Status handle_create(DemoWriter& w, std::uint32_t tick, bool track_state, Message& message) {
  auto decoded = decode_svc_create_string_table(*message.bytes);
  if (!decoded) return decoded.take_error();
  CSvcMsgCreateStringTable& msg = decoded.value();
  ParserContext& ctx = w.parser->context;
  const std::string name = msg.name.value_or(std::string());
  // The instance baseline table is rewritten only when entity rewriting is wanted.
  const bool is_baseline = name == "instancebaseline" && (w.mask & ri::kEntities);
  bool entries_changed = false;
  if ((w.mask & ri::kStringTableEntries) || is_baseline) {
    StringTableRewriteState state = string_table_state_from_create(msg);
    auto changed = rewrite_create_entries(w, msg, state, {is_baseline, tick, name, nullptr});
    if (!changed) return changed.take_error();
    entries_changed = changed.value();
    // Kept under the id that the table gets in the tables list, whatever happened to earlier creates.
    const std::size_t id = ctx.string_tables.tables.size();
    if (w.string_table_states.size() <= id) w.string_table_states.resize(id + 1);
    w.string_table_states[id] = std::move(state);
  }
  // The table is added to the parser only when state is tracked and entries or entities are of
  // interest.
  const bool tracked = track_state && (w.mask & (ri::kStringTableEntries | ri::kEntities));
  auto st = message_hooks(
      w, ri::kCreateStringTable, msg, message, entries_changed, tracked,
      [&](Rewriter& r) { return r.rewrite_create_string_table(ctx, tick, msg); },
      [](ByteView b) { return decode_svc_create_string_table(b); });
  if (!st) return st;
  if (message.dropped) return Status::success();
  if (tracked) {
    // The table is added after the hooks, so it holds what a hook modified or replaced.
    if (auto added = add_created_string_table(w, msg); !added) return added;
  }
  // Changed entries are re-encoded only when no hook replaced or modified the message.
  if (entries_changed) message.replace(encode_svc_create_string_table(msg));
  return Status::success();
}

Status handle_update(DemoWriter& w, std::uint32_t tick, bool track_state, Message& message) {
  auto decoded = decode_svc_update_string_table(*message.bytes);
  if (!decoded) return decoded.take_error();
  CSvcMsgUpdateStringTable& msg = decoded.value();
  ParserContext& ctx = w.parser->context;
  // A message without a table id is taken as table 0.
  const std::int32_t id = msg.table_id.value_or(0);
  const bool known = id >= 0 && static_cast<std::size_t>(id) < ctx.string_tables.tables.size();
  bool entries_changed = false;
  if (known) {
    const StringTable& table = ctx.string_tables.tables[static_cast<std::size_t>(id)];
    const bool is_baseline = table.name == "instancebaseline" && (w.mask & ri::kEntities);
    if ((w.mask & ri::kStringTableEntries) || is_baseline) {
      const auto slot = static_cast<std::size_t>(id);
      if (w.string_table_states.size() <= slot) w.string_table_states.resize(slot + 1);
      // A table's rewrite state is built from the table itself on its first update.
      if (!w.string_table_states[slot]) w.string_table_states[slot] = string_table_state_from_table(table);
      // The state is taken out of its slot during the rewrite and put back before any error is
      // returned.
      std::optional<StringTableRewriteState> taken = std::exchange(w.string_table_states[slot], std::nullopt);
      if (!taken) return TickreelError::missing_rewrite_state(slot);
      auto changed = rewrite_update_entries(w, msg, *taken, {is_baseline, tick, table.name, &table});
      w.string_table_states[slot] = std::move(taken);
      if (!changed) return changed.take_error();
      entries_changed = changed.value();
    }
  }
  const bool tracked = track_state && (w.mask & (ri::kStringTableEntries | ri::kEntities));
  auto st = message_hooks(
      w, ri::kUpdateStringTable, msg, message, entries_changed, tracked,
      [&](Rewriter& r) { return r.rewrite_update_string_table(ctx, tick, msg); },
      [](ByteView b) { return decode_svc_update_string_table(b); });
  if (!st) return st;
  if (message.dropped) return Status::success();
  // An update of a table the parser does not know is never applied.
  if (tracked && known) {
    if (auto applied = apply_string_table_message(*w.parser, msg); !applied) return applied;
  }
  if (entries_changed) message.replace(encode_svc_update_string_table(msg));
  return Status::success();
}

Status handle_server_info(DemoWriter& w, ByteView bytes) {
  auto info = decode_svc_server_info(bytes);
  if (!info) return info.take_error();
  std::uint32_t bits = 0;
  if (info.value().max_classes && *info.value().max_classes > 0) {
    // Bits are floor(log2(max_classes)) + 1: 8 classes give 4 bits, 1000 give 10; a missing or
    // zero count leaves 0.
    const double value = std::floor(std::log2(static_cast<double>(*info.value().max_classes))) + 1;
    bits = value >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
  }
  w.parser->context.entity.class_id_bits = bits;
  return Status::success();
}

// Whether the walk needs a message's bytes at all; the others are passed over as bit ranges.
bool needs_bytes(RewriterInterests mask, std::uint32_t id, bool track_state) {
  // Message and list hooks see every message, so every message is read.
  if (mask & (ri::kMessages | ri::kMessageLists)) return true;
  if (!is_svc_id(id)) return false;
  switch (id) {
    case kCreateStringTable: return mask & (ri::kStringTableEntries | ri::kCreateStringTable | ri::kEntities);
    case kUpdateStringTable: return mask & (ri::kStringTableEntries | ri::kUpdateStringTable | ri::kEntities);
    case kPacketEntities: return mask & ri::kEntities;
    case kServerInfo: return track_state && (mask & ri::kEntities);
    default: return false;
  }
}

void add_copy(std::vector<PlanEntry>& plan, std::uint64_t start, std::uint64_t end) {
  // Adjacent ranges merge: [0, 40) followed by [40, 96) becomes [0, 96).
  if (!plan.empty() && plan.back().copy && plan.back().end == start) {
    plan.back().end = end;
    return;
  }
  plan.push_back({true, start, end, 0, {}});
}

void write_message(BitStreamWriter& out, std::uint32_t id, ByteView bytes) {
  // Same header layout that rewrite_packet reads: the id as ubitvar, the size as varint, then the
  // bytes.
  out.write_ubitvar(id);
  out.write_varint(static_cast<std::uint32_t>(bytes.size()));
  out.write_bytes(bytes);
}

}  // namespace

Status add_created_string_table(DemoWriter& writer, const CSvcMsgCreateStringTable& message) {
  return create_string_table(*writer.parser, message);
}

// Answers an empty optional when nothing changed, so the caller keeps the payload as it came.
Result<std::optional<Bytes>> rewrite_packet(DemoWriter& w, std::uint32_t tick, ByteView payload, bool track_state) {
  const RewriterInterests mask = w.mask;
  const bool lists = (mask & ri::kMessageLists) != 0;
  const ParserContext& ctx = w.parser->context;
  SliceReader r(payload);
  bool packet_changed = false;
  std::vector<PlanEntry> plan;
  std::vector<PacketMessage> list;

  // A tail shorter than 8 bits is not read as a message, and a rebuilt payload leaves it out
  // before padding.
  while (r.bits_left() >= 8) {
    const std::uint64_t start = r.position_bits();
    Message message;
    message.id = r.read_ubitvar();
    const std::uint32_t size = r.read_varint32();
    if (r.overrun()) return TickreelError::malformed("packet message header runs past the end of the packet");
    if (r.bytes_left() < size) {
      return TickreelError::malformed("packet message " + std::to_string(message.id) + " of " + std::to_string(size) +
                                      " bytes runs past the end of the packet");
    }
    if (!needs_bytes(mask, message.id, track_state)) {
      // Unneeded messages are skipped as bit ranges without copying their bytes.
      r.consume_bits(std::size_t{size} * 8);
      add_copy(plan, start, r.position_bits());
      continue;
    }
    // Listed messages are moved into the list, so each needs its own buffer; otherwise the scratch
    // buffer is reused, and a changed message's bytes already live in own.
    message.bytes = lists ? &message.own : &w.message_scratch;
    if (!r.read_message_bytes_into(size, *message.bytes)) {
      return TickreelError::malformed("packet message runs past the end of the packet");
    }
    const std::uint64_t end = r.position_bits();

    if (mask & ri::kMessages) {
      std::optional<TickreelError> error;
      visit_rewriters(w, ri::kMessages, [&](Rewriter& rw) {
        auto outcome = rw.rewrite_message(ctx, tick, message.id, *message.bytes);
        if (!outcome) {
          error = outcome.take_error();
          return false;
        }
        // Only Replaced and Dropped answers act here; any other kind leaves the bytes as they are.
        if (outcome.value().kind == RewriteOutcome::Kind::Replaced) message.replace(std::move(outcome.value().bytes));
        if (outcome.value().kind == RewriteOutcome::Kind::Dropped) {
          message.dropped = true;
          return false;
        }
        return true;
      });
      if (error) return std::move(*error);
    }

    // The typed handlers read the bytes as the message hooks left them.
    if (!message.dropped && is_svc_id(message.id) &&
        (mask & (ri::kStringTableEntries | ri::kCreateStringTable | ri::kUpdateStringTable | ri::kEntities))) {
      Status st;
      if (message.id == kCreateStringTable) {
        st = handle_create(w, tick, track_state, message);
      } else if (message.id == kUpdateStringTable) {
        st = handle_update(w, tick, track_state, message);
      } else if (message.id == kPacketEntities && (mask & ri::kEntities)) {
        auto rewritten = rewrite_packet_entities(w, *message.bytes);
        if (!rewritten) return rewritten.take_error();
        if (rewritten.value()) message.replace(std::move(*rewritten.value()));
      }
      // Only the string-table handlers set st; entity rewriting returns its errors directly.
      if (!st) return st.take_error();
    }
    if (message.dropped) {
      // A dropped message gets no plan entry, so its bits are absent from the output.
      packet_changed = true;
      continue;
    }
    if (message.id == kServerInfo && track_state && (mask & ri::kEntities)) {
      // The class id width is taken from the server info as it will be written, after the hooks.
      if (auto st = handle_server_info(w, *message.bytes); !st) return st.take_error();
    }

    packet_changed |= message.changed;
    if (lists) {
      list.push_back({message.id, std::move(*message.bytes)});
    } else if (message.changed) {
      plan.push_back({false, start, end, message.id, std::move(*message.bytes)});
    } else {
      add_copy(plan, start, end);
    }
  }

  if (lists) {
    // The list as it came, to tell whether the rewriters changed it: an untouched packet keeps its bits.
    const std::vector<PacketMessage> before = list;
    std::optional<TickreelError> error;
    visit_rewriters(w, ri::kMessageLists, [&](Rewriter& rw) {
      if (auto st = rw.rewrite_packet_messages(ctx, tick, list); !st) {
        error = st.take_error();
        return false;
      }
      return true;
    });
    if (error) return std::move(*error);
    packet_changed |= list != before;
  }
  if (!packet_changed) return std::optional<Bytes>{};

  Bytes out;
  out.reserve(payload.size());
  BitStreamWriter writer(out);
  if (lists) {
    // Every listed message is written afresh, whether or not it changed.
    for (const auto& m : list) write_message(writer, m.id, m.bytes);
  } else {
    for (const auto& entry : plan) {
      if (entry.copy) {
        if (auto st = copy_bits(payload, entry.start, entry.end - entry.start, writer); !st) return st.take_error();
      } else {
        write_message(writer, entry.id, entry.bytes);
      }
    }
  }
  // The output is padded to a whole byte.
  writer.align();
  return std::optional<Bytes>(std::move(out));
}

}  // namespace tickreel
