// Carrying unchanged bit ranges of a source buffer into a rewritten bit stream.
#pragma once

#include <cstdint>

#include "stream/bit_writer.h"
#include "tickreel/bytes.h"
#include "tickreel/error.h"

namespace tickreel {

// Appends source bits start_bit .. start_bit + bit_count - 1 in order, whatever the alignment of the range
// and of the writer. A range that does not lie within source fails with an I/O error and writes nothing:
// the ranges come from readers of outside data, so a wrong one must never read past the buffer.
Status copy_bits(ByteView source, std::uint64_t start_bit, std::uint64_t bit_count, BitStreamWriter& writer);

}  // namespace tickreel
