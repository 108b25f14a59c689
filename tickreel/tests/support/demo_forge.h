/*
 * Builds the byte payloads of a small demo by hand, each returned as plain Bytes for DemoBuilder
 * or BitWriter::message to wrap. SendTablesForge gathers serializers into one flattened-serializer
 * message. The free functions build class info, string-table create and update messages, server
 * info and packet-entities messages. Entity updates are written bit by bit: paths() emits a
 * field-path list using the op codes of build_field_path_decoder. The caller's update writer then
 * emits the values in the same order.
 */
#pragma once
// Forging small demos for the writer's tests: send tables with fields of every decoder, class info, entity
// updates (paths and values written by hand in the readers' layouts), string-table entry lists, and the
// messages that carry them.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "entity/field_path.h"
#include "support/wire_builder.h"
#include "tickreel/proto/demo_messages.h"
#include "tickreel/proto/net_messages.h"
#include "tickreel/proto/wire.h"

namespace tickreel::test {

// ---- bit helpers over wire_builder's BitWriter ----

inline void fp_varint(BitWriter& w, std::uint32_t v) {
  // A run of clear bits ended by a set bit picks the width: 2, 4, 10 or 17 value bits. Example: 5
  // is at least 4 and below 16, so it writes 0, 1, then 5 in 4 bits.
  if (v < 4) {
    w.bit(true).bits(v, 2);
  } else if (v < 16) {
    w.bit(false).bit(true).bits(v, 4);
  } else if (v < 1024) {
    w.bit(false).bit(false).bit(true).bits(v, 10);
  } else {
    w.bit(false).bit(false).bit(false).bit(true).bits(v, 17);
  }
}

// Writes op number code with exactly the bit pattern and length the decoder expects. The codec is
// built once, on first use, and shared by every later call.
inline void op(BitWriter& w, int code) {
  static const auto codec = build_field_path_decoder();
  w.bits(codec->code(code), codec->code_length(code));
}

// Little-endian base 128: seven bits per byte, with the high bit set on every byte but the last.
// Example: 300 writes 0xAC then 0x02.
inline void varint64(BitWriter& w, std::uint64_t v) {
  while (v >= 0x80) {
    w.bits((v & 0x7F) | 0x80, 8);
    v >>= 7;
  }
  w.bits(v, 8);
}

// Maps signed values to unsigned so small magnitudes stay short: -1 becomes 1, 1 becomes 2, and -3
// becomes 5. The shift by 31 yields all ones for negatives.
inline void zigzag(BitWriter& w, std::int32_t v) {
  w.varint32((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
}

// A path list in the forms the game uses for simple cases: a step of one to five at the top level with the
// short ops, everything else with the general ops (26 for as long or longer, 35 for shorter), then op 39.
inline void paths(BitWriter& w, const std::vector<std::vector<int>>& list) {
  // The previous path starts as {-1}, so a first path of {0} is a step of one and writes op 0.
  std::vector<int> q = {-1};
  for (const auto& p : list) {
    const int d0 = p[0] - q[0];
    // A top-level step of 1 to 4 is encoded in the op itself: {3} after {1} writes op 1. Steps of
    // zero or backwards fall through to the general ops.
    if (p.size() == 1 && q.size() == 1 && d0 >= 1 && d0 <= 4) {
      op(w, d0 - 1);  // PlusOne .. PlusFour
    } else if (p.size() == 1 && q.size() == 1 && d0 >= 5) {
      // Larger steps store the step minus five: {12} after {5} writes op 4, then 2.
      op(w, 4);  // PlusN
      fp_varint(w, static_cast<std::uint32_t>(d0 - 5));
    } else if (p.size() < q.size()) {
      // A shorter path writes the number of dropped levels. Then each kept level gets a changed
      // bit and, if set, the zigzag of its difference. Example: {30} after {29,1} writes 1, then a
      // set bit and zigzag(1).
      op(w, 35);
      fp_varint(w, static_cast<std::uint32_t>(q.size() - p.size()));
      for (std::size_t i = 0; i < p.size(); ++i) {
        const int d = p[i] - q[i];
        w.bit(d != 0);
        if (d != 0) zigzag(w, d);
      }
    } else {
      // Each existing level's difference is stored minus one, since a written difference is never
      // zero. New levels follow as a ubitvar count and absolute fp_varint indexes. Example: {28,1}
      // after {27} writes a set bit, zigzag(0), ubitvar 1, then fp_varint 1.
      op(w, 26);
      for (std::size_t i = 0; i < q.size(); ++i) {
        const int d = p[i] - q[i];
        w.bit(d != 0);
        if (d != 0) zigzag(w, d - 1);
      }
      w.ubitvar(static_cast<std::uint32_t>(p.size() - q.size()));
      for (std::size_t i = q.size(); i < p.size(); ++i) fp_varint(w, static_cast<std::uint32_t>(p[i]));
    }
    // Each path is coded relative to the one before it, so the list order is the order the reader
    // rebuilds.
    q = p;
  }
  // Op 39 closes every list; an empty list writes only this op.
  op(w, 39);
}

// ---- send tables and classes ----

struct ForgeField {
  std::string name;
  std::string type;
  std::string encoder;
  std::string nested;  // nested serializer name
  // Optional values are copied as they stand, so an absent one stays unset in the message.
  std::optional<std::int32_t> bit_count;
  std::optional<float> low, high;
  std::optional<std::int32_t> flags;
};

// All fields go into one message-wide list, and each serializer holds indexes into it; every
// string becomes an index into one symbol list. payload() copies the symbols in when called, so
// serializers added afterwards only appear in a later payload.
class SendTablesForge {
 public:
  void add_serializer(const std::string& name, const std::vector<ForgeField>& fields) {
    CSvcMsgFlattenedSerializer::ProtoFlattenedSerializerT s;
    s.serializer_name_sym = sym(name);
    for (const auto& f : fields) {
      CSvcMsgFlattenedSerializer::ProtoFlattenedSerializerFieldT field;
      field.var_name_sym = sym(f.name);
      field.var_type_sym = sym(f.type);
      // An empty encoder or nested name leaves the symbol unset rather than interning an empty
      // string.
      if (!f.encoder.empty()) field.var_encoder_sym = sym(f.encoder);
      if (!f.nested.empty()) field.field_serializer_name_sym = sym(f.nested);
      field.bit_count = f.bit_count;
      field.low_value = f.low;
      field.high_value = f.high;
      field.encode_flags = f.flags;
      // The index is the field's position in the shared list, so identical fields in two
      // serializers are stored twice.
      s.fields_index.push_back(static_cast<std::int32_t>(msg_.fields.size()));
      msg_.fields.push_back(field);
    }
    msg_.serializers.push_back(s);
  }
  Bytes payload() {
    msg_.symbols = symbols_;
    const Bytes body = encode_message(msg_);
    Wire data;
    // The serializer message is varint length-prefixed inside the send-tables data.
    data.varint(body.size()).raw(body);
    CDemoSendTables tables;
    tables.data = data.bytes;
    return encode_message(tables);
  }

 private:
  // A linear search interns each distinct string once; its index is its position, so the first
  // string gets 0.
  std::int32_t sym(const std::string& s) {
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
      if (symbols_[i] == s) return static_cast<std::int32_t>(i);
    }
    symbols_.push_back(s);
    return static_cast<std::int32_t>(symbols_.size() - 1);
  }
  CSvcMsgFlattenedSerializer msg_;
  std::vector<std::string> symbols_;
};

// Class ids are positions in names, so {"CAll", "COther"} gives CAll id 0 and COther id 1.
inline Bytes class_info_payload(const std::vector<std::string>& names) {
  CDemoClassInfo info;
  for (std::size_t i = 0; i < names.size(); ++i) {
    CDemoClassInfo::ClassT c;
    c.class_id = static_cast<std::uint32_t>(i);
    c.network_name = names[i];
    info.classes.push_back(c);
  }
  return encode_message(info);
}

// ---- string-table entry lists ----

struct ForgeEntry {
  std::optional<std::uint32_t> skip;                       // none: the next index
  std::optional<std::string> key;
  std::optional<std::pair<unsigned, unsigned>> history;    // position, prefix length
  std::optional<Bytes> user_data;
  // When set, the user data is snappy-compressed before writing. The flag bit itself is written
  // only if the table's flags have bit 0 set.
  bool compressed = false;
};

struct TableSettings {
  // With fixed set, user data takes exactly fixed_bits bits and has no length field.
  bool fixed = false;
  std::uint32_t fixed_bits = 0;
  std::uint32_t flags = 0;
  bool varint_bitcounts = false;
};

// Per entry: an increment bit (clear when skip is given, followed by the skip as a varint), then a
// key bit with an optional 5-plus-5-bit history reference and the key. A user-data bit and the
// data come last.
inline Bytes entry_list(const TableSettings& t, const std::vector<ForgeEntry>& entries) {
  BitWriter w;
  for (const auto& e : entries) {
    w.bit(!e.skip);
    if (e.skip) w.varint32(*e.skip);
    w.bit(e.key.has_value());
    if (e.key) {
      w.bit(e.history.has_value());
      if (e.history) w.bits(e.history->first, 5).bits(e.history->second, 5);
      w.cstring(*e.key);
    }
    w.bit(e.user_data.has_value());
    if (!e.user_data) continue;
    if (t.fixed) {
      for (std::size_t i = 0; i < e.user_data->size(); ++i) {
        // The last byte is cut to the bits left. With fixed_bits 12 and two bytes, the first takes
        // 8 bits and the second 4.
        const std::uint32_t left = t.fixed_bits - static_cast<std::uint32_t>(i) * 8;
        w.bits((*e.user_data)[i], left >= 8 ? 8 : left);
      }
      continue;
    }
    // The length counts the bytes written, so a compressed entry records its compressed size.
    const Bytes body = e.compressed ? snappy_block(*e.user_data) : *e.user_data;
    if (t.flags & 1) w.bit(e.compressed);
    if (t.varint_bitcounts) {
      w.ubitvar(static_cast<std::uint32_t>(body.size()));
    } else {
      w.bits(body.size(), 17);
    }
    w.byte_run(body);
  }
  return w.bytes;
}

inline Bytes create_table(const std::string& name, const TableSettings& t, const std::vector<ForgeEntry>& entries,
                          bool compress_data = false) {
  CSvcMsgCreateStringTable m;
  m.name = name;
  m.num_entries = static_cast<std::int32_t>(entries.size());
  m.user_data_fixed_size = t.fixed;
  m.user_data_size = static_cast<std::int32_t>(t.fixed_bits);
  m.flags = static_cast<std::int32_t>(t.flags);
  m.using_varint_bitcounts = t.varint_bitcounts;
  const Bytes data = entry_list(t, entries);
  // uncompressed_size is the entry list's size before any compression of the whole list.
  m.uncompressed_size = static_cast<std::int32_t>(data.size());
  m.data_compressed = compress_data;
  m.string_data = compress_data ? snappy_block(data) : data;
  return encode_message(m);
}

// t must be the settings the table was created with, because the list is written in that layout.
inline Bytes update_table(std::int32_t id, const TableSettings& t, const std::vector<ForgeEntry>& entries) {
  CSvcMsgUpdateStringTable m;
  m.table_id = id;
  m.num_changed_entries = static_cast<std::int32_t>(entries.size());
  m.string_data = entry_list(t, entries);
  return encode_message(m);
}

inline Bytes server_info(std::int32_t max_classes) {
  CSvcMsgServerInfo info;
  info.max_classes = max_classes;
  return encode_message(info);
}

// ---- entity data ----

struct EntityCommand {
  // The enum values are the two-bit codes written before each entity.
  enum Kind { Update = 0, Nothing = 1, Create = 2, Delete = 3 } kind = Update;
  std::uint32_t index = 0;
  std::uint32_t class_id = 0;
  std::uint32_t serial = 0;
  std::function<void(BitWriter&)> update;  // paths and values
};

inline Bytes packet_entities(std::uint32_t class_id_bits, const std::vector<EntityCommand>& commands) {
  BitWriter w;
  std::int64_t index = -1;
  for (const auto& c : commands) {
    // Each index is stored as the gap to the previous one minus one, starting from -1, so indexes
    // 1 then 3 write 1 and 1. Commands must therefore come in increasing index order.
    w.ubitvar(static_cast<std::uint32_t>(c.index - index - 1));
    index = c.index;
    w.bits(static_cast<unsigned>(c.kind), 2);
    if (c.kind == EntityCommand::Create) {
      // Create adds the class id, a 17-bit serial and a zero varint before the fields.
      w.bits(c.class_id, class_id_bits).bits(c.serial, 17).varint32(0);
    }
    // Only Create and Update carry fields, and only when an update writer is set.
    if ((c.kind == EntityCommand::Create || c.kind == EntityCommand::Update) && c.update) c.update(w);
  }
  CSvcMsgPacketEntities m;
  m.max_entries = 8192;
  m.updated_entries = static_cast<std::int32_t>(commands.size());
  m.entity_data = w.bytes;
  m.server_tick = 7;
  Bytes bytes = encode_message(m);
  const Bytes serialized = Wire{}.blob(13, Bytes{1, 2, 3}).bytes;  // the encoder never writes this field
  // The extra field is appended after the encoded body; protobuf parsers read fields in any order
  // as one message.
  bytes.insert(bytes.end(), serialized.begin(), serialized.end());
  return bytes;
}

}  // namespace tickreel::test
