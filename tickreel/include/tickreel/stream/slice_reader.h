#pragma once
// Bit reader over a borrowed byte array: bits are taken in byte order, each byte least-significant bit
// first. Reads past the end deliver zero bits and never fail; callers stop on bits_left()/bytes_left().
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "tickreel/bytes.h"

namespace tickreel {

class SliceReader {
 public:
  // Longest key or string stored by read_string(); longer texts are cut there.
  static constexpr std::size_t kMaxStringBytes = 512;

  explicit SliceReader(ByteView data)
      : data_(data.data()), size_(data.size()), total_bits_(data.size() * 8) {}
  // The reader borrows its bytes: a temporary buffer would leave it dangling.
  explicit SliceReader(Bytes&&) = delete;

  // Number of unread bits and whole bytes.
  std::size_t bits_left() const { return total_bits_ - pos_; }
  std::size_t bytes_left() const { return bits_left() / 8; }
  std::size_t position_bits() const { return pos_; }

  // The next n bits (0..64) without consuming them.
  std::uint64_t peek_bits(unsigned n) const {
    if (n == 0) return 0;
    const std::size_t byte = pos_ >> 3;
    const unsigned shift = static_cast<unsigned>(pos_ & 7);
    std::uint64_t v = load64(byte) >> shift;
    if (shift != 0 && n > 64 - shift) v |= static_cast<std::uint64_t>(load8(byte + 8)) << (64 - shift);
    return n >= 64 ? v : v & ((std::uint64_t{1} << n) - 1);
  }

  void consume_bits(std::size_t n) {
    if (n > total_bits_ - pos_) {
      overrun_ = true;
      pos_ = total_bits_;
    } else {
      pos_ += n;
    }
  }

  // True once any read asked for bits past the end of the data (those bits read as zero).
  bool overrun() const { return overrun_; }

  // n from 0 to 64.
  std::uint64_t read_bits(unsigned n) {
    const std::uint64_t v = peek_bits(n);
    consume_bits(n);
    return v;
  }

  bool read_bit() {
    if (pos_ >= total_bits_) {
      overrun_ = true;
      return false;
    }
    const bool bit = (data_[pos_ >> 3] >> (pos_ & 7)) & 1;
    ++pos_;
    return bit;
  }

  // Base-128 varint of at most five bytes; the fifth byte ends it whatever its top bit.
  std::uint32_t read_varint32() {
    std::uint32_t result = 0;
    for (unsigned i = 0; i < 5; ++i) {
      const auto byte = static_cast<std::uint32_t>(read_bits(8));
      result |= (byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) break;
    }
    return result;
  }

  // Base-128 varint without a byte limit; group k lands at bit 7k modulo 64.
  std::uint64_t read_varint64() {
    std::uint64_t result = 0;
    unsigned shift = 0;
    while (true) {
      const auto byte = read_bits(8);
      result |= (byte & 0x7F) << (shift & 63);
      if ((byte & 0x80) == 0 || bits_left() == 0) break;
      shift += 7;
    }
    return result;
  }

  // Six bits: four value bits and a two-bit selector for 0, 4, 8 or 28 more bits.
  std::uint32_t read_ubitvar() {
    const auto v = static_cast<std::uint32_t>(read_bits(6));
    static constexpr unsigned kExtra[4] = {0, 4, 8, 28};
    const unsigned extra = kExtra[v >> 4];
    if (extra == 0) return v & 15;
    return (v & 15) | static_cast<std::uint32_t>(read_bits(extra) << 4);
  }

  std::uint64_t read_raw_u64() { return read_bits(64); }

  // Bytes up to a zero byte (consumed, not stored), at most kMaxStringBytes stored, as UTF-8 text with
  // invalid sequences replaced.
  std::string read_string();

  // Exactly n bytes from the current bit position, or nothing (and nothing consumed) when fewer than n
  // whole bytes are left.
  std::optional<Bytes> read_message_bytes(std::uint32_t n) {
    Bytes out;
    if (!read_message_bytes_into(n, out)) return std::nullopt;
    return out;
  }
  // Same, into a caller's buffer (reused between messages); false leaves the reader unchanged.
  bool read_message_bytes_into(std::uint32_t n, Bytes& out);
  // Same, without a copy when the bytes start on a byte boundary: a view into the data then, else into
  // `scratch`, which receives them realigned.
  std::optional<ByteView> read_message_view(std::uint32_t n, Bytes& scratch) {
    if (bytes_left() < n) return std::nullopt;
    if ((pos_ & 7) == 0) {
      const ByteView view(data_ + (pos_ >> 3), n);
      pos_ += std::size_t{n} * 8;
      return view;
    }
    if (!read_message_bytes_into(n, scratch)) return std::nullopt;
    return ByteView(scratch.data(), n);
  }

 private:
  std::uint8_t load8(std::size_t byte) const { return byte < size_ ? data_[byte] : 0; }
  std::uint64_t load64(std::size_t byte) const {
    std::uint64_t v = 0;
    if (byte + 8 <= size_) {
      std::memcpy(&v, data_ + byte, 8);  // little-endian host
    } else {
      for (std::size_t i = 0; byte + i < size_ && i < 8; ++i) v |= std::uint64_t{data_[byte + i]} << (8 * i);
    }
    return v;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t total_bits_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

inline std::string slice_reader_read_string(SliceReader& reader) { return reader.read_string(); }

}  // namespace tickreel
