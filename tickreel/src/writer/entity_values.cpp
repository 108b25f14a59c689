/*
 * Reads one entity update the way the entity reader does, encodes values for output and keeps the
 * entity node budget. read_update_paths runs first and leaves the reader at the first value;
 * read_value_into then reads the values in path order, each choosing its decoder from the state
 * stored so far. encode_for_output gives both the bits and the value a reader will decode from
 * them, which is what callers store. charge_nodes and empty_entity_state move the same counts on
 * the entity and on the tables, and field_name_or_path gives each value a shared name pointer.
 */
#include "writer/entity_values.h"

#include "entity/entity_reader.h"
#include "entity/field_decoder.h"
#include "entity/field_encoder.h"
#include "entity/field_lookup.h"
#include "entity/field_path_ops.h"

namespace tickreel {

Result<std::uint64_t> read_update_paths(const FieldPathCodec& codec, SliceReader& r, std::vector<FieldPath>& paths) {
  FieldPath path = FieldPath::root();
  for (;;) {
    // The position is taken before the op is read, so at the finishing op it is where that op
    // begins.
    const std::uint64_t position = r.position_bits();
    const int op = read_field_path_op(codec, r);
    if (op == kFieldPathOpEnd) {
      if (r.overrun()) return TickreelError::malformed("entity field paths run past the end of the data");
      return position;
    }
    if (!apply_field_path_op(op, r, path)) {
      return TickreelError::malformed("field path op " + std::to_string(op) + " leaves the path's seven components");
    }
    // The limit is checked before the push, so at most kMaxFieldPathsPerUpdate paths are kept.
    if (paths.size() == kMaxFieldPathsPerUpdate) {
      return TickreelError::malformed("more than 8192 field paths in one entity update");
    }
    // A path built from bits past the end is not stored.
    if (r.overrun()) return TickreelError::malformed("entity field paths run past the end of the data");
    paths.push_back(path);
  }
}

Result<const FieldDecoder*> read_value_into(const Serializer& serializer, SliceReader& r, const FieldPath& path,
                                            FieldState& root, std::size_t& nodes) {
  const FieldDecoder* d = decoder_for_path(serializer, path, &root.children);
  if (!d) return TickreelError::malformed("field path " + fmt_field_path(path) + " is outside the serializer");
  if (d->kind == FieldDecoderKind::PolymorphicPointer) {
    const bool present = r.read_bit();
    // A pointer carries a presence bit followed by its derived-type index; the stored value is the
    // presence bit.
    const std::uint32_t type_index = r.read_ubitvar();
    field_state_set(root, path, FieldValue{present}, &nodes).type_index = type_index;
  } else {
    FieldValue value;
    if (!decode_field_value(*d, r, value)) {
      return TickreelError::malformed("bad value at field path " + fmt_field_path(path));
    }
    field_state_set(root, path, std::move(value), &nodes);
  }
  // `nodes` accumulates over every call of one update, so the limit holds for the whole update.
  if (nodes > kMaxNodesPerUpdate) return TickreelError::malformed("entity update grows the state too far");
  if (r.overrun()) return TickreelError::malformed("entity field values run past the end of the data");
  return d;
}

Result<EncodedValue> encode_for_output(const FieldDecoder& decoder, const FieldValue& value, std::uint32_t type_index) {
  EncodedValue out;
  BitStreamWriter w(out.bits);
  if (auto st = encode_field_value(decoder, w, value, type_index); !st) return st.take_error();
  // The count is taken before padding: 13 written bits give 2 bytes and a bit_count of 13.
  const std::uint64_t bits = w.bit_position();
  w.align();
  if (bits > 0xFFFFFFFFu) return TickreelError::io("field value of more than 4 GiB");
  out.bit_count = static_cast<std::uint32_t>(bits);
  SliceReader r(out.bits);
  if (decoder.kind == FieldDecoderKind::PolymorphicPointer) {
    out.read_back = r.read_bit();
    (void)r.read_ubitvar();
  } else if (!decode_field_value(decoder, r, out.read_back)) {
    return TickreelError::io("the value " + fmt_field_value(value) + " cannot be read back from its field's layout");
  }
  return out;
}

Status charge_nodes(EntityTables& tables, Entity& entity, std::size_t nodes) {
  entity.nodes += nodes;
  tables.live_nodes += nodes;
  // The nodes are added before the check, so they remain counted when it fails.
  if (tables.live_nodes > kMaxLiveEntityNodes) {
    return TickreelError::malformed("entity states grow beyond " + std::to_string(kMaxLiveEntityNodes) + " nodes");
  }
  return Status::success();
}

void empty_entity_state(EntityTables& tables, Entity& entity) {
  entity.state = FieldState{};
  tables.live_nodes -= entity.nodes;
  entity.nodes = 0;
}

std::shared_ptr<const std::string> field_name_or_path(
    const Serializer& serializer, const FieldPath& path,
    std::unordered_map<std::string, std::shared_ptr<const std::string>>& unnamed) {
  // The cache is keyed by whole path records: without the stale components every path finds its one entry.
  const FieldPath key = normalized_path(path);
  // The serializer's cache comes first, then the name lookup, and only then the path's text.
  if (const auto it = serializer.path_to_name.find(key); it != serializer.path_to_name.end()) return it->second;
  if (auto name = field_name_for_path(serializer, key)) return name;
  std::string text = fmt_field_path(key);
  auto& kept = unnamed[text];
  // Repeated unnamed paths share one string instead of allocating one per value.
  if (!kept) kept = std::make_shared<const std::string>(std::move(text));
  return kept;
}

FieldPath normalized_path(const FieldPath& path) {
  FieldPath out;
  out.last = path.last;
  // With last 1 and components 3, 5, 9, the result has components 3, 5, 0 and zeros beyond.
  for (std::uint32_t i = 0; i < kFieldPathComponents; ++i) out.components[i] = i <= path.last ? path.components[i] : 0;
  return out;
}

}  // namespace tickreel
