/*
 * Decodes one entity update in two passes. First, ops from the shared codec are applied to a
 * running path, and each resulting path is stored in the decoder's reusable array until the end
 * op. Then one value per stored path is read in the same order and set in the state tree, with the
 * serializer mapping each path to its decoder.
 */
#include "entity/entity_reader.h"

#include "entity/field_decoder.h"
#include "entity/field_path_ops.h"

namespace tickreel {
namespace {

// True once a read of r asked for bits past the end of its data.
template <class Reader>
bool read_overran(const Reader& r) {
  if constexpr (requires { r.overrun(); }) {
    return r.overrun();
  } else {
    return false;
  }
}

}  // namespace

Status read_entity_fields(EntityDecoder& decoder, SliceReader& r, const Serializer& serializer, FieldState& root,
                          std::size_t* nodes_added) {
  // Preparing here means the path array is allocated by the first update actually read.
  if (!decoder.codec || decoder.paths.size() < kMaxFieldPathsPerUpdate) prepare_entity_decoder(decoder);
  const FieldPathCodec& codec = *decoder.codec;
  FieldPath* const paths = decoder.paths.data();
  const std::size_t capacity = decoder.paths.size();
  FieldPath path = FieldPath::root();
  std::size_t count = 0;
  for (;;) {
    const int op = read_field_path_op(codec, r);
    if (op == kFieldPathOpEnd) break;
    if (!apply_field_path_op(op, r, path)) {
      return TickreelError::malformed("field path op " + std::to_string(op) + " leaves the path's seven components");
    }
    // This is checked before storing, so at most `capacity` paths are ever kept.
    if (count == capacity) return TickreelError::malformed("more than 8192 field paths in one entity update");
    if (read_overran(r)) return TickreelError::malformed("entity field paths run past the end of the data");
    paths[count++] = path;
  }

  std::size_t nodes_created = 0;
  // The destructor writes the node count on every return, errors included, so the caller can
  // charge the nodes that a partial update left stored.
  struct Report {
    std::size_t* out;
    const std::size_t& n;
    ~Report() {
      if (out) *out = n;
    }
  } report{nodes_added, nodes_created};
  for (std::size_t i = 0; i < count; ++i) {
    const FieldPath& p = paths[i];
    // Passing the state lets a polymorphic pointer's type index pick the nested serializer. That
    // index was set by an earlier update or by an earlier value of this one.
    const FieldDecoder* d = decoder_for_path(serializer, p, &root.children);
    if (!d) return TickreelError::malformed("field path " + fmt_field_path(p) + " is outside the serializer");
    if (d->kind == FieldDecoderKind::PolymorphicPointer) {
      // The presence bit is the value; the type index that follows picks the derived serializer.
      const bool present = r.read_bit();
      const std::uint32_t type_index = r.read_ubitvar();
      field_state_set(root, p, FieldValue{present}, &nodes_created).type_index = type_index;
    } else {
      FieldValue value;
      if (!decode_field_value(*d, r, value)) {
        return TickreelError::malformed("bad value at field path " + fmt_field_path(p));
      }
      field_state_set(root, p, std::move(value), &nodes_created);
    }
    // The per-update limit is checked after each value, so a runaway update stops as soon as it
    // crosses kMaxNodesPerUpdate.
    if (nodes_created > kMaxNodesPerUpdate) return TickreelError::malformed("entity update grows the state too far");
  }
  if (read_overran(r)) return TickreelError::malformed("entity field values run past the end of the data");
  return Status::success();
}

}  // namespace tickreel
