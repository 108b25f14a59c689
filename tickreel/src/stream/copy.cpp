/*
 * Copies bit ranges out of a byte buffer into a BitStreamWriter, splitting each range into a
 * partial leading byte, whole bytes and a partial trailing byte.
 */
#include "stream/copy.h"

#include <string>

namespace tickreel {

Status BitStreamWriter::append_bits_from_bytes(ByteView source, std::uint32_t bit_count) {
  const std::size_t whole = bit_count / 8;
  const unsigned rest = bit_count % 8;
  // For bit_count 13, one whole byte is written and then the low 5 bits of source[1], so 2 source
  // bytes are needed.
  if (source.size() < whole + (rest ? 1 : 0)) {
    return TickreelError::io("not enough source bytes for requested bit count");
  }
  write_bytes(source.first(whole));
  if (rest) write_bits(source[whole], rest);
  return Status::success();
}

Status copy_bits(ByteView source, std::uint64_t start_bit, std::uint64_t bit_count, BitStreamWriter& writer) {
  const std::uint64_t total = std::uint64_t{source.size()} * 8;
  // Comparing against total - start_bit avoids the overflow that start_bit + bit_count could hit.
  if (start_bit > total || bit_count > total - start_bit) {
    return TickreelError::io("bit range " + std::to_string(start_bit) + "+" + std::to_string(bit_count) +
                             " lies outside the " + std::to_string(total) + " source bits");
  }
  if (bit_count == 0) return Status::success();
  const std::uint64_t end = start_bit + bit_count;
  // Head: up to the first byte boundary (not beyond the end).
  std::uint64_t a = (start_bit + 7) & ~std::uint64_t{7};
  if (a > end) a = end;
  // The head shifts out the bits below start_bit. For start_bit 5 and bit_count 20 it writes 3
  // bits of byte 0, then the middle writes bytes 1 and 2, then the tail writes 1 bit of byte 3.
  if (a > start_bit) writer.write_bits(source[start_bit >> 3] >> (start_bit & 7), static_cast<unsigned>(a - start_bit));
  // Middle: whole bytes.
  const std::uint64_t middle_end = end & ~std::uint64_t{7};
  if (middle_end > a) {
    writer.write_bytes(source.subspan(a >> 3, (middle_end - a) >> 3));
    a = middle_end;
  }
  // Tail: the bits of the last, partial byte.
  if (end > a) writer.write_bits(source[a >> 3], static_cast<unsigned>(end - a));
  return Status::success();
}

}  // namespace tickreel
