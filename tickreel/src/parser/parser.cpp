// Opening a demo and the run loop with the demo command dispatch.
#include <cstring>

#include "parser/fan_out.h"
#include "tickreel/parser/parser.h"

namespace tickreel {
namespace {

// The 8-byte signature, terminator included, compared with memcmp rather than as a C string.
constexpr char kMagic[8] = {'P', 'B', 'D', 'E', 'M', 'S', '2', '\0'};

}  // namespace

// Checks the signature, then reads the file info record the header points at, then returns the
// reader to offset 16 so the run loop starts at the first command. Read errors, a bad signature
// and an offset yielding no command each fail with their own error.
Result<std::unique_ptr<DemoParser>> open_demo_parser(std::unique_ptr<ByteSource> source) {
  auto opened = SeekableReader::open(std::move(source));
  if (!opened) return opened.take_error();
  auto parser = std::make_unique<DemoParser>(std::move(opened.value()));
  SeekableReader& reader = parser->reader;

  Bytes header;
  reader.read_bytes(16, header);
  if (reader.io_error()) return TickreelError::io(*reader.io_error());
  if (header.size() < 8 || std::memcmp(header.data(), kMagic, 8) != 0) return TickreelError::not_source2();
  // A header of 8 to 15 bytes is zero-padded, so bytes 8..11 can always be read. These form a
  // little-endian offset: 0x34 0x12 0x00 0x00 gives 0x1234.
  header.resize(16, 0);
  const std::uint32_t file_info_offset = std::uint32_t{header[8]} | std::uint32_t{header[9]} << 8 |
                                         std::uint32_t{header[10]} << 16 | std::uint32_t{header[11]} << 24;

  reader.seek_reader(file_info_offset);
  auto command = read_demo_command_view(reader);
  if (!command) return command.take_error();
  // A read that succeeds but yields no command is reported as a wrong offset.
  if (!command.value()) return TickreelError::wrong_file_info_offset();
  auto file_info = decode_demo_file_info(command.value()->payload);
  if (!file_info) return file_info.take_error();
  parser->context.file_info = std::move(file_info.value());

  reader.seek_reader(16);
  if (reader.io_error()) return TickreelError::io(*reader.io_error());
  return parser;
}

namespace {

constexpr std::uint32_t kDemoPacketDataField = 3;

// The packet bytes of a CDemoPacket, borrowed from its payload.
Result<ByteView> demo_packet_data(ByteView payload) {
  std::optional<ByteView> data;
  DecodeError error;
  // Finds field 3 without decoding the whole CDemoPacket, so the bytes are borrowed from payload.
  // A packet without the field yields an empty view.
  if (!proto::find_bytes_field(CDemoPacket::descriptor(), payload, kDemoPacketDataField, data, &error)) {
    return TickreelError::decode(std::move(error));
  }
  return data.value_or(ByteView{});
}

// Send tables and class info describe entities; they are decoded only for a parser that keeps entities.
bool wants_entities(const DemoParser& parser) { return (parser.interests & interest::kDecodeEntities) != 0; }

// Kind k maps to bit k, so kind values must stay below 32.
constexpr std::uint32_t kind_bit(DemoCommandKind kind) { return 1u << static_cast<std::uint32_t>(kind); }

// The command kinds whose payloads anything will read; the others are not even inflated.
std::uint32_t payload_kinds(const DemoParser& parser) {
  // An observer of raw demo commands needs every payload.
  if (parser.interests & interest::kDemoCommands) return kEveryCommandKind;
  // String tables and the three packet kinds are always kept because dispatch_demo_command applies
  // them to parser state whatever the interests are.
  std::uint32_t kinds = kind_bit(DemoCommandKind::StringTables) | kind_bit(DemoCommandKind::Packet) |
                        kind_bit(DemoCommandKind::SignonPacket) | kind_bit(DemoCommandKind::FullPacket);
  if (wants_entities(parser)) kinds |= kind_bit(DemoCommandKind::SendTables) | kind_bit(DemoCommandKind::ClassInfo);
  return kinds;
}

}  // namespace

// Applies what the command carries to parser state, then hands the raw payload to the demo command
// hook for every kind, including kinds it does not handle.
Status dispatch_demo_command(DemoParser& parser, std::uint32_t kind, ByteView payload) {
  ParserContext& ctx = parser.context;
  switch (static_cast<DemoCommandKind>(kind)) {
    case DemoCommandKind::Stop: {
      auto status = fan_out(parser, interest::kStop, [&](Observer& o) { return o.on_stop(ctx); });
      if (!status) return status;
      break;
    }
    case DemoCommandKind::SendTables: {
      if (!wants_entities(parser)) break;
      auto message = decode_demo_send_tables(payload);
      if (!message) return message.take_error();
      auto status = apply_send_tables(ctx.entity, message.value());
      if (!status) return status;
      break;
    }
    case DemoCommandKind::ClassInfo: {
      if (!wants_entities(parser)) break;
      auto message = decode_demo_class_info(payload);
      if (!message) return message.take_error();
      auto status = apply_class_info(ctx.entity, message.value());
      if (!status) return status;
      break;
    }
    case DemoCommandKind::StringTables: {
      auto message = decode_demo_string_tables(payload);
      if (!message) return message.take_error();
      auto status = apply_string_tables(ctx.string_tables, ctx.entity.baseline_bytes, message.value());
      if (!status) return status;
      break;
    }
    case DemoCommandKind::Packet:
    case DemoCommandKind::SignonPacket: {
      auto data = demo_packet_data(payload);
      if (!data) return data.take_error();
      auto status = dispatch_packet_messages(parser, data.value());
      if (!status) return status;
      break;
    }
    case DemoCommandKind::FullPacket: {
      auto message = decode_demo_full_packet(payload);
      if (!message) return message.take_error();
      // Once full_packet_tick holds anything but -1, later full packets are not applied; only
      // their tick is recorded.
      if (ctx.full_packet_tick != -1) {
        ctx.full_packet_tick = static_cast<std::int32_t>(ctx.tick);
        break;
      }
      if (!message.value().string_table || !message.value().packet) {
        return TickreelError::malformed("full packet without its string tables or its packet");
      }
      auto status = apply_string_tables(ctx.string_tables, ctx.entity.baseline_bytes, *message.value().string_table);
      if (!status) return status;
      // The packet bytes are moved out of the decoded message and kept alive here while dispatch
      // reads them.
      const Bytes data = std::move(message.value().packet->data).value_or(Bytes{});
      status = dispatch_packet_messages(parser, data);
      if (!status) return status;
      ctx.full_packet_tick = static_cast<std::int32_t>(ctx.tick);
      break;
    }
    default: break;
  }
  return fan_out(parser, interest::kDemoCommands,
                 [&](Observer& o) { return o.on_demo_command(ctx, kind, payload); });
}

// Runs sign-on up to the sync tick, then streams commands with tick hooks until the data ends. The
// end of data brings one last tick end.
Status run_parser(DemoParser& parser) {
  ParserContext& ctx = parser.context;
  const std::uint32_t wanted = payload_kinds(parser);
  // Sign-on: everything up to the sync tick, without tick hooks.
  if (!(parser.synced && ctx.tick != 0xFFFFFFFFu)) {
    while (true) {
      auto next = read_demo_command_view(parser.reader, wanted);
      if (!next) return next.take_error();
      if (!next.value()) break;
      const DemoCommandView& command = *next.value();
      const bool tables = command.kind == static_cast<std::uint32_t>(DemoCommandKind::SendTables) ||
                          command.kind == static_cast<std::uint32_t>(DemoCommandKind::ClassInfo);
      if (parser.synced && tables) continue;
      auto status = dispatch_demo_command(parser, command.kind, command.payload);
      if (!status) return status;
      // The sync tick command is itself dispatched before sign-on ends.
      if (command.kind == static_cast<std::uint32_t>(DemoCommandKind::SyncTick)) {
        parser.synced = true;
        break;
      }
    }
  }
  while (true) {
    auto next = read_demo_command_view(parser.reader, wanted);
    if (!next) return next.take_error();
    if (!next.value()) {
      return fan_out(parser, interest::kTickEnd, [&](Observer& o) { return o.on_tick_end(ctx); });
    }
    const DemoCommandView& command = *next.value();
    // Tick end fires only for a greater tick. While ctx.tick is 0xFFFFFFFF no command tick is
    // greater, so no tick end precedes the first tick start.
    if (command.tick > ctx.tick) {
      auto status = fan_out(parser, interest::kTickEnd, [&](Observer& o) { return o.on_tick_end(ctx); });
      if (!status) return status;
    }
    const std::uint32_t previous = ctx.tick;
    ctx.tick = command.tick;
    // Tick start fires on any change of tick, before that tick's first command is dispatched.
    if (ctx.tick != previous) {
      auto status = fan_out(parser, interest::kTickStart, [&](Observer& o) { return o.on_tick_start(ctx); });
      if (!status) return status;
    }
    auto status = dispatch_demo_command(parser, command.kind, command.payload);
    if (!status) return status;
  }
}

}  // namespace tickreel
