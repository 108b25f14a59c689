// Reading one entity update (or instance baseline) for re-encoding: its paths with the position of the
// finishing op, and each value with the decoder that read it. The same rules as the entity reader.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <memory>
#include <vector>

#include "entity/entity.h"
#include "entity/field.h"
#include "entity/field_path.h"
#include "entity/field_state.h"
#include "stream/bit_writer.h"
#include "tickreel/error.h"
#include "tickreel/stream/slice_reader.h"

namespace tickreel {

// Appends the update's paths to `paths` and answers the bit position where the finishing op begins.
Result<std::uint64_t> read_update_paths(const FieldPathCodec& codec, SliceReader& r, std::vector<FieldPath>& paths);

// Reads the value at `path` and stores it into `root` (a pointer keeps its derived-type index); answers the
// decoder it used. `nodes` counts the tree nodes the store added.
Result<const FieldDecoder*> read_value_into(const Serializer& serializer, SliceReader& r, const FieldPath& path,
                                            FieldState& root, std::size_t& nodes);

// A value as the output will carry it: its bits, and the value that a reader decodes from them (quantized,
// truncated or wrapped as the layout makes it), which is what the writer's own state keeps.
struct EncodedValue {
  Bytes bits;
  std::uint32_t bit_count = 0;
  FieldValue read_back;
};
// Fails with the encoder's error, or when the bits do not read back (a string longer than readers accept).
Result<EncodedValue> encode_for_output(const FieldDecoder& decoder, const FieldValue& value, std::uint32_t type_index);

// Node budget of the entity tables, as the reader keeps it.
Status charge_nodes(EntityTables& tables, Entity& entity, std::size_t nodes);
void empty_entity_state(EntityTables& tables, Entity& entity);

// The dotted name of a path, or the path's own text (kept in `unnamed`) for a field that the name lookup
// does not reach (the fields of a derived serializer behind a pointer).
std::shared_ptr<const std::string> field_name_or_path(
    const Serializer& serializer, const FieldPath& path,
    std::unordered_map<std::string, std::shared_ptr<const std::string>>& unnamed);

// The path with the components beyond its last one cleared (readers leave stale ones there).
FieldPath normalized_path(const FieldPath& path);

}  // namespace tickreel
