// Writing field paths in the Huffman-coded operation form that entity updates carry.
#pragma once

#include <cstdint>
#include <span>

#include "entity/field_path.h"
#include "stream/bit_writer.h"
#include "tickreel/error.h"

namespace tickreel {

// The code of one op, found by walking the codec's tree (left before right, the root's bit first).
// "IO error: unknown field-path op" when no leaf carries the op; nothing is written then.
Status encode_field_path_op(const FieldPathCodec& codec, BitStreamWriter& w, int op);

// Each path relative to the one before it (the first relative to `previous`), with op 35 for a shorter
// path and op 26 otherwise, so that any path can follow any other. No end op is written.
Status write_field_paths(const FieldPathCodec& codec, BitStreamWriter& w, const FieldPath& previous,
                         std::span<const FieldPath> paths);

// Prefix 1, 01, 001, 0001 or 0000 before 2, 4, 10, 17 or 31 value bits.
void write_field_path_varint(BitStreamWriter& w, std::uint32_t value);

}  // namespace tickreel
