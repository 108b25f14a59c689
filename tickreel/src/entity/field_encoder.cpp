/*
 * Writes FieldValue variants to a BitStreamWriter in the wire form the decoder reads. The form is
 * chosen by the FieldDecoder's kind, then by the encoding and bit count in its params.
 * encode_field_value checks that the variant holds the kind's exact alternative and then
 * dispatches. Float, vector and angle kinds share encode_float_with, encode_quantized_float,
 * encode_coord and angle_step. Lossy forms write a value the decoder can produce, and out-of-range
 * or NaN inputs saturate instead of failing.
 */
#include "entity/field_encoder.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace tickreel {
namespace {

// Nearest single-precision number to 1/2047: the step of normal components.
const float kNormalStep = std::bit_cast<float>(0x3A001002u);

std::uint32_t zigzag32(std::int32_t v) {
  // Inverse of the decoder's zigzag. For example, -2 gives 0xFFFFFFFC ^ 0xFFFFFFFF = 3, and 2
  // gives 4.
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}

// Truncation to unsigned 32 bits with saturation: negative values and NaN give 0.
std::uint32_t encode_saturate_u32(float v) {
  // The test !(v > 0) also sends NaN to 0. 4294967296.0f is exactly 2^32, the first value that no
  // longer fits.
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::int32_t encode_saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  // The bounds are ±2^31 as floats, so the cast never sees an out-of-range value.
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

TickreelError wrong_variant(const char* wanted, const FieldValue& found) {
  return TickreelError::io(std::string("Tried to read as ") + wanted + ", Found " + fmt_field_value(found));
}

template <class T>
const T* as(const FieldValue& v) {
  // get_if gives null unless the variant holds exactly T. So an int32 passed for an Unsigned32
  // field is refused, not converted.
  return std::get_if<T>(&v);
}

void write_string(BitStreamWriter& w, const std::string& s) {
  w.write_bytes(as_bytes(s));
  w.write_bits(0, 8);
}

// Both float forms share everything but where the quantized set-up comes from.
template <class Quantized>
void encode_float_with(const FieldParams& p, BitStreamWriter& w, float value, Quantized&& quantized) {
  // The callable runs only on the quantized path. The FieldParams form therefore builds its set-up
  // only when needed, and the FieldDecoder form hands out its stored one.
  switch (p.encoding) {
    case FieldEncoding::Coord: encode_coord(w, value); return;
    case FieldEncoding::Simtime: {
      // Ticks of 1/30 s, halves away from zero.
      w.write_varint(encode_saturate_u32(std::round(value * 30.0f)));
      return;
    }
    case FieldEncoding::Runetime: {
      const auto n = static_cast<unsigned>(p.bit_count < 0 ? 0 : (p.bit_count > 32 ? 32 : p.bit_count));
      w.write_bits(std::bit_cast<std::uint32_t>(value), n);
      return;
    }
    default: break;
  }
  if (p.bit_count == 32) {
    w.write_bits(std::bit_cast<std::uint32_t>(value), 32);
    return;
  }
  encode_quantized_float(quantized(), w, value);
}

void encode_angles(const FieldParams& p, BitStreamWriter& w, const std::array<float, 3>& a) {
  const auto n = static_cast<unsigned>(p.bit_count < 0 ? 0 : (p.bit_count > 32 ? 32 : p.bit_count));
  // A component counts as present when it is non-zero, and NaN counts as present. An absent
  // component reads back as 0.
  auto present = [](float c) { return c != 0.0f || std::isnan(c); };
  if (p.encoding == FieldEncoding::QAnglePitchYaw) {
    // Roll is never written, because the decoder always makes it 0.
    if (n == 0) return;
    w.write_bits(angle_step(a[0], n), n);
    w.write_bits(angle_step(a[1], n), n);
    return;
  }
  // A 32-bit angle travels as raw floats under every encoding but pitch-yaw, as the decoder reads it.
  if (n == 32) {
    for (float c : a) w.write_bits(std::bit_cast<std::uint32_t>(c), 32);
    return;
  }
  if (p.encoding == FieldEncoding::QAnglePrecise || n == 0) {
    // All presence bits go before any value, in the order the decoder reads them.
    for (float c : a) w.write_bit(present(c));
    for (float c : a) {
      if (!present(c)) continue;
      if (p.encoding == FieldEncoding::QAnglePrecise) {
        w.write_bits(angle_step(c, 20, kPreciseAngleStart), 20);
      } else {
        encode_coord(w, c);
      }
    }
    return;
  }
  for (float c : a) w.write_bits(angle_step(c, n), n);
}

}  // namespace

std::uint32_t angle_step(float degrees, unsigned n, double start_degrees) {
  // Counts n-bit steps of a turn from start_degrees, rounded to nearest, and keeps the low n bits
  // so angles wrap. With n = 8, 90 gives 64. -90 gives -64 & 0xFF = 192, which the decoder reads
  // back as 270.
  if (n == 0 || std::isnan(degrees)) return 0;
  const double turns = (static_cast<double>(degrees) - start_degrees) / 360.0;
  const double steps = std::nearbyint(turns * std::ldexp(1.0, static_cast<int>(n)));
  // Saturate far outside the 128-bit range the step could take, then keep the low n bits.
  std::int64_t whole = 0;
  // The clamp keeps the double-to-int64 conversion in range, where it would otherwise be
  // undefined.
  if (steps >= 9.2e18) {
    whole = std::numeric_limits<std::int64_t>::max();
  } else if (steps <= -9.2e18) {
    whole = std::numeric_limits<std::int64_t>::min();
  } else {
    whole = static_cast<std::int64_t>(steps);
  }
  const std::uint64_t mask = n >= 32 ? 0xFFFFFFFFull : (std::uint64_t{1} << n) - 1;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole) & mask);
}

void encode_signed(const FieldParams& params, BitStreamWriter& w, std::int8_t value) {
  if (params.encoding == FieldEncoding::Fixed8) {
    w.write_bits(static_cast<std::uint8_t>(value), 8);
  } else {
    w.write_varint(zigzag32(value));
  }
}

void encode_unsigned(const FieldParams& params, BitStreamWriter& w, std::uint8_t value) {
  if (params.encoding == FieldEncoding::Fixed8) {
    w.write_bits(value, 8);
  } else {
    w.write_varint(value);
  }
}

void encode_unsigned64(const FieldParams& params, BitStreamWriter& w, std::uint64_t value) {
  if (params.encoding == FieldEncoding::Fixed64) {
    w.write_bits(value, 64);
  } else {
    w.write_varint(value);
  }
}

void encode_coord(BitStreamWriter& w, float value) {
  // Integer and fraction are truncated from the magnitude. For example, 2.99 gives i = 2 and f =
  // 95 % 32 = 31, which reads back as 2.96875. Magnitudes under 1/32 write only the two zero
  // flags, so the sign bit is set only at -1/32 or below.
  const float a = std::fabs(value);
  const std::uint32_t i = encode_saturate_u32(std::trunc(a));
  const std::uint32_t f = encode_saturate_u32(std::trunc(a * 32.0f)) % 32;
  w.write_bit(i != 0);
  w.write_bit(f != 0);
  if (i == 0 && f == 0) return;
  w.write_bit(value <= -0.03125f);
  // The integer is stored minus one to match the decoder's + 1. The flag has already said whether
  // it is absent.
  if (i != 0) w.write_bits(i - 1, 14);
  if (f != 0) w.write_bits(f, 5);
}

void encode_quantized_float(const QuantizedFloat& q, BitStreamWriter& w, float value) {
  if (q.bit_count == 32) {
    w.write_bits(std::bit_cast<std::uint32_t>(value), 32);
    return;
  }
  // One marker bit is written per set flag, in the decoder's order low, high, zero. A false is
  // written for each flag passed, and a true at the first match, which ends the value. With no
  // match, all markers are false and the grid value follows.
  const bool low_marker = (q.flags & kQfRoundDown) != 0;
  const bool high_marker = (q.flags & kQfRoundUp) != 0;
  const bool zero_marker = (q.flags & kQfEncodeZero) != 0;
  int match = -1;  // 0 low, 1 high, 2 zero
  if (low_marker && value == q.low) {
    match = 0;
  } else if (high_marker && value == q.high) {
    match = 1;
  } else if (zero_marker && value == 0.0f) {
    match = 2;
  }
  const bool held[3] = {low_marker, high_marker, zero_marker};
  for (int k = 0; k < 3; ++k) {
    if (!held[k]) continue;
    if (k == match) {
      w.write_bit(true);
      return;
    }
    w.write_bit(false);
  }
  if (q.bit_count == 0) return;
  const std::uint32_t bits = q.bit_count > 32 ? 32 : q.bit_count;
  const std::uint64_t largest = (std::uint64_t{1} << bits) - 1;
  // The nearest number on the decoder's own grid (low + u x (high - low) x dec_mul), so that every value
  // the decoder yields comes back as the number it was read from.
  std::uint64_t u = 0;
  // Values above high saturate to the top step, and values below low or NaN give 0. For example,
  // with low 0 and step 0.5, 3.2 gives n = round(6.4) = 6, which reads back as 3.0.
  if (value > q.high) {
    u = largest;
  } else if (value >= q.low) {
    const double step = static_cast<double>(q.high - q.low) * static_cast<double>(q.dec_mul);
    const double n = step > 0.0 ? std::nearbyint((static_cast<double>(value) - q.low) / step) : 0.0;
    u = !(n > 0.0) ? 0 : (n >= static_cast<double>(largest) ? largest : static_cast<std::uint64_t>(n));
  }
  w.write_bits(u, bits);
}

void encode_float(const FieldParams& params, BitStreamWriter& w, float value) {
  encode_float_with(params, w, value, [&] { return quantized_float_params(params); });
}

void encode_float(const FieldDecoder& decoder, BitStreamWriter& w, float value) {
  encode_float_with(decoder.params, w, value, [&]() -> const QuantizedFloat& { return decoder.quantized; });
}

void encode_normal_component(BitStreamWriter& w, float component) {
  // Truncates toward zero to a magnitude capped at 2047, with a separate sign bit. For example,
  // 0.6 gives 1228, which reads back as about 0.5999. The 64-bit negation keeps INT32_MIN from
  // overflowing.
  const std::int32_t n = encode_saturate_i32(std::trunc(component * 2047.0f));
  const std::uint32_t magnitude = n < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(n))
                                        : static_cast<std::uint32_t>(n);
  w.write_bit(component <= -kNormalStep);
  w.write_bits(magnitude > 2047 ? 2047 : magnitude, 11);
}

Status encode_vector(const FieldDecoder& decoder, BitStreamWriter& w, const FieldValue& value) {
  switch (decoder.dimension) {
    case 2: {
      const auto v = field_value_as_vec2(value);
      if (!v) return TickreelError::io("expected vec2");
      for (float c : v.value()) encode_float(decoder, w, c);
      return Status::success();
    }
    case 4: {
      const auto v = field_value_as_vec4(value);
      if (!v) return TickreelError::io("expected vec4");
      for (float c : v.value()) encode_float(decoder, w, c);
      return Status::success();
    }
    default: {
      const auto v = field_value_as_vec3(value);
      if (!v) return TickreelError::io("expected vec3");
      const auto& c = v.value();
      if (decoder.params.encoding == FieldEncoding::Normal) {
        // A component under one step is left out, matching the decoder's 0 for an absent
        // component. Only z's sign is sent and the decoder rebuilds its size, so a non-unit vector
        // may come back changed.
        const bool has_x = std::fabs(c[0]) >= kNormalStep;
        const bool has_y = std::fabs(c[1]) >= kNormalStep;
        w.write_bit(has_x);
        w.write_bit(has_y);
        if (has_x) encode_normal_component(w, c[0]);
        if (has_y) encode_normal_component(w, c[1]);
        w.write_bit(c[2] <= -kNormalStep);
        return Status::success();
      }
      for (float x : c) encode_float(decoder, w, x);
      return Status::success();
    }
  }
}

Status encode_qangle(const FieldParams& params, BitStreamWriter& w, const FieldValue& value) {
  const auto v = field_value_as_vec3(value);
  if (!v) return TickreelError::io("expected vec3");
  encode_angles(params, w, v.value());
  return Status::success();
}

Status encode_field_value(const FieldDecoder& d, BitStreamWriter& w, const FieldValue& value,
                          std::uint32_t type_index) {
  switch (d.kind) {
    case FieldDecoderKind::Boolean:
      if (const auto* b = as<bool>(value)) {
        w.write_bit(*b);
        return Status::success();
      }
      return wrong_variant("Boolean", value);
    case FieldDecoderKind::String:
      if (const auto* s = as<std::string>(value)) {
        write_string(w, *s);
        return Status::success();
      }
      return wrong_variant("String", value);
    case FieldDecoderKind::Bytes:
      // Bytes share the std::string alternative with String. They carry a varint length instead of
      // a terminator, matching read_bytes_value.
      if (const auto* s = as<std::string>(value)) {
        w.write_varint(static_cast<std::uint32_t>(s->size()));
        w.write_bytes(as_bytes(*s));
        return Status::success();
      }
      return wrong_variant("String", value);
    case FieldDecoderKind::Signed8:
      if (const auto* x = as<std::int8_t>(value)) {
        encode_signed(d.params, w, *x);
        return Status::success();
      }
      return wrong_variant("i8", value);
    case FieldDecoderKind::Signed16:
      if (const auto* x = as<std::int16_t>(value)) {
        w.write_varint(zigzag32(*x));
        return Status::success();
      }
      return wrong_variant("i16", value);
    case FieldDecoderKind::Signed32:
      if (const auto* x = as<std::int32_t>(value)) {
        w.write_varint(zigzag32(*x));
        return Status::success();
      }
      return wrong_variant("i32", value);
    case FieldDecoderKind::Unsigned8:
      if (const auto* x = as<std::uint8_t>(value)) {
        encode_unsigned(d.params, w, *x);
        return Status::success();
      }
      return wrong_variant("u8", value);
    case FieldDecoderKind::Unsigned16:
      if (const auto* x = as<std::uint16_t>(value)) {
        w.write_varint(*x);
        return Status::success();
      }
      return wrong_variant("u16", value);
    case FieldDecoderKind::Unsigned32:
      if (const auto* x = as<std::uint32_t>(value)) {
        w.write_varint(*x);
        return Status::success();
      }
      return wrong_variant("u32", value);
    case FieldDecoderKind::Vector: return encode_vector(d, w, value);
    case FieldDecoderKind::Unsigned64:
      if (const auto* x = as<std::uint64_t>(value)) {
        encode_unsigned64(d.params, w, *x);
        return Status::success();
      }
      return wrong_variant("u64", value);
    case FieldDecoderKind::Float:
      if (const auto* x = as<float>(value)) {
        encode_float(d, w, *x);
        return Status::success();
      }
      return wrong_variant("Float", value);
    case FieldDecoderKind::QuantizedFloat:
      if (const auto* x = as<float>(value)) {
        encode_quantized_float(d.quantized, w, *x);
        return Status::success();
      }
      return wrong_variant("Float", value);
    case FieldDecoderKind::QAngle: return encode_qangle(d.params, w, value);
    case FieldDecoderKind::PolymorphicPointer:
      if (const auto* b = as<bool>(value)) {
        w.write_bit(*b);
        w.write_ubitvar(type_index);
        return Status::success();
      }
      return wrong_variant("Boolean", value);
  }
  return TickreelError::io("unknown field decoder kind");
}

}  // namespace tickreel
