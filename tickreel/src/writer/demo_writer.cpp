// The rewrite pass: reading commands, the command hooks, the per-kind work and writing commands.
#include "tickreel/writer/demo_writer.h"

#include "entity/entity.h"
#include "tickreel/proto/wire.h"
#include "writer/passes.h"

namespace tickreel {
namespace {

// The command kinds as plain numbers, so the uint32 kind read from the stream can be switched on
// directly.
constexpr std::uint32_t kFileInfo = static_cast<std::uint32_t>(DemoCommandKind::FileInfo);
constexpr std::uint32_t kSendTables = static_cast<std::uint32_t>(DemoCommandKind::SendTables);
constexpr std::uint32_t kClassInfo = static_cast<std::uint32_t>(DemoCommandKind::ClassInfo);
constexpr std::uint32_t kStringTables = static_cast<std::uint32_t>(DemoCommandKind::StringTables);
constexpr std::uint32_t kPacket = static_cast<std::uint32_t>(DemoCommandKind::Packet);
constexpr std::uint32_t kSignonPacket = static_cast<std::uint32_t>(DemoCommandKind::SignonPacket);
constexpr std::uint32_t kFullPacket = static_cast<std::uint32_t>(DemoCommandKind::FullPacket);

namespace ri = rewrite_interest;
// A string-table command is parsed only when some rewriter cares about snapshots, entries, or
// entities, since entities need the instance baselines inside it.
constexpr RewriterInterests kStringTableWork = ri::kStringTables | ri::kStringTableEntries | ri::kEntities;  // 0x98
// Packets are parsed for every interest except whole commands and string-table snapshots.
constexpr RewriterInterests kPacketWork = ri::kAll & ~(ri::kCommands | ri::kStringTables);                  // 0xF6
// The interests for which the parser's own tables must follow the rewritten stream.
constexpr RewriterInterests kTracking = ri::kEntities | ri::kStringTableEntries;                           // 0x90

// Little-endian base-128 varint: 7 bits per byte, with the high bit set on all but the last byte.
// For example, 300 is written as 0xAC 0x02.
void append_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// A field of a hand-built message: key byte, length, bytes.
void append_field(Bytes& out, std::uint8_t key, ByteView bytes) {
  out.push_back(key);
  append_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A CDemoPacket's `data` field (key 0x1A); nothing without data.
void encode_packet_data(Bytes& out, const std::optional<Bytes>& data) {
  if (data) append_field(out, 0x1A, *data);
}

struct RawCommand {
  std::uint32_t kind = 0;  // compression bit cleared
  std::uint32_t tick = 0;
  bool compressed = false;
};

// The next command's header and its payload as stored; nullopt at the end of the input. A header or a
// payload cut off by the end of the input fails: the pass writes only whole commands.
Result<std::optional<RawCommand>> read_raw_command(SeekableReader& reader, Bytes& payload) {
  // A failed read is not the end of the demo: the copy would be cut short.
  auto failed = [&reader]() -> std::optional<TickreelError> {
    if (const auto& error = reader.io_error()) return TickreelError::io(*error);
    return std::nullopt;
  };
  // No bytes left and no I/O error is the normal end of the demo.
  if (reader.bytes_left() == 0) {
    if (auto error = failed()) return std::move(*error);
    return std::optional<RawCommand>{};
  }
  const auto kind = reader.read_varint32();
  const auto tick = reader.read_varint32();
  const auto size = reader.read_varint32();
  // A missing varint is either a reported I/O error or a command cut off by the end of the file.
  if (!kind || !tick || !size) {
    if (auto error = failed()) return std::move(*error);
    return TickreelError::malformed("command header cut off by the end of the file");
  }
  RawCommand command;
  command.kind = *kind & ~kDemoCommandCompressed;
  command.tick = *tick;
  command.compressed = (*kind & kDemoCommandCompressed) != 0;
  // An unknown kind is rejected before its payload is read.
  if (command.kind > static_cast<std::uint32_t>(DemoCommandKind::Max)) {
    return TickreelError::invalid_enum_value(static_cast<std::int32_t>(command.kind));
  }
  payload.clear();
  // A short read of the payload counts as truncation unless the reader recorded an I/O error.
  if (reader.read_bytes(*size, payload) != *size) {
    if (auto error = failed()) return std::move(*error);
    return TickreelError::malformed("command payload cut off by the end of the file");
  }
  return std::optional<RawCommand>(command);
}

// Every write goes through output_position, which the file-info offset and finish's final seek
// rely on.
Status write_out(DemoWriter& writer, ByteView bytes) {
  if (auto st = writer.output.write(bytes); !st) return st;
  writer.output_position += bytes.size();
  return Status::success();
}

// Writes a rewritten command, noting the first file-info command's position.
Status write_new_command(DemoWriter& writer, std::uint32_t kind, std::uint32_t tick, ByteView payload,
                         bool compressed) {
  // The position is taken before the command is written, so it points at the command's header.
  // Only the first file-info command is recorded.
  if (kind == kFileInfo && !writer.file_info_position) writer.file_info_position = writer.output_position;
  auto written = write_demo_command(writer.output, kind, tick, payload, compressed);
  if (!written) return written.take_error();
  writer.output_position += written.value();
  return Status::success();
}

// What the walk over rewrite_string_tables left: whether the snapshot changed or was dropped, and the
// encoding that became the new payload.
struct SnapshotOutcome {
  bool dropped = false;
  bool changed = false;
  std::optional<Bytes> payload;
};

// Baselines, entries and rewrite_string_tables over one snapshot (the string-table command, or the
// snapshot inside a full packet).
Result<SnapshotOutcome> rewrite_snapshot(DemoWriter& writer, std::uint32_t tick, CDemoStringTables& snapshot) {
  SnapshotOutcome out;
  // Baselines are rewritten first, then entries, and the snapshot hooks below see both results.
  if (writer.mask & ri::kEntities) {
    auto changed = rewrite_snapshot_baselines(writer, snapshot);
    if (!changed) return changed.take_error();
    out.changed |= changed.value();
  }
  if (writer.mask & ri::kStringTableEntries) {
    auto changed = rewrite_snapshot_entries(writer, tick, snapshot);
    if (!changed) return changed.take_error();
    out.changed |= changed.value();
  }
  std::optional<TickreelError> error;
  const ParserContext& ctx = writer.parser->context;
  visit_rewriters(writer, ri::kStringTables, [&](Rewriter& r) {
    auto outcome = r.rewrite_string_tables(ctx, tick, snapshot);
    if (!outcome) {
      error = outcome.take_error();
      return false;
    }
    switch (outcome.value().kind) {
      case RewriteOutcome::Kind::Unchanged: return true;
      case RewriteOutcome::Kind::Modified:
        out.changed = true;
        // A modified snapshot is re-encoded at once, so the payload matches it even if later
        // rewriters see it as it stands; each further modification encodes it again.
        out.payload = encode_demo_string_tables(snapshot);
        return true;
      case RewriteOutcome::Kind::Replaced: {
        // Replacement bytes are decoded back into the snapshot so that later rewriters and
        // apply_snapshot see them. The bytes themselves become the payload unchanged.
        auto decoded = decode_demo_string_tables(outcome.value().bytes);
        if (!decoded) {
          error = decoded.take_error();
          return false;
        }
        snapshot = std::move(decoded.value());
        out.changed = true;
        out.payload = std::move(outcome.value().bytes);
        return true;
      }
      case RewriteOutcome::Kind::Dropped:
        // The callback returns false on a drop, as it does on an error.
        out.dropped = true;
        out.changed = true;
        return false;
    }
    return true;
  });
  if (error) return std::move(*error);
  // Changes made only by the baseline or entry passes have no payload yet and are encoded here. A
  // dropped snapshot gets none.
  if (out.changed && !out.dropped && !out.payload) out.payload = encode_demo_string_tables(snapshot);
  return out;
}

// The snapshot reaches the parser's tables (and its instance baselines) whenever entries or entities are
// rewritten: entities created later start from these baselines.
Status apply_snapshot(DemoWriter& writer, const CDemoStringTables& snapshot) {
  ParserContext& ctx = writer.parser->context;
  return apply_string_tables(ctx.string_tables, ctx.entity.baseline_bytes, snapshot);
}

class Pass {
 public:
  explicit Pass(DemoWriter& writer) : w_(writer), ctx_(writer.parser->context) {}

  Status run() {
    SeekableReader& reader = w_.parser->reader;
    // The first 16 bytes are copied as read, padded with zeros when the input is shorter. finish
    // later patches bytes 8 to 11 of this header.
    reader.seek_reader(0);
    Bytes header;
    reader.read_bytes(16, header);
    header.resize(16, 0);
    if (auto st = write_out(w_, header); !st) return st;

    while (true) {
      // Cancellation is checked only between commands, so each command that is started is written
      // whole or fails.
      if (w_.cancel && w_.cancel->load(std::memory_order_relaxed)) return TickreelError::io(kRewriteCancelled);
      auto next = read_raw_command(reader, raw_);
      if (!next) return next.take_error();
      if (!next.value()) break;
      if (auto st = command(*next.value()); !st) return st;
    }
    return finish();
  }

 private:
  // The payload inflated (or as read when it was not compressed).
  Result<ByteView> inflated(const RawCommand& c) {
    // An uncompressed payload is used as stored, with no copy.
    if (!c.compressed) return ByteView(raw_);
    // Inflation happens at most once per command; command() resets this flag.
    if (!have_inflated_) {
      auto bytes = snappy_inflate(raw_);
      if (!bytes) return bytes.take_error();
      inflated_ = std::move(bytes.value());
      have_inflated_ = true;
    }
    return ByteView(inflated_);
  }

  Status command(const RawCommand& c) {
    // The inflation cache and any replaced payload belong to the previous command and must be
    // cleared before this one is used.
    have_inflated_ = false;
    hooked_.reset();
    w_.previous_tick = ctx_.tick;
    ctx_.tick = c.tick;

    if (w_.mask & ri::kCommands) {
      auto payload = inflated(c);
      if (!payload) return payload.take_error();
      bool dropped = false;
      std::optional<TickreelError> error;
      visit_rewriters(w_, ri::kCommands, [&](Rewriter& r) {
        // Each command hook sees the payload left by the hook before it, so replacements chain.
        const ByteView current = hooked_ ? ByteView(*hooked_) : payload.value();
        auto outcome = r.rewrite_command(ctx_, c.tick, c.kind, current);
        if (!outcome) {
          error = outcome.take_error();
          return false;
        }
        if (outcome.value().kind == RewriteOutcome::Kind::Replaced) hooked_ = std::move(outcome.value().bytes);
        if (outcome.value().kind == RewriteOutcome::Kind::Dropped) {
          dropped = true;
          return false;
        }
        return true;
      });
      if (error) return std::move(*error);
      // A dropped command writes nothing and skips all per-kind work, including table tracking.
      if (dropped) return Status::success();
    }

    switch (c.kind) {
      case kSendTables:
      case kClassInfo:
        // Send tables and class info reach the parser's entity tables only when entities are
        // rewritten. The command itself is always written as read or as replaced.
        if (w_.mask & ri::kEntities) {
          if (auto st = apply_tables(c); !st) return st;
        }
        return write_unparsed(c);
      case kStringTables:
        if (w_.mask & kStringTableWork) return string_tables(c);
        return write_unparsed(c);
      case kPacket:
      case kSignonPacket:
        if (w_.mask & kPacketWork) return packet(c);
        return write_unparsed(c);
      case kFullPacket:
        // A full packet is parsed for any interest other than whole commands.
        if (w_.mask & ~ri::kCommands & ri::kAll) return full_packet(c);
        return write_unparsed(c);
      default: return write_unparsed(c);
    }
  }

  // The payload to parse: the hooked one when a rewriter replaced the command, else the input's.
  Result<ByteView> parse_payload(const RawCommand& c) {
    if (hooked_) return ByteView(*hooked_);
    return inflated(c);
  }

  // Unchanged commands keep their bytes, compression included; replaced ones are written anew.
  Status write_unparsed(const RawCommand& c) {
    // A replaced payload gets a new header and is compressed again when the original was.
    if (hooked_) return write_new_command(w_, c.kind, c.tick, *hooked_, c.compressed);
    // The stored bytes, still compressed when they were, are copied with a fresh header.
    return copy_demo_command(w_, c.kind, c.tick, raw_, c.compressed);
  }

  Status apply_tables(const RawCommand& c) {
    auto payload = parse_payload(c);
    if (!payload) return payload.take_error();
    // Decoded baselines are cached against serializers, so any table change clears them before the
    // serializers can be replaced.
    w_.entity_work.baselines.clear();  // read against the serializers that these tables may replace
    if (c.kind == kSendTables) {
      auto message = decode_demo_send_tables(payload.value());
      if (!message) return message.take_error();
      return apply_send_tables(ctx_.entity, message.value());
    }
    auto message = decode_demo_class_info(payload.value());
    if (!message) return message.take_error();
    return apply_class_info(ctx_.entity, message.value());
  }

  Status string_tables(const RawCommand& c) {
    auto payload = parse_payload(c);
    if (!payload) return payload.take_error();
    auto message = decode_demo_string_tables(payload.value());
    if (!message) return message.take_error();
    auto outcome = rewrite_snapshot(w_, c.tick, message.value());
    if (!outcome) return outcome.take_error();
    // A dropped snapshot is neither written nor applied to the parser's tables.
    if (outcome.value().dropped) return Status::success();
    // The snapshot is applied after rewriting, so the parser tracks the rewritten tables rather
    // than the input's.
    if (w_.mask & kTracking) {
      if (auto st = apply_snapshot(w_, message.value()); !st) return st;
    }
    if (outcome.value().payload) return write_new_command(w_, c.kind, c.tick, *outcome.value().payload, c.compressed);
    return write_unparsed(c);
  }

  Status packet(const RawCommand& c) {
    auto payload = parse_payload(c);
    if (!payload) return payload.take_error();
    auto message = decode_demo_packet(payload.value());
    if (!message) return message.take_error();
    const Bytes empty;
    // A packet with no data is handled as empty data.
    const Bytes& data = message.value().data ? *message.value().data : empty;
    auto rewritten = rewrite_packet(w_, c.tick, data, (w_.mask & kTracking) != 0);
    if (!rewritten) return rewritten.take_error();
    // When neither rewrite_packet nor a command hook changed anything, the stored bytes are copied
    // as they are.
    if (!rewritten.value() && !hooked_) return copy_demo_command(w_, c.kind, c.tick, raw_, c.compressed);
    Bytes out;
    // A rewritten payload is rebuilt holding only the data field.
    if (rewritten.value()) {
      append_field(out, 0x1A, *rewritten.value());
    } else {
      encode_packet_data(out, message.value().data);
    }
    return write_new_command(w_, c.kind, c.tick, out, c.compressed);
  }

  Status full_packet(const RawCommand& c) {
    auto payload = parse_payload(c);
    if (!payload) return payload.take_error();
    auto message = decode_demo_full_packet(payload.value());
    if (!message) return message.take_error();
    CDemoFullPacket& full = message.value();
    // Only the first full packet, or every one when apply_every_full_packet is set, updates the
    // parser's tables and packet tracking.
    const bool first = ctx_.full_packet_tick == -1 || w_.apply_every_full_packet;
    bool changed = false;
    std::optional<Bytes> snapshot_payload;

    if (full.string_table && (w_.mask & kStringTableWork)) {
      auto outcome = rewrite_snapshot(w_, c.tick, *full.string_table);
      if (!outcome) return outcome.take_error();
      changed |= outcome.value().changed;
      if (outcome.value().dropped) {
        // A dropped snapshot is removed from the full packet, but the packet part is still
        // written.
        full.string_table.reset();
      } else {
        snapshot_payload = std::move(outcome.value().payload);
      }
    }
    if (first && full.string_table && (w_.mask & kTracking)) {
      if (auto st = apply_snapshot(w_, *full.string_table); !st) return st;
    }
    if (full.packet && (w_.mask & kPacketWork)) {
      const Bytes empty;
      const Bytes& data = full.packet->data ? *full.packet->data : empty;
      auto rewritten = rewrite_packet(w_, c.tick, data, first && (w_.mask & kTracking) != 0);
      if (!rewritten) return rewritten.take_error();
      if (rewritten.value()) {
        full.packet->data = std::move(*rewritten.value());
        changed = true;
      }
    }
    // Recorded after processing, so the first full packet of the demo sees -1 in the check above.
    ctx_.full_packet_tick = static_cast<std::int32_t>(c.tick);

    if (!changed && !hooked_) return copy_demo_command(w_, c.kind, c.tick, raw_, c.compressed);
    Bytes out;
    if (full.string_table) {
      // The snapshot uses the encoding rewrite_snapshot produced when there is one, and is encoded
      // afresh otherwise.
      append_field(out, 0x0A, snapshot_payload ? *snapshot_payload : encode_demo_string_tables(*full.string_table));
    }
    if (full.packet) {
      Bytes packet;
      encode_packet_data(packet, full.packet->data);
      append_field(out, 0x12, packet);
    }
    return write_new_command(w_, c.kind, c.tick, out, c.compressed);
  }

  Status finish() {
    if (w_.file_info_position) {
      // The offset must fit in four bytes. It is written little-endian at byte 8 of the header, so
      // 0x12345 becomes 45 23 01 00, and then the output seeks back to its end.
      if (*w_.file_info_position >= (std::uint64_t{1} << 32)) return TickreelError::wrong_file_info_offset();
      const auto offset = static_cast<std::uint32_t>(*w_.file_info_position);
      const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8),
                                     static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 24)};
      if (auto st = w_.output.seek(8); !st) return st;
      if (auto st = w_.output.write(bytes); !st) return st;
      if (auto st = w_.output.seek(w_.output_position); !st) return st;
    }
    // Buffered bytes are flushed before the sink commits.
    if (auto st = w_.output.flush(); !st) return st;
    return w_.output.sink().commit();
  }

  DemoWriter& w_;
  ParserContext& ctx_;
  // Reused for every command, and overwritten by each read.
  Bytes raw_;       // the current command's payload as stored
  Bytes inflated_;  // and inflated, once asked for
  bool have_inflated_ = false;
  // Set by command hooks and cleared at the start of each command.
  std::optional<Bytes> hooked_;  // the payload a rewriter replaced the command with
};

}  // namespace

Result<std::unique_ptr<DemoWriter>> create_demo_writer(std::unique_ptr<ByteSource> input,
                                                       std::unique_ptr<ByteSink> output, std::size_t buffer_bytes) {
  auto parser = open_demo_parser(std::move(input));
  if (!parser) return parser.take_error();
  return std::make_unique<DemoWriter>(std::move(parser.value()), BufferedOutput(std::move(output), buffer_bytes));
}

// Interests are read once, at registration, and only ever added to the writer's mask.
std::shared_ptr<RewriterCell> register_rewriter_cell(DemoWriter& writer, std::unique_ptr<Rewriter> rewriter) {
  auto cell = std::make_shared<RewriterCell>(std::move(rewriter));
  {
    auto shared = cell->read();
    writer.mask |= shared->interests();
  }
  writer.rewriters.push_back(cell);
  return cell;
}

Status copy_demo_command(DemoWriter& writer, std::uint32_t kind, std::uint32_t tick, ByteView payload,
                         bool compressed) {
  // Same rule as write_new_command: the first file-info command's header position is recorded
  // before writing.
  if (kind == kFileInfo && !writer.file_info_position) writer.file_info_position = writer.output_position;
  Bytes header;
  header.reserve(20);
  // The payload is written as given, so a compressed flag must accompany bytes that are already
  // compressed.
  append_varint(header, compressed ? (kind | kDemoCommandCompressed) : kind);
  append_varint(header, tick);
  append_varint(header, payload.size());
  if (auto st = write_out(writer, header); !st) return st;
  return write_out(writer, payload);
}

Result<std::uint64_t> write_demo_command(BufferedOutput& output, std::uint32_t kind, std::uint32_t tick,
                                         ByteView payload, bool compressed) {
  Bytes packed;
  ByteView stored = payload;
  if (compressed) {
    // Unlike copy_demo_command, this compresses the payload itself when the compressed flag is
    // set.
    packed = snappy_deflate(payload);
    stored = packed;
  }
  if (stored.size() > 0xFFFFFFFFu) return TickreelError::io("command payload of more than 4 GiB");
  Bytes header;
  header.reserve(20);
  append_varint(header, compressed ? (kind | kDemoCommandCompressed) : kind);
  append_varint(header, tick);
  append_varint(header, stored.size());
  if (auto st = output.write(header); !st) return st.take_error();
  if (auto st = output.write(stored); !st) return st.take_error();
  // Returns the bytes written, header included, because it writes to the output directly and the
  // caller must advance output_position itself.
  return std::uint64_t{header.size() + stored.size()};
}

Status rewrite_demo(DemoWriter& writer) {
  // A writer runs its pass at most once; a second call fails without touching the output.
  if (writer.ran) return TickreelError::io("the rewrite pass has already run");
  writer.ran = true;
  Status status = Pass(writer).run();
  // On failure the sink discards what was written, so no partial demo is committed.
  if (!status) writer.output.sink().discard();
  return status;
}

}  // namespace tickreel
