// Reading one entity update (field paths, then their values) into a field state.
#pragma once

#include "entity/entity.h"
#include "entity/field.h"
#include "entity/field_state.h"
#include "tickreel/error.h"
#include "tickreel/stream/slice_reader.h"

namespace tickreel {

// Most tree nodes one update may add to a state (real updates add at most a few thousand); a larger
// growth is malformed data. Together with the live-node budget of the entity tables this bounds memory.
inline constexpr std::size_t kMaxNodesPerUpdate = std::size_t{1} << 15;

// Reads one update from r and stores its values in root. Malformed data (a bad op, more than 8192
// paths, a path outside the serializer, a bad value, data that ends early) gives a Malformed error;
// values read before the fault stay stored.
// `nodes_added`, when given, receives the number of nodes the update appended.
Status read_entity_fields(EntityDecoder& decoder, SliceReader& r, const Serializer& serializer, FieldState& root,
                          std::size_t* nodes_added = nullptr);

}  // namespace tickreel
