// Append-only bit stream over a caller's byte buffer, in the bit order of the demo readers: bit k of the
// stream is bit (k mod 8) of byte (k div 8), least significant first. Anything a SliceReader has read can be
// written back unchanged, and a value it decodes can be encoded in place.
#pragma once

#include <cstdint>
#include <cstring>

#include "tickreel/bytes.h"
#include "tickreel/error.h"

namespace tickreel {

class BitStreamWriter {
 public:
  // The writer appends to `output`, which the caller owns and takes back after align().
  explicit BitStreamWriter(Bytes& output) : out_(output) {}
  BitStreamWriter(const BitStreamWriter&) = delete;
  BitStreamWriter& operator=(const BitStreamWriter&) = delete;

  // Appends the low n bits of value (n from 0 to 64).
  void write_bits(std::uint64_t value, unsigned n) {
    if (n == 0) return;
    if (n < 64) value &= (std::uint64_t{1} << n) - 1;
    const unsigned total = pending_bits_ + n;
    if (total >= 64) {
      const std::uint64_t word = pending_ | (value << pending_bits_);
      append_word(word, 8);
      pending_ = pending_bits_ == 0 ? 0 : value >> (64 - pending_bits_);
      pending_bits_ = total - 64;
    } else {
      pending_ |= value << pending_bits_;
      pending_bits_ = total;
    }
    drain();
  }

  void write_bit(bool bit) { write_bits(bit ? 1 : 0, 1); }

  // Each byte as 8 bits; one copy when the stream stands on a byte boundary.
  void write_bytes(ByteView bytes) {
    if (bytes.empty()) return;
    if (pending_bits_ == 0) {
      out_.insert(out_.end(), bytes.begin(), bytes.end());
      return;
    }
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);  // little-endian host
      write_bits(word, 64);
    }
    for (; i < bytes.size(); ++i) write_bits(bytes[i], 8);
  }

  void write_zero_bits(std::uint32_t n) {
    while (n >= 64) {
      write_bits(0, 64);
      n -= 64;
    }
    write_bits(0, n);
  }

  // Zero bits up to the next byte boundary, so that every bit is in the output.
  void align() {
    if (pending_bits_ != 0) write_bits(0, 8 - pending_bits_);
  }

  // Selector-prefixed integer: 4 value bits and a 2-bit selector adding 0, 4, 8 or 28 bits.
  void write_ubitvar(std::uint32_t v) {
    if (v < 16) {
      write_bits(v, 6);
      return;
    }
    const unsigned selector = v < 256 ? 1 : (v < 4096 ? 2 : 3);
    static constexpr unsigned kExtra[4] = {0, 4, 8, 28};
    write_bits((selector << 4) | (v & 15), 6);
    write_bits(v >> 4, kExtra[selector]);
  }

  // Unsigned LEB128 continuing the bit stream (not aligned): 7 bits a group, least significant first.
  void write_varint(std::uint64_t v) {
    while (v >= 0x80) {
      write_bits((v & 0x7F) | 0x80, 8);
      v >>= 7;
    }
    write_bits(v, 8);
  }
  // Zig-zag form: 0, -1, 1, -2 become 0, 1, 2, 3.
  void write_signed_varint(std::int32_t v) {
    write_varint((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
  }

  // The first bit_count bits of source. Fails with "IO error: not enough source bytes for requested bit
  // count", writing nothing, when source holds fewer than ceil(bit_count / 8) bytes.
  Status append_bits_from_bytes(ByteView source, std::uint32_t bit_count);

  // Bits written so far.
  std::uint64_t bit_position() const { return std::uint64_t{out_.size()} * 8 + pending_bits_; }

 private:
  void append_word(std::uint64_t word, unsigned bytes) {
    const std::size_t at = out_.size();
    out_.resize(at + bytes);
    std::memcpy(out_.data() + at, &word, bytes);  // little-endian host
  }
  // Moves the whole bytes of pending_ to the output; fewer than 8 bits stay.
  void drain() {
    if (pending_bits_ < 8) return;
    const unsigned bytes = pending_bits_ / 8;
    append_word(pending_, bytes);
    pending_ = bytes == 8 ? 0 : pending_ >> (8 * bytes);
    pending_bits_ -= 8 * bytes;
  }

  Bytes& out_;
  std::uint64_t pending_ = 0;
  unsigned pending_bits_ = 0;
};

}  // namespace tickreel
