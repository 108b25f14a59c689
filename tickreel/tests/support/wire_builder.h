/*
 * Builds test input bytes by hand: hex text, Protocol Buffers fields with Wire, packet message bit
 * streams with BitWriter, and whole demo files with DemoBuilder. The builders nest. Wire bytes
 * often serve as message payloads, BitWriter::message lays those messages into a bit stream, and
 * DemoBuilder::packet wraps the stream as field 3 of a packet command. finish then appends the
 * file info command and writes its offset into the header. Each builder method appends to its
 * buffer and returns *this for chaining.
 */
#pragma once
// A small DSL for building test fixtures: Protocol Buffers wire bytes, little-endian bit streams,
// packet message runs and whole demo files.
#include <snappy.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tickreel/bytes.h"

namespace tickreel::test {

// "0A 04 61" -> bytes.
inline Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the pending high half of a byte, -1 when none. Non-hex characters such as spaces are
  // skipped, and an odd trailing digit is dropped. Example: "0A 04 61" gives 0x0A 0x04 0x61.
  int nibble = -1;
  for (const char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

// The characters as they are, with no terminating zero.
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Protocol Buffers wire builder.
struct Wire {
  Bytes bytes;

  // Appends bytes with no key or length.
  Wire& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  Wire& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // Seven bits per byte, lowest first; the high bit marks that more bytes follow. Example: 300
  // gives 0xAC 0x02.
  Wire& varint(std::uint64_t v) {
    while (v >= 0x80) {
      bytes.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // Field number shifted left by 3, ORed with the wire type. Example: field 1 with type 2 gives
  // 0x0A.
  Wire& key(std::uint32_t number, unsigned wire_type) { return varint(std::uint64_t{number} << 3 | wire_type); }
  Wire& u(std::uint32_t number, std::uint64_t v) { return key(number, 0).varint(v); }
  // A negative value is cast to its 64-bit two's-complement form, so it always takes ten varint
  // bytes.
  Wire& i(std::uint32_t number, std::int64_t v) { return u(number, static_cast<std::uint64_t>(v)); }
  // Zigzag maps signed to unsigned so small magnitudes stay short: 0 -> 0, -1 -> 1, 1 -> 2, -2 ->
  // 3.
  Wire& zigzag(std::uint32_t number, std::int32_t v) {
    return u(number, (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
  }
  // Wire type 5: four bytes, least significant first.
  Wire& fixed32(std::uint32_t number, std::uint32_t v) {
    key(number, 5);
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    return *this;
  }
  Wire& f32(std::uint32_t number, float v) {
    std::uint32_t bits;
    // Copies the float's bit pattern unchanged.
    std::memcpy(&bits, &v, 4);
    return fixed32(number, bits);
  }
  // Wire type 2: length as a varint, then the bytes.
  Wire& str(std::uint32_t number, std::string_view s) {
    key(number, 2).varint(s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Wire& blob(std::uint32_t number, const Bytes& b) {
    key(number, 2).varint(b.size());
    return raw(b);
  }
  // A nested message is written as a length-delimited field holding the sub-builder's bytes.
  Wire& msg(std::uint32_t number, const Wire& sub) { return blob(number, sub.bytes); }
  // The view refers to `bytes`, so it is valid only while this Wire lives and is not appended to.
  operator ByteView() const { return bytes; }  // NOLINT(implicit)
};

// Little-endian bit stream writer (first bit written is bit 0 of the first byte).
struct BitWriter {
  Bytes bytes;
  std::size_t bit_count = 0;

  // Writes the n low bits of value, lowest first, and opens a zero byte at each byte boundary.
  // Example: bits(5, 3) then bits(1, 1) gives the first byte 0x0D.
  BitWriter& bits(std::uint64_t value, unsigned n) {
    for (unsigned k = 0; k < n; ++k) {
      if (bit_count % 8 == 0) bytes.push_back(0);
      if ((value >> k) & 1) bytes.back() |= static_cast<std::uint8_t>(1u << (bit_count % 8));
      ++bit_count;
    }
    return *this;
  }
  BitWriter& bit(bool b) { return bits(b ? 1 : 0, 1); }
  BitWriter& byte_run(const Bytes& b) {
    for (auto v : b) bits(v, 8);
    return *this;
  }
  // The same varint layout as Wire::varint, but written through bits so it may start at any bit
  // offset.
  BitWriter& varint32(std::uint32_t v) {
    while (v >= 0x80) {
      bits((v & 0x7F) | 0x80, 8);
      v >>= 7;
    }
    return bits(v, 8);
  }
  // A 6-bit head holds the low 4 bits plus a 2-bit selector in bits 4-5, followed by 0, 4, 8 or 28
  // remaining bits. Example: 300 (< 4096) gives head 12|32 = 44, then 300 >> 4 = 18 in 8 bits.
  BitWriter& ubitvar(std::uint32_t v) {
    if (v < 16) return bits(v, 6);
    if (v < 256) return bits((v & 15) | 16, 6).bits(v >> 4, 4);
    if (v < 4096) return bits((v & 15) | 32, 6).bits(v >> 4, 8);
    return bits((v & 15) | 48, 6).bits(v >> 4, 28);
  }
  // Each character as 8 bits, then a zero byte as terminator.
  BitWriter& cstring(std::string_view s) {
    for (char c : s) bits(static_cast<std::uint8_t>(c), 8);
    return bits(0, 8);
  }
  // One packet message: id, size, payload.
  BitWriter& message(std::uint32_t id, const Bytes& payload) {
    // The id as ubitvar and the payload size as varint32, so neither is byte-aligned once a
    // preceding message leaves the stream mid-byte.
    ubitvar(id).varint32(static_cast<std::uint32_t>(payload.size()));
    return byte_run(payload);
  }
};

// Compresses data with snappy into one block.
inline Bytes snappy_block(const Bytes& data) {
  std::string out;
  snappy::Compress(reinterpret_cast<const char*>(data.data()), data.size(), &out);
  return Bytes(out.begin(), out.end());
}

// A demo file: header, commands, and the file info command that the header points to.
struct DemoBuilder {
  // Eight signature bytes and eight zero bytes; finish writes the file info offset into bytes 8 to
  // 11.
  Bytes bytes = Bytes{'P', 'B', 'D', 'E', 'M', 'S', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0};

  // Layout: kind varint (with 0x40 set when compressed), tick, body size, body. The size counts
  // the compressed body when compression is used.
  DemoBuilder& command(std::uint32_t kind, std::uint32_t tick, const Bytes& payload, bool compressed = false) {
    Wire w;
    const Bytes body = compressed ? snappy_block(payload) : payload;
    w.varint(compressed ? (kind | 0x40) : kind).varint(tick).varint(body.size()).raw(body);
    bytes.insert(bytes.end(), w.bytes.begin(), w.bytes.end());
    return *this;
  }
  // A packet command (kind 7) carrying the given message bits.
  DemoBuilder& packet(std::uint32_t tick, const BitWriter& messages) {
    // Command kind 7, whose payload is the message bit stream as field 3.
    return command(7, tick, Wire{}.blob(3, messages.bytes).bytes);
  }
  // Appends the file info command and points the header at it.
  Bytes finish(const Bytes& file_info = Wire{}.u(2, 100).bytes) {
    // Taken before the command is appended, so it is the first byte of the file info command. It
    // is then written little-endian into header bytes 8 to 11. The default file info holds field 2
    // = 100.
    const auto offset = static_cast<std::uint32_t>(bytes.size());
    command(2, 0, file_info);
    for (int k = 0; k < 4; ++k) bytes[8 + k] = static_cast<std::uint8_t>(offset >> (8 * k));
    return bytes;
  }
};

}  // namespace tickreel::test
