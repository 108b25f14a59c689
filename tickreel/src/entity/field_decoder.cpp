/*
 * Turns bits from a SliceReader into FieldValue variants. The wire form is chosen first by the
 * FieldDecoder's kind, then by the encoding and bit count in its params. decode_field_value
 * switches on the kind. Float, vector and angle kinds share decode_float, decode_quantized_float,
 * decode_coord and decode_normal. Each skip form calls its matching decoder and drops the result,
 * so it consumes exactly the same bits. String and byte values pass through lossy_utf8, so every
 * text value comes out as valid UTF-8.
 */
#include "entity/field_decoder.h"

#include <bit>
#include <cmath>
#include <string>

namespace tickreel {
namespace {

// Text from bytes with every maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    // These are the bounds for the second byte. E0 and F0 raise the floor to refuse overlong
    // forms, ED lowers the ceiling to refuse surrogates, and F4 lowers it to stop above U+10FFFF.
    // Later continuation bytes always take 80..BF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = 1;
    bool ok = true;
    for (; j <= need; ++j) {
      if (i + j >= n) {
        ok = false;
        break;
      }
      const std::uint8_t b = p[i + j];
      const std::uint8_t blo = j == 1 ? lo : 0x80;
      const std::uint8_t bhi = j == 1 ? hi : 0xBF;
      if (b < blo || b > bhi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(p + i), need + 1);
      i += need + 1;
    } else {
      // The failing byte is not consumed and is examined again as a new start. For example, E2 82
      // 41 gives one U+FFFD for E2 82, then 'A'. A sequence cut off by the end of the data fails
      // the same way.
      out += "\xEF\xBF\xBD";
      i += j;  // the lead byte and the valid continuation bytes seen
    }
  }
  return out;
}

// Undoes the zigzag mapping: even codes are non-negative and odd codes negative. For example, 4
// gives 2, and 3 gives 1 ^ 0xFFFFFFFF = -2.
std::int32_t zigzag(std::uint32_t u) { return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1))); }

float bits_to_float(std::uint32_t u) { return std::bit_cast<float>(u); }

std::uint32_t value_bits(std::int32_t bit_count) {
  // Serializers reject bit counts above 32; clamp anyway so no read can exceed 32 bits here.
  return bit_count < 0 ? 0u : (bit_count > 32 ? 32u : static_cast<std::uint32_t>(bit_count));
}

// Maps an n-bit step count onto a full turn. With n = 8, u = 64 gives 64 x 360 / 256 = 90 degrees.
float angle_bits(SliceReader& r, std::uint32_t n) {
  const auto u = static_cast<std::uint32_t>(r.read_bits(n));
  return (static_cast<float>(u) * 360.0f) / std::ldexp(1.0f, static_cast<int>(n % 32));
}

// A precise angle is 20 bits over the full turn starting at -180 degrees: 0 is -180, 2^19 is 0.
float precise_angle(SliceReader& r) {
  const auto u = static_cast<std::uint32_t>(r.read_bits(20));
  return (static_cast<float>(u) * 360.0f) / 1048576.0f - 180.0f;
}

bool read_string_value(SliceReader& r, FieldValue& out) {
  std::uint8_t buf[kMaxFieldStringBytes];
  std::size_t n = 0;
  for (;;) {
    // The zero is tested before the length, so exactly kMaxFieldStringBytes bytes followed by a
    // terminator are accepted. Only a further non-zero byte fails.
    const auto b = static_cast<std::uint8_t>(r.read_bits(8));
    if (b == 0) break;
    if (n == kMaxFieldStringBytes) return false;
    buf[n++] = b;
  }
  out = lossy_utf8(buf, n);
  return true;
}

bool read_bytes_value(SliceReader& r, FieldValue& out) {
  const std::uint32_t n = r.read_varint32();
  // The length is checked against the bytes left before any read, so a corrupt length fails here.
  // A failed read_message_bytes also returns false.
  if (n > r.bytes_left()) return false;
  const auto bytes = r.read_message_bytes(n);
  if (!bytes) return false;
  out = lossy_utf8(bytes->data(), bytes->size());
  return true;
}

}  // namespace

float decode_coord(SliceReader& r) {
  // Both presence flags come first, and when both are zero no sign bit follows. The integer is
  // sent minus one in 14 bits and the fraction in 5 bits of 1/32. So flags 1,1, sign 1, integer 2
  // and fraction 16 decode to -(3 + 0.5) = -3.5.
  const bool has_int = r.read_bit();
  const bool has_frac = r.read_bit();
  if (!has_int && !has_frac) return 0.0f;
  const bool negative = r.read_bit();
  float v = 0.0f;
  if (has_int) v = static_cast<float>(r.read_bits(14) + 1);
  if (has_frac) v += static_cast<float>(r.read_bits(5)) * 0.03125f;
  return negative ? -v : v;
}

float decode_quantized_float(const QuantizedFloat& q, SliceReader& r) {
  if (q.bit_count == 32) return bits_to_float(static_cast<std::uint32_t>(r.read_bits(32)));
  // Each set flag adds one marker bit, tested in the order round-down, round-up, zero. The first
  // true bit returns low, high or 0.0 with no value bits.
  if ((q.flags & kQfRoundDown) && r.read_bit()) return q.low;
  if ((q.flags & kQfRoundUp) && r.read_bit()) return q.high;
  if ((q.flags & kQfEncodeZero) && r.read_bit()) return 0.0f;
  const auto u = static_cast<std::uint32_t>(r.read_bits(q.bit_count > 32 ? 32 : q.bit_count));
  // Only when no marker hits are the value bits read and placed on the grid low + u x (high - low)
  // x dec_mul.
  return ((static_cast<float>(u) * (q.high - q.low)) * q.dec_mul) + q.low;
}

void skip_quantized_float(const QuantizedFloat& q, SliceReader& r) { (void)decode_quantized_float(q, r); }

float decode_float(const FieldDecoder& decoder, SliceReader& r) {
  const FieldParams& p = decoder.params;
  // Coord, Simtime and Runetime override the bit count. Simtime counts ticks of 1/30 s, so a
  // varint of 60 gives 2.0. After these, a 32-bit count means a raw float. Anything else uses the
  // quantized set-up already stored in the decoder.
  switch (p.encoding) {
    case FieldEncoding::Coord: return decode_coord(r);
    case FieldEncoding::Simtime: return static_cast<float>(r.read_varint32()) / 30.0f;
    case FieldEncoding::Runetime: return bits_to_float(static_cast<std::uint32_t>(r.read_bits(value_bits(p.bit_count))));
    default: break;
  }
  if (p.bit_count == 32) return bits_to_float(static_cast<std::uint32_t>(r.read_bits(32)));
  return decode_quantized_float(decoder.quantized, r);
}

float decode_float(const FieldParams& params, SliceReader& r) {
  FieldDecoder d;
  d.kind = FieldDecoderKind::Float;
  d.params = params;
  // These conditions mirror the branches of decode_float, so the quantized set-up is built only
  // when decode_float will use it. The two must stay in step.
  if (params.encoding != FieldEncoding::Coord && params.encoding != FieldEncoding::Simtime &&
      params.encoding != FieldEncoding::Runetime && params.bit_count != 32) {
    d.quantized = quantized_float_params(params);
  }
  return decode_float(d, r);
}

void skip_float(const FieldDecoder& decoder, SliceReader& r) { (void)decode_float(decoder, r); }

std::array<float, 3> decode_normal(SliceReader& r) {
  // Same bit pattern as the encoder's kNormalStep, so magnitudes 0..2047 span about 0..1.
  const float k = bits_to_float(0x3A001002u);
  const bool has_x = r.read_bit();
  const bool has_y = r.read_bit();
  float x = 0.0f, y = 0.0f;
  if (has_x) {
    const bool neg = r.read_bit();
    x = static_cast<float>(r.read_bits(11)) * k;
    if (neg) x = -x;
  }
  if (has_y) {
    const bool neg = r.read_bit();
    y = static_cast<float>(r.read_bits(11)) * k;
    if (neg) y = -y;
  }
  // Only z's sign is sent; its size is rebuilt so the vector has unit length. For example, x = 0.6
  // and y = 0 give z = sqrt(1 - 0.36) = 0.8. When x and y already reach length 1, z is 0.
  const bool neg_z = r.read_bit();
  const float s = x * x + y * y;
  float z = s < 1.0f ? static_cast<float>(std::sqrt(1.0 - static_cast<double>(s))) : 0.0f;
  if (neg_z) z = -z;
  return {x, y, z};
}

FieldValue decode_vector(const FieldDecoder& decoder, SliceReader& r) {
  // Dimensions 2 and 4 decode each component with decode_float. Every other dimension, 3 included,
  // decodes three components, and only that case honours Normal.
  switch (decoder.dimension) {
    case 2: {
      const float x = decode_float(decoder, r);
      const float y = decode_float(decoder, r);
      return std::array<float, 2>{x, y};
    }
    case 4: {
      std::array<float, 4> v{};
      for (auto& c : v) c = decode_float(decoder, r);
      return v;
    }
    default: {
      if (decoder.params.encoding == FieldEncoding::Normal) return decode_normal(r);
      std::array<float, 3> v{};
      for (auto& c : v) c = decode_float(decoder, r);
      return v;
    }
  }
}

void skip_vector(const FieldDecoder& decoder, SliceReader& r) { (void)decode_vector(decoder, r); }

FieldValue decode_qangle(const FieldParams& params, SliceReader& r) {
  const std::uint32_t n = value_bits(params.bit_count);
  // The order of checks matters. Pitch-yaw sends two angles and roll is always 0, even at 32 bits.
  // Next, 32 bits means three raw floats. Next, precise or zero bits means presence bits, then
  // values. Otherwise, three n-bit angles are read.
  if (params.encoding == FieldEncoding::QAnglePitchYaw) {
    const float pitch = angle_bits(r, n);
    const float yaw = angle_bits(r, n);
    return std::array<float, 3>{pitch, yaw, 0.0f};
  }
  if (n == 32) {
    std::array<float, 3> v{};
    for (auto& c : v) c = bits_to_float(static_cast<std::uint32_t>(r.read_bits(32)));
    return v;
  }
  if (params.encoding == FieldEncoding::QAnglePrecise || n == 0) {
    const bool precise = params.encoding == FieldEncoding::QAnglePrecise;
    // All three presence bits precede any value, and an absent component stays 0. Precise values
    // take 20 bits; the zero-bit form uses the coord encoding.
    const bool present[3] = {r.read_bit(), r.read_bit(), r.read_bit()};
    std::array<float, 3> v{};
    for (int i = 0; i < 3; ++i) {
      if (present[i]) v[i] = precise ? precise_angle(r) : decode_coord(r);
    }
    return v;
  }
  const float a = angle_bits(r, n);
  const float b = angle_bits(r, n);
  const float c = angle_bits(r, n);
  return std::array<float, 3>{a, b, c};
}

void skip_qangle(const FieldParams& params, SliceReader& r) { (void)decode_qangle(params, r); }

FieldValue decode_signed(const FieldParams& params, SliceReader& r) {
  // Fixed8 reads a raw byte. Otherwise a zigzag varint is cut to 8 bits, so an out-of-range value
  // wraps instead of failing.
  if (params.encoding == FieldEncoding::Fixed8) return static_cast<std::int8_t>(r.read_bits(8));
  return static_cast<std::int8_t>(zigzag(r.read_varint32()));
}

FieldValue decode_unsigned(const FieldParams& params, SliceReader& r) {
  if (params.encoding == FieldEncoding::Fixed8) return static_cast<std::uint8_t>(r.read_bits(8));
  return static_cast<std::uint8_t>(r.read_varint32());
}

void skip_int8(const FieldParams& params, SliceReader& r) {
  if (params.encoding == FieldEncoding::Fixed8) {
    r.consume_bits(8);
  } else {
    (void)r.read_varint32();
  }
}

FieldValue decode_unsigned64(const FieldParams& params, SliceReader& r) {
  if (params.encoding == FieldEncoding::Fixed64) return static_cast<std::uint64_t>(r.read_raw_u64());
  return static_cast<std::uint64_t>(r.read_varint64());
}

void skip_unsigned64(const FieldParams& params, SliceReader& r) { (void)decode_unsigned64(params, r); }

bool decode_field_value(const FieldDecoder& d, SliceReader& r, FieldValue& out) {
  switch (d.kind) {
    case FieldDecoderKind::Boolean: out = r.read_bit(); return true;
    case FieldDecoderKind::String: return read_string_value(r, out);
    case FieldDecoderKind::Bytes: return read_bytes_value(r, out);
    case FieldDecoderKind::Signed8: out = decode_signed(d.params, r); return true;
    case FieldDecoderKind::Signed16: out = static_cast<std::int16_t>(zigzag(r.read_varint32())); return true;
    case FieldDecoderKind::Signed32: out = zigzag(r.read_varint32()); return true;
    case FieldDecoderKind::Unsigned8: out = decode_unsigned(d.params, r); return true;
    case FieldDecoderKind::Unsigned16: out = static_cast<std::uint16_t>(r.read_varint32()); return true;
    case FieldDecoderKind::Unsigned32: out = r.read_varint32(); return true;
    case FieldDecoderKind::Vector: out = decode_vector(d, r); return true;
    case FieldDecoderKind::Unsigned64: out = decode_unsigned64(d.params, r); return true;
    case FieldDecoderKind::Float: out = decode_float(d, r); return true;
    case FieldDecoderKind::QuantizedFloat: out = decode_quantized_float(d.quantized, r); return true;
    case FieldDecoderKind::QAngle: out = decode_qangle(d.params, r); return true;
    // Only the presence bit becomes the value. The type index after it is consumed and discarded,
    // so the next field starts at the right bit.
    case FieldDecoderKind::PolymorphicPointer:
      out = r.read_bit();
      (void)r.read_ubitvar();
      return true;
  }
  return false;
}

bool skip_field_value(const FieldDecoder& d, SliceReader& r) {
  switch (d.kind) {
    // These kinds have their own skip form. The rest decode into a discarded value, so a malformed
    // String or Bytes value still makes the skip return false.
    case FieldDecoderKind::Signed8:
    case FieldDecoderKind::Unsigned8: skip_int8(d.params, r); return true;
    case FieldDecoderKind::Vector: skip_vector(d, r); return true;
    case FieldDecoderKind::Unsigned64: skip_unsigned64(d.params, r); return true;
    case FieldDecoderKind::Float: skip_float(d, r); return true;
    case FieldDecoderKind::QuantizedFloat: skip_quantized_float(d.quantized, r); return true;
    case FieldDecoderKind::QAngle: skip_qangle(d.params, r); return true;
    default: {
      FieldValue ignored;
      return decode_field_value(d, r, ignored);
    }
  }
}

}  // namespace tickreel
