/*
 * Reads strings and byte runs from a bit-packed slice whose position pos_ counts bits, copying
 * whole bytes at once when the position allows.
 */
#include "tickreel/stream/slice_reader.h"

#include "tickreel/text.h"

namespace tickreel {

std::string SliceReader::read_string() {
  char text[kMaxStringBytes];
  std::size_t stored = 0;
  bool terminated = false;
  while (bits_left() >= 8) {
    const auto byte = static_cast<char>(read_bits(8));
    if (byte == 0) {
      terminated = true;
      break;
    }
    // Bytes beyond kMaxStringBytes are still consumed up to the terminator but are not kept.
    if (stored < kMaxStringBytes) text[stored++] = byte;
  }
  // Asking for one bit more than remains leaves the reader past its end, so the missing terminator
  // shows to callers as an overrun.
  if (!terminated) consume_bits(bits_left() + 1);  // the data ended inside the string
  return utf8_lossy(std::string_view(text, stored));
}

bool SliceReader::read_message_bytes_into(std::uint32_t n, Bytes& out) {
  if (bytes_left() < n) return false;
  out.resize(n);
  if (n == 0) return true;
  if ((pos_ & 7) == 0) {
    std::memcpy(out.data(), data_ + (pos_ >> 3), n);
    pos_ += std::size_t{n} * 8;
    return true;
  }
  // Unaligned: each output word joins two neighbouring input words at the bit offset.
  const unsigned shift = static_cast<unsigned>(pos_ & 7);
  std::size_t byte = pos_ >> 3;
  std::size_t i = 0;
  // Each step reads 9 input bytes to produce 8; with shift 3, output byte 0 is input bits 3 to 10.
  // Bytes the word loop cannot cover, near the end of the output or input, are read bit by bit
  // below.
  for (; i + 8 <= n && byte + 9 <= size_; i += 8, byte += 8) {
    std::uint64_t lo;
    std::memcpy(&lo, data_ + byte, 8);
    const std::uint64_t v = (lo >> shift) | (std::uint64_t{data_[byte + 8]} << (64 - shift));
    std::memcpy(out.data() + i, &v, 8);
  }
  pos_ += i * 8;
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(read_bits(8));
  return true;
}

}  // namespace tickreel
