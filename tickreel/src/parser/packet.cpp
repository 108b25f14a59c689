// The messages of one demo packet: framing, families, and the messages the parser applies itself.
#include <cmath>
#include <limits>
#include <string_view>

#include "parser/fan_out.h"
#include "tickreel/parser/parser.h"
#include "tickreel/stream/slice_reader.h"

namespace tickreel {
namespace {

// 0 marks a valid id: 301..390 and 101..200.
constexpr bool valid_game_user_id(std::uint32_t id) {
  // Lists the valid ids in 301..390 as closed ranges. make_id_table evaluates this once per id at
  // compile time, so any change here changes kGameUserIds and must keep the count check below in
  // step.
  return (id >= 301 && id <= 310) || (id >= 312 && id <= 336) || (id >= 339 && id <= 341) ||
         (id >= 345 && id <= 359) || (id >= 361 && id <= 376) || (id >= 379 && id <= 381) || id == 383 ||
         (id >= 385 && id <= 390);
}
// Same shape for the ids in 101..200. 200 counts as valid here, and that matters because 200 also
// lies in the game event range 200..214, where the user message test wins by running first.
constexpr bool valid_user_id(std::uint32_t id) {
  return id == 101 || (id >= 104 && id <= 107) || id == 110 || id == 111 || (id >= 113 && id <= 122) ||
         id == 124 || id == 125 || id == 128 || (id >= 130 && id <= 132) || id == 134 || id == 135 ||
         (id >= 142 && id <= 146) || (id >= 148 && id <= 151) || (id >= 153 && id <= 170) || id == 200;
}

// Entry i describes id First + i, with 0 for a valid id and 1 otherwise. For kGameUserIds, entry 0
// is id 301 and entry 89 is id 390. The table is built only during constant evaluation, so Valid
// must stay constexpr.
template <std::uint32_t First, std::size_t N, bool (*Valid)(std::uint32_t)>
constexpr std::array<std::uint8_t, N> make_id_table() {
  std::array<std::uint8_t, N> table{};
  for (std::size_t i = 0; i < N; ++i) table[i] = Valid(First + static_cast<std::uint32_t>(i)) ? 0 : 1;
  return table;
}

// 90 entries span 301 through 390 and 100 entries span 101 through 200. The lookups subtract these
// same bases, so base and size must match their range checks.
constexpr auto kGameUserIds = make_id_table<301, 90, valid_game_user_id>();
constexpr auto kUserIds = make_id_table<101, 100, valid_user_id>();
// Counts the zero entries, so an edit to the id ranges that changes how many ids are valid fails
// to compile. The game user ranges add up to 10+25+3+15+16+3+1+6 = 79.
static_assert([] {
  int n = 0;
  for (auto v : kGameUserIds) n += v == 0;
  return n;
}() == 79);
// The user id ranges add up to 1+4+2+10+2+1+3+2+5+4+18+1 = 53.
static_assert([] {
  int n = 0;
  for (auto v : kUserIds) n += v == 0;
  return n;
}() == 53);

// Bit i set means id i counts as a net message. The shift is reached only after an id < 16 test,
// so larger ids never index past the mask.
constexpr std::uint32_t kNetIdMask = 0xBBFB;

enum MessageId : std::uint32_t {
  kNetTickId = 4,
  kServerInfoId = 40,
  kCreateStringTableId = 44,
  kUpdateStringTableId = 45,
  kPacketEntitiesId = 55,
  kGameEventListId = 205,
  kGameEventId = 207,
};

// Derives the bit width of a class id from max_classes, then looks for a build number in game_dir.
// A game_dir that does not match leaves server_build unchanged and still succeeds.
Status apply_server_info(ParserContext& ctx, const CSvcMsgServerInfo& info) {
  std::uint32_t bits = 0;
  if (info.max_classes && *info.max_classes > 0) {
    // floor(log2(n)) + 1 is the number of bits that hold n. For example, 1000 gives floor(9.97) +
    // 1 = 10, and 1024 gives 10 + 1 = 11. A missing or non-positive max_classes leaves the width
    // at 0.
    const double value = std::floor(std::log2(static_cast<double>(*info.max_classes))) + 1;
    bits = value >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
  }
  ctx.entity.class_id_bits = bits;

  const std::string_view dir = info.game_dir ? std::string_view(*info.game_dir) : std::string_view{};
  const auto unknown = dir.find("unknown");
  if (unknown == std::string_view::npos) return {};
  // 7 is the length of "unknown", so start points just past the match. For "xunknown42/y" the
  // digit run is "42" and server_build becomes 42.
  const std::size_t start = unknown + 7;
  const auto slash = dir.find('/', start);
  if (slash == std::string_view::npos) return {};
  std::string_view digits = dir.substr(start, slash - start);
  // An optional leading '+' is dropped. An empty run, any non-digit, or a value above 0xFFFFFFFF
  // abandons the parse before anything is stored.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return {};
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return {};
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit accumulator stays below 10 * 2^32 and cannot wrap.
    if (value > 0xFFFFFFFFu) return {};
  }
  ctx.server_build = static_cast<std::uint32_t>(value);
  return {};
}

// Without the entity events interest the sink is empty. Otherwise it carries the parser as an
// untyped pointer plus a captureless lambda that casts it back and fans the event out.
EntitySink entity_sink(DemoParser& parser) {
  if ((parser.interests & interest::kEntityEvents) == 0) return {};
  return {&parser, [](void* self, EntityEvent event, const Entity& entity) -> Status {
            auto& p = *static_cast<DemoParser*>(self);
            return fan_out(p, interest::kEntityEvents,
                           [&](Observer& o) { return o.on_entity(p.context, event, entity); });
          }};
}

// The parser first applies server info, table creation, table updates and entity packets to its
// own state. Then every svc id, whether handled here or not, reaches the svc message hook with its
// raw payload.
Status handle_svc(DemoParser& parser, std::uint32_t id, ByteView payload) {
  ParserContext& ctx = parser.context;
  switch (id) {
    case kServerInfoId: {
      auto info = decode_svc_server_info(payload);
      if (!info) return info.take_error();
      auto status = apply_server_info(ctx, info.value());
      if (!status) return status;
      break;
    }
    case kCreateStringTableId: {
      auto message = decode_svc_create_string_table(payload);
      if (!message) return message.take_error();
      auto status = create_string_table(parser, message.value());
      if (!status) return status;
      break;
    }
    case kUpdateStringTableId: {
      if ((parser.interests & (interest::kAllStringTableUpdates | interest::kDecodeEntities)) == 0) break;
      auto message = decode_svc_update_string_table(payload);
      if (!message) return message.take_error();
      // With only entity decoding asked for, just updates to the "instancebaseline" table are
      // applied, because that is the table whose entries matter for ctx.entity.baseline_bytes. An
      // id outside the table list is an error even in this filtered case.
      if ((parser.interests & interest::kAllStringTableUpdates) == 0) {
        const auto id_value = message.value().table_id.value_or(0);
        if (id_value < 0 || static_cast<std::size_t>(id_value) >= ctx.string_tables.tables.size()) {
          return TickreelError::string_table_not_found_by_id(id_value);
        }
        if (ctx.string_tables.tables[static_cast<std::size_t>(id_value)].name != "instancebaseline") break;
      }
      auto status = apply_string_table_message(parser, message.value());
      if (!status) return status;
      break;
    }
    case kPacketEntitiesId: {
      if ((parser.interests & interest::kDecodeEntities) == 0) break;
      auto message = decode_svc_packet_entities(payload);
      if (!message) return message.take_error();
      auto status = apply_packet_entities(ctx.entity, message.value(), entity_sink(parser));
      if (!status) return status;
      break;
    }
    default: break;
  }
  return fan_out(parser, interest::kSvcMessages, [&](Observer& o) { return o.on_svc_message(ctx, id, payload); });
}

Status handle_game_event_family(DemoParser& parser, std::uint32_t id, ByteView payload) {
  // Without this interest the whole family is ignored, descriptor list included.
  if ((parser.interests & interest::kGameEvents) == 0) return {};
  ParserContext& ctx = parser.context;
  if (id == kGameEventListId) {
    auto list = decode_svc_game_event_list(payload);
    if (!list) return list.take_error();
    // A new list replaces the descriptors wholesale; each later event is decoded against the
    // latest list.
    ctx.game_event_descriptors = index_event_descriptors(std::move(list.value()));
  } else if (id == kGameEventId) {
    auto message = decode_svc_game_event(payload);
    if (!message) return message.take_error();
    auto event = decode_game_event(std::move(message.value()), ctx.game_event_descriptors);
    if (!event) return event.take_error();
    auto status = fan_out(parser, interest::kGameEvents,
                          [&](Observer& o) { return o.on_game_event(ctx, event.value()); });
    if (!status) return status;
  }
  // Every id in 200..214 reaches on_game_event_message, after on_game_event for a decoded event.
  return fan_out(parser, interest::kGameEvents,
                 [&](Observer& o) { return o.on_game_event_message(ctx, id, payload); });
}

// Whether anything will look at a message's bytes; the others are skipped without a copy.
bool payload_needed(ObserverInterests interests, std::uint32_t id) {
  // The tests run in the same order as the branches in dispatch_packet_messages, so an id in two
  // ranges is judged by the branch that will handle it. For example, 200 is taken as a user
  // message before the game event test.
  if (is_game_user_message_id(id)) return interests & interest::kGameUserMessages;
  if (id >= 450 && id <= 453) return interests & interest::kExtMessages;
  if ((id >= 40 && id <= 63) || (id >= 70 && id <= 79 && id != 73)) {
    // Ids the parser applies itself need their bytes even when no observer reads svc messages.
    if (interests & interest::kSvcMessages) return true;
    switch (id) {
      case kServerInfoId:
      case kCreateStringTableId: return true;
      case kUpdateStringTableId: return interests & (interest::kAllStringTableUpdates | interest::kDecodeEntities);
      case kPacketEntitiesId: return interests & interest::kDecodeEntities;
      default: return false;
    }
  }
  if (is_user_message_id(id)) return interests & interest::kUserMessages;
  if (id >= 200 && id <= 214) return interests & interest::kGameEvents;
  // The net tick is always read because dispatch_packet_messages updates ctx.net_tick from it.
  if (id < 16 && ((kNetIdMask >> id) & 1)) return id == kNetTickId || (interests & interest::kNetMessages);
  return false;
}

}  // namespace

// The range test runs first, so the subtraction never indexes outside the table.
bool is_game_user_message_id(std::uint32_t id) { return id >= 301 && id <= 390 && kGameUserIds[id - 301] == 0; }
bool is_user_message_id(std::uint32_t id) { return id >= 101 && id <= 200 && kUserIds[id - 101] == 0; }

// Reads id, size and payload in turn until fewer than 8 bits remain. A header that overruns, or a
// size beyond the bytes left, fails the whole packet as malformed. Each needed payload goes to one
// handler chosen by id range; an id matching no range is read and then dropped.
Status dispatch_packet_messages(DemoParser& parser, ByteView data) {
  ParserContext& ctx = parser.context;
  SliceReader reader(data);
  Bytes& payload = parser.scratch;  // realigned messages that do not start on a byte boundary
  while (reader.bits_left() >= 8) {
    // The id is bit-packed, so messages can start mid-byte; overrun is checked once after both
    // header reads.
    const std::uint32_t id = reader.read_ubitvar();
    const std::uint32_t size = reader.read_varint32();
    if (reader.overrun()) return TickreelError::malformed("packet message header runs past the end of the packet");
    if (!payload_needed(parser.interests, id)) {
      // Checked before skipping, so an oversized size fails instead of consuming past the end.
      if (reader.bytes_left() < size) {
        return TickreelError::malformed("packet message " + std::to_string(id) + " of " + std::to_string(size) +
                                        " bytes runs past the end of the packet");
      }
      // Skips by bits rather than bytes because the reader may sit mid-byte.
      reader.consume_bits(std::size_t{size} * 8);
      continue;
    }
    const auto message = reader.read_message_view(size, payload);
    if (!message) {
      return TickreelError::malformed("packet message " + std::to_string(id) + " of " + std::to_string(size) +
                                      " bytes runs past the end of the packet");
    }
    const ByteView bytes = *message;
    Status status;
    if (is_game_user_message_id(id)) {
      status = fan_out(parser, interest::kGameUserMessages,
                       [&](Observer& o) { return o.on_game_user_message(ctx, id, bytes); });
    } else if (id >= 450 && id <= 453) {
      status = fan_out(parser, interest::kExtMessages, [&](Observer& o) { return o.on_ext_message(ctx, id, bytes); });
    } else if ((id >= 40 && id <= 63) || (id >= 70 && id <= 79 && id != 73)) {
      status = handle_svc(parser, id, bytes);
    } else if (is_user_message_id(id)) {
      status = fan_out(parser, interest::kUserMessages, [&](Observer& o) { return o.on_user_message(ctx, id, bytes); });
    } else if (id >= 200 && id <= 214) {
      status = handle_game_event_family(parser, id, bytes);
    } else if (id < 16 && ((kNetIdMask >> id) & 1)) {
      if (id == kNetTickId) {
        auto tick = decode_net_tick(bytes);
        if (!tick) return tick.take_error();
        // A tick message without its tick field sets net_tick to 0.
        ctx.net_tick = static_cast<std::int32_t>(tick.value().tick.value_or(0));
      }
      status = fan_out(parser, interest::kNetMessages, [&](Observer& o) { return o.on_net_message(ctx, id, bytes); });
    }
    // The first failing handler or observer ends the packet; later messages in it are not read.
    if (!status) return status;
  }
  return {};
}

// The new table's index is the table count before it is added, and update messages address tables
// by that same number. Compressed string data is inflated first, and the changed entries go to
// observers.
Status create_string_table(DemoParser& parser, const CSvcMsgCreateStringTable& message) {
  ParserContext& ctx = parser.context;
  StringTable table;
  table.name = message.name.value_or(std::string{});
  table.index = static_cast<std::int32_t>(ctx.string_tables.tables.size());
  table.user_data_size = static_cast<std::uint32_t>(message.user_data_size.value_or(0));
  table.flags = static_cast<std::uint32_t>(message.flags.value_or(0));
  table.user_data_fixed_size = message.user_data_fixed_size.value_or(false);
  table.using_varint_bitcounts = message.using_varint_bitcounts.value_or(false);

  Bytes inflated;
  ByteView data;
  if (message.string_data) data = *message.string_data;
  if (message.data_compressed.value_or(false)) {
    auto result = snappy_inflate(data);
    if (!result) return result.take_error();
    inflated = std::move(result.value());
    data = inflated;
  }
  auto changed = parse_string_table_update(table, ctx.entity.baseline_bytes, data, message.num_entries.value_or(0));
  if (!changed) return changed.take_error();

  // Recorded before push_back, so size() is the new table's index. A repeated name points by_name
  // at the newest table while the older one stays in the list.
  ctx.string_tables.by_name.insert_or_assign(table.name, ctx.string_tables.tables.size());
  ctx.string_tables.tables.push_back(std::move(table));
  // The reference is taken after push_back because growing the vector may move its elements.
  const StringTable& added = ctx.string_tables.tables.back();
  return fan_out(parser, interest::kStringTableEvents,
                 [&](Observer& o) { return o.on_string_table(ctx, added, changed.value()); });
}

// A missing table_id is taken as 0 and an out-of-range id fails. The string data is parsed as
// given, with no inflation step.
Status apply_string_table_message(DemoParser& parser, const CSvcMsgUpdateStringTable& message) {
  ParserContext& ctx = parser.context;
  const std::int32_t id = message.table_id.value_or(0);
  if (id < 0 || static_cast<std::size_t>(id) >= ctx.string_tables.tables.size()) {
    return TickreelError::string_table_not_found_by_id(id);
  }
  StringTable& table = ctx.string_tables.tables[static_cast<std::size_t>(id)];
  ByteView data;
  if (message.string_data) data = *message.string_data;
  auto changed = parse_string_table_update(table, ctx.entity.baseline_bytes, data,
                                           message.num_changed_entries.value_or(0));
  if (!changed) return changed.take_error();
  return fan_out(parser, interest::kStringTableEvents,
                 [&](Observer& o) { return o.on_string_table(ctx, table, changed.value()); });
}

}  // namespace tickreel
