#include "tickreel/stream/snappy_deflate.h"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace tickreel {
namespace {

constexpr std::size_t kMinMatch = 4;        // bytes a repeat must have to become a copy
constexpr std::size_t kMaxOffset = 0xFFFF;  // the reach of a two-byte offset
constexpr int kMaxTableBits = 16;

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint32_t hash_of(std::uint32_t word, int shift) { return (word * 0x1E35A7BDu) >> shift; }

// How many bytes at `a` equal those at `b` (a < b), up to `end`; eight at a time.
std::size_t match_length(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* end) {
  const std::uint8_t* start = b;
  while (end - b >= 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) {
      const std::uint64_t diff = x ^ y;
      // The first differing byte (the lowest address is the lowest byte on a little-endian machine).
      if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(b - start) + static_cast<std::size_t>(std::countr_zero(diff)) / 8;
      } else {
        return static_cast<std::size_t>(b - start) + static_cast<std::size_t>(std::countl_zero(diff)) / 8;
      }
    }
    a += 8;
    b += 8;
  }
  while (b < end && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<std::size_t>(b - start);
}

void put_varint32(Bytes& out, std::uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// A literal of n >= 1 bytes: its length less one in the tag, or in 1 to 4 bytes after it.
void put_literal(Bytes& out, const std::uint8_t* p, std::size_t n) {
  const std::size_t m = n - 1;
  if (m < 60) {
    out.push_back(static_cast<std::uint8_t>(m << 2));
  } else {
    int bytes = 1;
    while (bytes < 4 && (m >> (8 * bytes)) != 0) ++bytes;
    out.push_back(static_cast<std::uint8_t>((59 + bytes) << 2));
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(m >> (8 * i)));
  }
  out.insert(out.end(), p, p + n);
}

// One copy element of 4 to 64 bytes: two bytes for a short one close by, else three.
void put_copy_element(Bytes& out, std::size_t offset, std::size_t length) {
  if (length < 12 && offset < 2048) {
    out.push_back(static_cast<std::uint8_t>(1 | ((length - 4) << 2) | ((offset >> 8) << 5)));
    out.push_back(static_cast<std::uint8_t>(offset));
  } else {
    out.push_back(static_cast<std::uint8_t>(2 | ((length - 1) << 2)));
    out.push_back(static_cast<std::uint8_t>(offset));
    out.push_back(static_cast<std::uint8_t>(offset >> 8));
  }
}

// A copy of any length >= 4, in elements of at most 64 bytes, none shorter than 4.
void put_copy(Bytes& out, std::size_t offset, std::size_t length) {
  while (length >= 68) {
    put_copy_element(out, offset, 64);
    length -= 64;
  }
  if (length > 64) {
    put_copy_element(out, offset, 60);
    length -= 60;
  }
  put_copy_element(out, offset, length);
}

}  // namespace

Result<Bytes> snappy_deflate(ByteView data) {
  const std::size_t n = data.size();
  if (n > 0xFFFFFFFFu) return TickreelError::io("cannot compress " + std::to_string(n) + " bytes in one block");
  Bytes out;
  out.reserve(n + n / 6 + 32);  // the most a block can take
  put_varint32(out, static_cast<std::uint32_t>(n));
  const std::uint8_t* p = data.data();
  if (n <= kMinMatch) {
    if (n > 0) put_literal(out, p, n);
    return out;
  }
  // Positions (plus one; 0: none) by the hash of the four bytes there: the latest position wins.
  int bits = 8;
  while (bits < kMaxTableBits && (std::size_t{1} << bits) < n) ++bits;
  std::vector<std::uint32_t> table(std::size_t{1} << bits, 0);
  const int shift = 32 - bits;
  const std::size_t last = n - kMinMatch;  // the last position with four bytes to hash
  std::size_t literal_start = 0;
  std::size_t i = 0;
  while (i <= last) {
    const std::uint32_t word = load32(p + i);
    std::uint32_t& slot = table[hash_of(word, shift)];
    const std::size_t seen = slot;
    slot = static_cast<std::uint32_t>(i + 1);
    if (seen == 0 || i - (seen - 1) > kMaxOffset || load32(p + seen - 1) != word) {
      ++i;
      continue;
    }
    const std::size_t from = seen - 1;
    const std::size_t length = kMinMatch + match_length(p + from + kMinMatch, p + i + kMinMatch, p + n);
    if (i > literal_start) put_literal(out, p + literal_start, i - literal_start);
    put_copy(out, i - from, length);
    const std::size_t end = i + length;
    for (std::size_t k = i + 1; k < end && k <= last; ++k) {
      table[hash_of(load32(p + k), shift)] = static_cast<std::uint32_t>(k + 1);
    }
    i = end;
    literal_start = end;
  }
  if (literal_start < n) put_literal(out, p + literal_start, n - literal_start);
  return out;
}

}  // namespace tickreel
