// Field value encoders: the decoders read back what they write, the exact layouts of the awkward cases,
// and the refusals of values of the wrong kind.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "entity/field.h"
#include "entity/field_decoder.h"
#include "entity/field_encoder.h"
#include "stream/bit_writer.h"
#include "support/bit_text.h"

namespace tickreel {
namespace {

// The bits one value is written as, in stream order.
std::string written(const FieldDecoder& d, const FieldValue& v) {
  Bytes out;
  BitStreamWriter w(out);
  const Status st = encode_field_value(d, w, v);
  EXPECT_TRUE(st.ok()) << st.error().message();
  // Read before align(), which pads to a byte boundary, so the padding never appears in the
  // returned bit text.
  const auto bits = w.bit_position();
  w.align();
  return bit_text(out, bits);
}

FieldParams params(FieldEncoding encoding, std::int32_t bit_count = 0, float low = 0, float high = 0,
                   std::int32_t flags = 0) {
  FieldParams p;
  p.encoding = encoding;
  p.bit_count = bit_count;
  p.low_value = low;
  p.high_value = high;
  p.encode_flags = flags;
  return p;
}

// The decoder depends on both the base type name and the parameters; with default parameters the
// name alone decides.
FieldDecoder decoder(const char* base, const FieldParams& p = {}) { return choose_field_decoder(base, p); }

bool same_value(const FieldValue& a, const FieldValue& b) {
  // Values holding different alternatives never match, even when they are numerically equal, such
  // as int16 1 and int32 1.
  if (a.index() != b.index()) return false;
  // Floats compare by bit pattern so that NaN and -0.0 count.
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Cannot throw, because the index check above guarantees that b holds the same T as a.
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, float>) {
          return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
        } else if constexpr (std::is_same_v<T, std::array<float, 2>> || std::is_same_v<T, std::array<float, 3>> ||
                             std::is_same_v<T, std::array<float, 4>>) {
          // Vectors apply the same bit-pattern rule to every component, so a single differing sign
          // of zero fails the whole vector.
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (std::bit_cast<std::uint32_t>(x[i]) != std::bit_cast<std::uint32_t>(y[i])) return false;
          }
          return true;
        } else {
          return x == y;
        }
      },
      a);
}

// Each case must round-trip: the decoder reads back a value identical bit for bit and stops at
// exactly the bit where the encoder stopped.
TEST(FieldEncoder, EveryKindReadsBackTheValueItWrote) {
  struct Case {
    const char* what;
    FieldDecoder decoder;
    FieldValue value;
  };
  // Only the kind is set and the other decoder fields keep their defaults; a pointer's value is a
  // bool.
  FieldDecoder pointer;
  pointer.kind = FieldDecoderKind::PolymorphicPointer;
  // Boundary values such as int8 -128, int32 max, uint8 255 and a uint64 with its top bit set
  // exercise the sign handling and width limits of each integer form. The string cases include
  // non-ASCII bytes and an empty string.
  const Case cases[] = {
      {"bool", decoder("bool"), true},
      {"bool false", decoder("CBodyComponent"), false},
      {"string", decoder("CUtlString"), std::string("h\xC3\xA9llo world")},
      {"empty string", decoder("char"), std::string()},
      {"bytes", decoder("CUtlBinaryBlock"), std::string("\x01\x02 block")},
      {"int8 varint", decoder("int8"), std::int8_t{-5}},
      {"int8 fixed", decoder("int8", params(FieldEncoding::Fixed8)), std::int8_t{-128}},
      {"int16", decoder("int16"), std::int16_t{-300}},
      {"int32", decoder("int32"), std::int32_t{-70000}},
      {"int32 max", decoder("int32"), std::int32_t{2147483647}},
      {"uint8 varint", decoder("uint8"), std::uint8_t{200}},
      {"uint8 fixed", decoder("BloodType", params(FieldEncoding::Fixed8)), std::uint8_t{255}},
      {"uint16", decoder("uint16"), std::uint16_t{60000}},
      {"uint32", decoder("CHandle"), std::uint32_t{4000000000u}},
      {"uint64 varint", decoder("uint64"), std::uint64_t{0xFEDCBA9876543210ull}},
      {"uint64 fixed", decoder("CStrongHandle", params(FieldEncoding::Fixed64)), std::uint64_t{0x8000000000000001ull}},
      {"float raw", decoder("float32", params(FieldEncoding::None, 32)), -1234.5678f},
      {"float coord", decoder("float32", params(FieldEncoding::Coord)), -16383.96875f},
      {"float simtime", decoder("GameTime_t", params(FieldEncoding::Simtime)), 1.5f},
      {"float runetime", decoder("float32", params(FieldEncoding::Runetime, 32)), 2.75f},
      {"float quantized", decoder("float32", params(FieldEncoding::None, 10, 0, 1023)), 512.0f},
      {"quantized kind", decoder("CNetworkedQuantizedFloat", params(FieldEncoding::None, 8, -1, 1)), 1.0f},
      {"vector2", decoder("Vector2D", params(FieldEncoding::None, 32)), std::array<float, 2>{1.25f, -3.5f}},
      {"vector3 coord", decoder("Vector", params(FieldEncoding::Coord)), std::array<float, 3>{1.5f, -2.25f, 0.0f}},
      {"vector4", decoder("Quaternion", params(FieldEncoding::None, 32)), std::array<float, 4>{0.5f, 0.5f, -0.5f, 1}},
      {"qangle pitch-yaw", decoder("QAngle", params(FieldEncoding::QAnglePitchYaw, 16)),
       std::array<float, 3>{90.0f, 270.0f, 0.0f}},
      {"qangle coord", decoder("QAngle"), std::array<float, 3>{0.0f, -45.5f, 10.0f}},
      {"qangle raw", decoder("QAngle", params(FieldEncoding::None, 32)), std::array<float, 3>{1.0f, 2.0f, 3.0f}},
      {"qangle 10 bits", decoder("QAngle", params(FieldEncoding::None, 10)), std::array<float, 3>{45.0f, 90.0f, 0.0f}},
      {"qangle precise", decoder("QAngle", params(FieldEncoding::QAnglePrecise, 20)),
       std::array<float, 3>{90.0f, 0.0f, -135.0f}},
      {"pointer", pointer, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    BitStreamWriter w(out);
    const Status st = encode_field_value(c.decoder, w, c.value);
    ASSERT_TRUE(st.ok()) << st.error().message();
    const auto bits = w.bit_position();
    w.align();
    SliceReader r(out);
    FieldValue back;
    // decode_field_value reports success as a bool and writes the decoded value into back.
    ASSERT_TRUE(decode_field_value(c.decoder, r, back));
    EXPECT_TRUE(same_value(back, c.value)) << fmt_field_value(back) << " vs " << fmt_field_value(c.value);
    // Equal positions show that the decoder consumed exactly the bits that were written, no more
    // and no fewer, so anything that follows would start at the right bit.
    EXPECT_EQ(r.position_bits(), bits);
  }
}

// Each case pins the written bits in stream order, with the first bit written on the left.
TEST(FieldEncoder, ExactLayouts) {
  struct Case {
    const char* what;
    FieldDecoder decoder;
    FieldValue value;
    const char* bits;
  };
  FieldDecoder pointer;
  pointer.kind = FieldDecoderKind::PolymorphicPointer;
  // Coord writes an integer-present flag, a fraction-present flag, a sign only when one of them is
  // set, and then the parts. The fraction takes 5 bits, so 0.01 * 32 = 0.32 gives no whole step:
  // both flags are 0, no sign follows, and the value is just "00".
  const auto coord = decoder("float32", params(FieldEncoding::Coord));
  // Simtime scales by 30 (1.5 gives 45), and a negative time such as -1 comes out as varint 0, the
  // same as a zero time.
  const auto simtime = decoder("float32", params(FieldEncoding::Simtime));
  // int16 -1 is the single byte 1, its zig-zag form. The pitch-yaw form writes only pitch and yaw,
  // 8 bits each, so the roll of 33 is absent; with a bit count of 0 nothing is written at all. A
  // true pointer is a set bit followed by six zero bits.
  const Case cases[] = {
      // has-int 0, has-frac 1, sign 1, then the fraction 16 in 5 bits.
      {"coord -0.5", coord, -0.5f, "011" "00001"},
      {"coord 0.01", coord, 0.01f, "00"},
      // 20000 keeps the low 14 bits of 19999 (0x4E1F -> 0x0E1F).
      {"coord 20000", coord, 20000.0f, "100" "11111000011100"},
      {"simtime 1.5", simtime, 1.5f, "10110100"},  // varint 45
      {"simtime -1", simtime, -1.0f, "00000000"},
      {"int16 -1", decoder("int16"), std::int16_t{-1}, "10000000"},
      {"uint8 200", decoder("uint8"), std::uint8_t{200}, "00010011" "10000000"},  // 0xC8 0x01
      // -90 degrees in 8 bits: -64 wraps to 192.
      {"pitch -90", decoder("QAngle", params(FieldEncoding::QAnglePitchYaw, 8)),
       std::array<float, 3>{-90.0f, 0.0f, 33.0f}, "00000011" "00000000"},
      {"pitch-yaw 0 bits", decoder("QAngle", params(FieldEncoding::QAnglePitchYaw, 0)),
       std::array<float, 3>{-90.0f, 1.0f, 0.0f}, ""},
      {"pointer", pointer, true, "1" "000000"},
      // Runetime keeps the low bit-count bits of the float's pattern (1.0 is 0x3F800000).
      {"runetime 0 bits", decoder("float32", params(FieldEncoding::Runetime, 0)), 1.0f, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(written(c.decoder, c.value), c.bits);
  }
}

TEST(FieldEncoder, NormalsTruncateTheirMagnitude) {
  const float k = std::bit_cast<float>(0x3A001002u);
  auto component = [](float c) {
    Bytes out;
    BitStreamWriter w(out);
    encode_normal_component(w, c);
    EXPECT_EQ(w.bit_position(), 12u);
    w.align();
    SliceReader r(out);
    const bool negative = r.read_bit();
    const auto magnitude = static_cast<std::uint32_t>(r.read_bits(11));
    return std::make_pair(negative, magnitude);
  };
  EXPECT_EQ(component(1.0f), std::make_pair(false, 2047u));
  // The sign is stored apart from the magnitude, so -1.0 keeps the full 2047.
  EXPECT_EQ(component(-1.0f), std::make_pair(true, 2047u));
  EXPECT_EQ(component(5 * k), std::make_pair(false, 4u));
  // Magnitudes above 1.0 are clamped to the largest number, 2047, the same as 1.0 itself.
  EXPECT_EQ(component(2.0f), std::make_pair(false, 2047u));

  // A normal without x and y present is three bits: the sign of z.
  const auto normal = decoder("Vector", params(FieldEncoding::Normal));
  EXPECT_EQ(written(normal, std::array<float, 3>{0.0f, 0.0f, -1.0f}), "001");
  // Flags "10" say that x is present and y is not. x follows as sign 0 with magnitude 2047, and
  // the last bit is the sign of z, which is 0 for a non-negative z.
  EXPECT_EQ(written(normal, std::array<float, 3>{1.0f, 0.0f, 0.0f}), "10" "0" "11111111111" "0");
}

TEST(FieldEncoder, QuantizedMarkersAndClamping) {
  // 8 bits over [-1, 1] with the high and the zero marker.
  QuantizedFloat q{8, -1.0f, 1.0f, 255.0f / 2.0f, 1.0f / 255.0f, 0.0f, kQfRoundUp | kQfEncodeZero};
  // With both markers enabled, the first bit is set for the high value and the second is set for
  // zero. The 8-bit number is written only when both markers are 0.
  auto bits = [&](float v) {
    Bytes out;
    BitStreamWriter w(out);
    encode_quantized_float(q, w, v);
    const auto n = w.bit_position();
    w.align();
    return bit_text(out, n);
  };
  // Zero is not the high value, so its first marker is 0 and the zero marker 1 ends the value: two
  // bits in all.
  EXPECT_EQ(bits(0.0f), "01");
  EXPECT_EQ(bits(1.0f), "1");
  EXPECT_EQ(bits(-5.0f), "00" "00000000");   // below low: low's number
  // Without marker flags no marker bits are written, and a value out of range clamps to the number
  // of the nearer end.
  q.flags = 0;
  EXPECT_EQ(bits(7.0f), "11111111");  // above high: high's number
  // A bit count of 0 writes nothing, whatever the value.
  q.bit_count = 0;
  EXPECT_EQ(bits(0.5f), "");
}

// For every n-bit number the decoder can read, encoding the float it yields must give back a float
// identical bit for bit, so decoded grid values survive re-encoding unchanged.
TEST(FieldEncoder, QuantizedGridValuesKeepTheirNumbers) {
  struct Case {
    std::int32_t bits, flags;
    float low, high;
  };
  // The flags cover no markers, single markers, and 8, which has no bits among the low three. The
  // ranges include ones centred on zero.
  const Case cases[] = {{10, 0, 0, 1023}, {8, 0, -1, 1}, {12, 1, 0, 360}, {15, 2, -4096, 4096}, {11, 8, 0, 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const auto d = decoder("float32", params(FieldEncoding::None, c.bits, c.low, c.high, c.flags));
    // The loop bound comes from the decoder's own bit count rather than c.bits, so it covers
    // exactly what the decoder reads.
    const auto n = d.quantized.bit_count;
    for (std::uint32_t u = 0; u < (1u << n); ++u) {
      Bytes in;
      // The decoder's reading of number u, with every marker bit 0.
      BitStreamWriter source(in);
      // m &= m - 1 clears the lowest set bit, so one 0 bit is written per marker among the low
      // three flag bits: flags 2 give one bit, and flags 8 give none.
      for (std::uint32_t m = d.quantized.flags & 7; m; m &= m - 1) source.write_bit(false);
      source.write_bits(u, n);
      source.align();
      SliceReader r(in);
      const float value = decode_quantized_float(d.quantized, r);
      FieldValue back;
      Bytes out;
      BitStreamWriter w(out);
      encode_quantized_float(d.quantized, w, value);
      w.align();
      SliceReader rr(out);
      // The re-encoded bits are read back through the full decode_field_value path, so that path's
      // handling of the same parameters is checked too.
      ASSERT_TRUE(decode_field_value(d, rr, back));
      ASSERT_EQ(std::bit_cast<std::uint32_t>(std::get<float>(back)), std::bit_cast<std::uint32_t>(value)) << u;
    }
  }
}

// Every angle the precise decoder yields is written back as the number it was read from. Precise angles
// count from -180 degrees; the number that reads as 0 degrees is written as an absent component.
TEST(FieldEncoder, PreciseAnglesAreTheDecodersExactInverse) {
  const auto d = decoder("QAngle", params(FieldEncoding::QAnglePrecise, 20));
  // All 2^20 = 1,048,576 numbers are tried, so every angle the decoder can produce for roll is
  // covered.
  for (std::uint32_t u = 0; u < (1u << 20); ++u) {
    Bytes in;
    BitStreamWriter wi(in);
    wi.write_bits(0b001, 3);  // only roll present
    wi.write_bits(u, 20);
    wi.align();
    SliceReader r(in);
    FieldValue value;
    ASSERT_TRUE(decode_field_value(d, r, value));
    Bytes out;
    BitStreamWriter w(out);
    ASSERT_TRUE(encode_field_value(d, w, value).ok());
    w.align();
    // 1 << 19 = 524288 lies halfway through a range that counts from -180, so it decodes to 0
    // degrees. Encoding that writes no component, and the three cleared flag bits pad out to a
    // single zero byte.
    if (u == (1u << 19)) {
      EXPECT_EQ((std::get<std::array<float, 3>>(value)[2]), 0.0f);
      EXPECT_EQ(out, Bytes{0});
      continue;
    }
    // For every other number, the re-encoded bytes equal the input exactly, flags and padding
    // included.
    ASSERT_EQ(out, in) << u;
  }
  // -180 is the number 0; +180 is the same direction.
  EXPECT_EQ(angle_step(-180.0f, 20, kPreciseAngleStart), 0u);
  EXPECT_EQ(angle_step(180.0f, 20, kPreciseAngleStart), 0u);
  EXPECT_EQ(angle_step(0.0f, 20, kPreciseAngleStart), 1u << 19);
  // The other angle forms count from 0 and wrap into their range.
  EXPECT_EQ(angle_step(-90.0f, 8), 192u);
  // 360 is a full turn and wraps to 0.
  EXPECT_EQ(angle_step(360.0f, 8), 0u);
  // A NaN angle yields step 0.
  EXPECT_EQ(angle_step(std::nanf(""), 20), 0u);
}

// A value of the wrong alternative, or a float vector of the wrong length, is refused with an IO
// error naming the expected kind. The writer must still be at bit 0, so nothing partial reaches
// the stream.
TEST(FieldEncoder, WrongVariantsAndVectorsAreRefusedWithoutWriting) {
  struct Case {
    FieldDecoder decoder;
    FieldValue value;
    const char* message;
  };
  FieldDecoder pointer;
  pointer.kind = FieldDecoderKind::PolymorphicPointer;
  // The pointer decoder expects a bool, so its message names Boolean, and QAngle asks for vec3
  // just as Vector does.
  const Case cases[] = {
      {decoder("bool"), std::int32_t{1}, "IO error: Tried to read as Boolean, Found Signed32(1)"},
      {decoder("CUtlString"), 1.0f, "IO error: Tried to read as String, Found Float(1.0)"},
      {decoder("CUtlBinaryBlock"), true, "IO error: Tried to read as String, Found Boolean(true)"},
      {decoder("int8"), std::int16_t{1}, "IO error: Tried to read as i8, Found Signed16(1)"},
      {decoder("int16"), std::int32_t{1}, "IO error: Tried to read as i16, Found Signed32(1)"},
      {decoder("int32"), std::uint32_t{1}, "IO error: Tried to read as i32, Found Unsigned32(1)"},
      {decoder("uint8"), std::int8_t{1}, "IO error: Tried to read as u8, Found Signed8(1)"},
      {decoder("uint16"), std::uint8_t{1}, "IO error: Tried to read as u16, Found Unsigned8(1)"},
      {decoder("uint32"), std::int32_t{-1}, "IO error: Tried to read as u32, Found Signed32(-1)"},
      {decoder("uint64"), std::uint32_t{1}, "IO error: Tried to read as u64, Found Unsigned32(1)"},
      {decoder("float32"), std::int32_t{3}, "IO error: Tried to read as Float, Found Signed32(3)"},
      {decoder("CNetworkedQuantizedFloat"), std::string("x"), "IO error: Tried to read as Float, Found String(\"x\")"},
      {pointer, std::uint8_t{1}, "IO error: Tried to read as Boolean, Found Unsigned8(1)"},
      {decoder("Vector2D"), std::array<float, 3>{}, "IO error: expected vec2"},
      {decoder("Vector"), 1.0f, "IO error: expected vec3"},
      {decoder("Vector4D"), std::array<float, 2>{}, "IO error: expected vec4"},
      {decoder("QAngle"), std::array<float, 4>{}, "IO error: expected vec3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Bytes out;
    BitStreamWriter w(out);
    const Status st = encode_field_value(c.decoder, w, c.value);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.message);
    // A position of 0 shows that the check happens before any bit is written.
    EXPECT_EQ(w.bit_position(), 0u);
  }
}

}  // namespace
}  // namespace tickreel
