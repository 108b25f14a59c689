// Field types, values, the field-path code, value decoders and field state on small fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "entity/field.h"
#include "entity/field_decoder.h"
#include "entity/field_lookup.h"
#include "entity/field_path_ops.h"
#include "entity/field_state.h"
#include "entity/field_type.h"
#include "entity/field_value.h"
#include "entity_bits.h"

namespace tickreel {
namespace {

using test::BitWriter;

// ---- field types ----

TEST(EntityFieldType, ParsesBaseCountTemplateAndPointer) {
  // Each case gives the parse expected for one type text: the base name, the array count (0 when
  // there is no count or it does not read as a number), the pointer flag and the base of the
  // template argument.
  struct Case {
    const char* text;
    const char* base;
    std::int32_t count;
    bool pointer;
    const char* arg_base;  // nullptr: no template argument
  };
  // In the edge rows, a count past 2147483647, a bare sign, empty brackets, letters or a leading
  // space each give count 0 while the parse still succeeds, and "-1" gives a negative count. A
  // bare "char" becomes "uint8" but "char[512]" keeps "char". Two component names count as
  // pointers without a '*', but a longer name that only starts with one of them does not.
  const Case cases[] = {
      {"CUtlVector< int32 >", "CUtlVector", 0, false, "int32"},
      {"float32[512]", "float32", 512, false, nullptr},
      {"CEconItemHandle[MAX_ITEM_STOCKS]", "CEconItemHandle", 8, false, nullptr},
      {"int32[MAX_ABILITY_DRAFT_ABILITIES]", "int32", 48, false, nullptr},
      {"int32[DOTA_ABILITY_DRAFT_HEROES_PER_GAME]", "int32", 10, false, nullptr},
      {"CCSGameModeRules*", "CCSGameModeRules", 0, true, nullptr},
      {"CBodyComponent", "CBodyComponent", 0, true, nullptr},
      {"CPhysicsComponent", "CPhysicsComponent", 0, true, nullptr},
      {"CPhysicsComponentX", "CPhysicsComponentX", 0, false, nullptr},
      {"char", "uint8", 0, false, nullptr},
      {"char[512]", "char", 512, false, nullptr},
      {"int32[+5]", "int32", 5, false, nullptr},
      {"int32[-1]", "int32", -1, false, nullptr},
      {"int32[2147483648]", "int32", 0, false, nullptr},
      {"int32[2147483647]", "int32", 2147483647, false, nullptr},
      {"int32[-]", "int32", 0, false, nullptr},
      {"int32[]", "int32", 0, false, nullptr},
      {"int32[ABC]", "int32", 0, false, nullptr},
      {"int32[ 4]", "int32", 0, false, nullptr},
      {"", "", 0, false, nullptr},
      {"  Vector  ", "Vector", 0, false, nullptr},
  };
  // Every text in the table must parse. SCOPED_TRACE tags any failing assertion with the text that
  // was being parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parse_field_type(c.text);
    // ASSERT leaves the whole test on failure, so the lines below never dereference an empty
    // result.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->base, c.base);
    EXPECT_EQ(t->count, c.count);
    EXPECT_EQ(t->pointer, c.pointer);
    // The template argument is tested for presence before its base is read.
    if (c.arg_base) {
      ASSERT_TRUE(t->template_arg);
      EXPECT_EQ(t->template_arg->base, c.arg_base);
    } else {
      EXPECT_FALSE(t->template_arg);
    }
  }
}

TEST(EntityFieldType, TemplateArgumentsNest) {
  // Template arguments parse recursively, and each level's template_arg holds the next inner type.
  // Spaces inside the angle brackets are accepted.
  const auto t = parse_field_type("CNetworkUtlVectorBase< CHandle< CBaseEntity > >");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->base, "CNetworkUtlVectorBase");
  ASSERT_TRUE(t->template_arg);
  EXPECT_EQ(t->template_arg->base, "CHandle");
  ASSERT_TRUE(t->template_arg->template_arg);
  EXPECT_EQ(t->template_arg->template_arg->base, "CBaseEntity");
}

// Texts with an unclosed bracket, brackets in the wrong order or an unclosed template must be
// refused. So must a well-formed text nested one hundred template levels deep, while the two-level
// text above parses.
TEST(EntityFieldType, MalformedTextsAreRejected) {
  const std::string deep = std::string(100, 'A') + std::string(100, '<') + "x" + std::string(100, '>');
  std::string nested;
  // Builds "A<A<...int32>...>" with one hundred opening and one hundred closing brackets.
  for (int i = 0; i < 100; ++i) nested += "A<";
  nested += "int32";
  for (int i = 0; i < 100; ++i) nested += ">";
  for (const std::string& text : {std::string("int32[4"), std::string("int32]4["), std::string("CUtlVector<int32"),
                                  std::string("a>b<c"), nested}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_field_type(text).has_value());
  }
  (void)deep;
}

// ---- field values ----

TEST(EntityFieldValue, DebugText) {
  // The debug text is the variant name followed by the payload in parentheses. Floats keep a
  // decimal point ("1.0", not "1"), and strings are quoted with inner quotes escaped.
  EXPECT_EQ(fmt_field_value(FieldValue{true}), "Boolean(true)");
  EXPECT_EQ(fmt_field_value(FieldValue{std::string("a\"b")}), "String(\"a\\\"b\")");
  EXPECT_EQ(fmt_field_value(FieldValue{1.0f}), "Float(1.0)");
  EXPECT_EQ(fmt_field_value(FieldValue{0.25f}), "Float(0.25)");
  EXPECT_EQ(fmt_field_value(FieldValue{std::array<float, 3>{1.0f, -2.5f, 0.0f}}), "Vector3D([1.0, -2.5, 0.0])");
  EXPECT_EQ(fmt_field_value(FieldValue{std::int16_t{-3}}), "Signed16(-3)");
  EXPECT_EQ(fmt_field_value(FieldValue{std::uint64_t{7}}), "Unsigned64(7)");
  EXPECT_EQ(fmt_field_value(FieldValue{std::int8_t{-1}}), "Signed8(-1)");
}

// An integer conversion succeeds only when the value fits the target type. Otherwise the error
// carries the source value as text in 'from' and the target's name in 'to'.
TEST(EntityFieldValue, IntegerConversions) {
  EXPECT_EQ(field_value_as_u8(FieldValue{std::int16_t{255}}).value(), 255);
  const auto too_big = field_value_as_u8(FieldValue{std::int16_t{256}});
  ASSERT_FALSE(too_big.ok());
  // An out-of-range number shows up in 'from' as bare decimal. A variant of the wrong kind appears
  // in its debug form instead, as in "Boolean(true)".
  EXPECT_EQ(too_big.error().from, "256");
  EXPECT_EQ(too_big.error().to, "u8");
  EXPECT_EQ(field_value_as_u8(FieldValue{std::int16_t{-1}}).error().from, "-1");
  const auto big = field_value_as_i32(FieldValue{std::uint32_t{3000000000u}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "Cannot convert 3000000000 into i32");
  EXPECT_EQ(field_value_as_u8(FieldValue{true}).error().message(), "Cannot convert Boolean(true) into u8");
  // to_tickreel_error carries the conversion failure over into the general error type with kind
  // ValueConversion, and the message is unchanged.
  const TickreelError as_error = to_tickreel_error(field_value_as_u8(FieldValue{true}).error());
  EXPECT_EQ(as_error.kind(), ErrorKind::ValueConversion);
  EXPECT_EQ(as_error.message(), "Cannot convert Boolean(true) into u8");
  EXPECT_EQ(field_value_as_u64(FieldValue{std::int8_t{-1}}).error().from, "-1");
  // The largest u64 passes through into u64 without change.
  EXPECT_EQ(field_value_as_u64(FieldValue{std::numeric_limits<std::uint64_t>::max()}).value(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(field_value_as_i32(FieldValue{std::int64_t{-5}}).value(), -5);
  EXPECT_FALSE(field_value_as_i32(FieldValue{std::int64_t{1} << 40}).ok());
  EXPECT_EQ(field_value_as_u32(FieldValue{std::uint16_t{65535}}).value(), 65535u);
  EXPECT_FALSE(field_value_as_u16(FieldValue{std::int32_t{65536}}).ok());
  // A string is refused even when its text is a number.
  EXPECT_FALSE(field_value_as_i32(FieldValue{std::string("1")}).ok());
}

// Floats convert to integers by truncating toward zero and saturating. NaN gives 0, out-of-range
// values clamp to the target's minimum or maximum, -1.9 becomes -1 and 254.9 becomes 254.
TEST(EntityFieldValue, SaturatingFloatConversions) {
  EXPECT_EQ(field_value_as_i32(FieldValue{std::nanf("")}).value(), 0);
  EXPECT_EQ(field_value_as_i32(FieldValue{3.0e9f}).value(), 2147483647);
  EXPECT_EQ(field_value_as_i32(FieldValue{-3.0e9f}).value(), -2147483647 - 1);
  EXPECT_EQ(field_value_as_i32(FieldValue{-1.9f}).value(), -1);
  EXPECT_EQ(field_value_as_u16(FieldValue{-5.0f}).value(), 0);
  EXPECT_EQ(field_value_as_u16(FieldValue{70000.0f}).value(), 65535);
  EXPECT_EQ(field_value_as_u8(FieldValue{254.9f}).value(), 254);
}

// The f32, vector and string conversions accept only their own variant: an int32 is not widened to
// f32, and a 2-vector is not taken as a 3-vector. In the 'to' names, vectors are written as "[f32;
// N]".
TEST(EntityFieldValue, TextFloatAndVectorConversionsAcceptOneVariant) {
  EXPECT_EQ(field_value_as_f32(FieldValue{std::int32_t{7}}).error().message(), "Cannot convert Signed32(7) into f32");
  EXPECT_FALSE(field_value_as_vec3(FieldValue{std::array<float, 2>{1, 2}}).ok());
  EXPECT_EQ(field_value_as_vec3(FieldValue{std::array<float, 3>{1, 2, 3}}).value(), (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(field_value_as_vec2(FieldValue{1.0f}).error().to, "[f32; 2]");
  EXPECT_EQ(field_value_as_vec4(FieldValue{1.0f}).error().to, "[f32; 4]");
  EXPECT_EQ(field_value_as_string(FieldValue{std::string("x")}).value(), "x");
  EXPECT_EQ(field_value_as_string(FieldValue{1.0f}).error().to, "String");
}

// ---- field-path code ----

TEST(EntityFieldPathCodec, CodeMatchesTheWeightTable) {
  // The root index and the total weight pin the shape of the prefix code built from the op
  // weights, so any change to that weight table shows up here.
  const auto codec = build_field_path_decoder();
  EXPECT_EQ(codec->root(), 78);
  EXPECT_EQ(codec->root_weight(), 97236u);
  // These are the expected code lengths in op order. Op 0 has the only 1-bit code, op 39 has a
  // 2-bit code, and the longest codes are 17 bits.
  const std::uint8_t lengths[kFieldPathOps] = {1,  4,  6,  8,  5,  12, 15, 8,  5,  8,  8,  4,  9,  16,
                                               17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 16, 16, 9,  15,
                                               16, 6,  9,  9,  8,  16, 16, 16, 11, 9,  10, 2};
  // Thirteen ops have codes of 8 bits or fewer: ops 0 to 4, 7 to 11, 29, 32 and 39. That count
  // matters to the one-byte look-ahead path tested below.
  int short_codes = 0;
  for (int op = 0; op < kFieldPathOps; ++op) {
    EXPECT_EQ(codec->code_length(op), lengths[op]) << "op " << op;
    if (lengths[op] <= 8) ++short_codes;
  }
  EXPECT_EQ(short_codes, 13);
  // A code is stored with its first bit in the lowest place. So op 1, sent as three 1s and then a
  // 0, is stored as 0b0111, and op 11 is four 1 bits.
  EXPECT_EQ(codec->code(0), 0u);
  EXPECT_EQ(codec->code(39), 0b01u);   // 1 then 0
  EXPECT_EQ(codec->code(1), 0b0111u);  // 1, 1, 1, 0
  EXPECT_EQ(codec->code(11), 0b1111u);
}

// Every op must read back from its own code and move the reader forward by exactly the code
// length, whichever filler follows it. Otherwise the decoder would be eating bits that belong to
// the next field.
TEST(EntityFieldPathCodec, EveryOpReadsBackFromItsCode) {
  const auto codec = build_field_path_decoder();
  for (int op = 0; op < kFieldPathOps; ++op) {
    for (int tail : {0x00, 0xFF}) {  // the bits after the code must not matter
      BitWriter w;
      w.op(*codec, op).bits(static_cast<unsigned>(tail), 8).bits(static_cast<unsigned>(tail), 16);
      SliceReader r(w.bytes());
      EXPECT_EQ(read_field_path_op(*codec, r), op);
      EXPECT_EQ(r.position_bits(), codec->code_length(op));
    }
    BitWriter shortw;  // no look-ahead byte: the tree walk
    shortw.op(*codec, op);
    const auto bytes = shortw.bytes();
    SliceReader r(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    r.consume_bits(0);
    // Here the buffer holds only the code, padded to whole bytes. A code of 8 bits or fewer fills
    // one byte, leaving exactly 8 bits, so it is skipped; only the longer codes are read back from
    // this tight buffer.
    if (r.bits_left() < 8 || codec->code_length(op) > 8) {
      EXPECT_EQ(read_field_path_op(*codec, r), op);
    }
  }
}

// Reading starts at the lowest bit of the first byte. 0x00 opens with a 0 bit, giving op 0 after 1
// bit; 0x01 opens with 1 and then 0, giving op 39 after 2 bits.
TEST(EntityFieldPathCodec, FirstBitsOfAStream) {
  const auto codec = build_field_path_decoder();
  const std::uint8_t zero[] = {0x00, 0x00};
  SliceReader a(zero);
  EXPECT_EQ(read_field_path_op(*codec, a), 0);
  EXPECT_EQ(a.position_bits(), 1u);
  const std::uint8_t one[] = {0x01, 0x00};
  SliceReader b(one);
  EXPECT_EQ(read_field_path_op(*codec, b), 39);
  EXPECT_EQ(b.position_bits(), 2u);
  const std::uint8_t lone[] = {0x01};  // fewer than 8 bits after the first op
  SliceReader c(lone);
  // After the first bit of the single byte is skipped, only 7 bits remain, fewer than a full
  // look-ahead byte, yet the 0 bit still decodes as op 0.
  c.consume_bits(1);
  EXPECT_EQ(read_field_path_op(*codec, c), 0);
}

// Fills the components in order and sets last to the index of the final one. Callers pass at least
// one component.
FieldPath make_path(std::initializer_list<int> comps) {
  FieldPath p;
  std::uint32_t i = 0;
  for (int c : comps) p.components[i++] = static_cast<std::int16_t>(c);
  p.last = i - 1;
  return p;
}

TEST(EntityFieldPathOps, EffectsOnPaths) {
  {  // op 29 after a deep path, then op 5 pushes a fresh 0
    // From {3, 7, 9}, op 29 leaves one component and adds 1 to it, so 3 becomes 4 with last 0. Op
    // 5 then makes it {4, 0}.
    FieldPath p = make_path({3, 7, 9});
    std::uint8_t none[1] = {0};
    SliceReader r(none);
    ASSERT_TRUE(apply_field_path_op(29, r, p));
    EXPECT_EQ(p.last, 0u);
    EXPECT_EQ(p[0], 4);
    ASSERT_TRUE(apply_field_path_op(5, r, p));
    EXPECT_EQ(p.last, 1u);
    EXPECT_EQ(p[1], 0);
  }
  {  // op 38: flag then 4 bits, minus 7
    FieldPath p = make_path({10, 10});
    BitWriter w;
    // Each component reads a flag followed by 4 bits and adds (value - 7): 10 + 0 - 7 = 3, and 10
    // + 15 - 7 = 18.
    w.bit(1).bits(0, 4).bit(1).bits(15, 4);
    SliceReader r(w.bytes());
    ASSERT_TRUE(apply_field_path_op(38, r, p));
    EXPECT_EQ(p[0], 3);
    EXPECT_EQ(p[1], 18);
  }
  {  // op 26 adds Z + 1 then pushes P values; op 36 adds Z alone
    FieldPath p = make_path({5});
    BitWriter w;
    // For op 26, 5 + 2 + 1 = 8; one push is asked for, and it receives the varint 6. For op 36,
    // the flagged zigzag of -2 takes the first component from 8 to 6, and the clear flag leaves
    // the second component at 6.
    w.bit(1).zigzag(2).ubitvar(1).fp_varint(6);
    SliceReader r(w.bytes());
    ASSERT_TRUE(apply_field_path_op(26, r, p));
    EXPECT_EQ(p[0], 8);
    EXPECT_EQ(p.last, 1u);
    EXPECT_EQ(p[1], 6);
    BitWriter w2;
    w2.bit(1).zigzag(-2).bit(0);
    SliceReader r2(w2.bytes());
    ASSERT_TRUE(apply_field_path_op(36, r2, p));
    EXPECT_EQ(p[0], 6);
    EXPECT_EQ(p[1], 6);
  }
  {  // op 10: the first varint goes to c[L] + 2, the second is pushed + 1
    FieldPath p = make_path({1});
    BitWriter w;
    // Starting from {1}: 1 + 3 + 2 = 6 in the first component, and 1000 + 1 = 1001 is pushed.
    w.fp_varint(3).fp_varint(1000);
    SliceReader r(w.bytes());
    ASSERT_TRUE(apply_field_path_op(10, r, p));
    EXPECT_EQ(p[0], 6);
    EXPECT_EQ(p[1], 1001);
  }
  {  // components wrap at 16 bits
    // Components are 16-bit signed, so op 0 adding 1 to 32767 wraps around to -32768.
    FieldPath p = make_path({32767});
    std::uint8_t none[1] = {0};
    SliceReader r(none);
    ASSERT_TRUE(apply_field_path_op(0, r, p));
    EXPECT_EQ(p[0], -32768);
  }
  {  // op 37 touches the component before the last
    // From {1, 2}, op 37 raises the first component from 1 to 2 and keeps both components.
    FieldPath p = make_path({1, 2});
    std::uint8_t none[1] = {0};
    SliceReader r(none);
    ASSERT_TRUE(apply_field_path_op(37, r, p));
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p.last, 1u);
  }
}

TEST(EntityFieldPathOps, MalformedOpsAreRefused) {
  std::uint8_t none[4] = {0, 0, 0, 0};
  {
    // The path already holds seven components.
    FieldPath p = make_path({0, 0, 0, 0, 0, 0, 0});
    SliceReader r(none);
    // Each refused op returns false, which is the signal the caller must test.
    EXPECT_FALSE(apply_field_path_op(5, r, p));  // eighth component
  }
  {
    FieldPath p = make_path({0});
    SliceReader r(none);
    EXPECT_FALSE(apply_field_path_op(27, r, p));  // pop the only component
    EXPECT_FALSE(apply_field_path_op(37, r, p));  // no component before the last
  }
  {
    FieldPath p = make_path({0});
    BitWriter w;
    w.ubitvar(4000).ubitvar(0);  // op 25 asks for 4000 pushes
    SliceReader r(w.bytes());
    EXPECT_FALSE(apply_field_path_op(25, r, p));
  }
  {
    FieldPath p = make_path({0, 1});
    BitWriter w;
    w.fp_varint(2);  // op 33 pops two of two components
    SliceReader r(w.bytes());
    EXPECT_FALSE(apply_field_path_op(33, r, p));
  }
  // Components are joined by '/', and the root path formats as the number shown.
  EXPECT_EQ(fmt_field_path(make_path({2, 0, 5})), "2/0/5");
  EXPECT_EQ(fmt_field_path(FieldPath::root()), "65535");
}

// ---- quantized floats ----

TEST(EntityQuantizedFloat, IntegerModeWidensTheBitCount) {
  // In integer mode (encode flag 8), the 4 requested bits widen to 8 over the range 0 to 100,
  // giving offset 0.5 and a high of 127.5.
  FieldParams p;
  p.encode_flags = 8;
  p.bit_count = 4;
  p.low_value = 0.0f;
  p.high_value = 100.0f;
  const QuantizedFloat q = quantized_float_params(p);
  EXPECT_EQ(q.bit_count, 8u);
  EXPECT_FLOAT_EQ(q.offset, 0.5f);
  EXPECT_FLOAT_EQ(q.high, 127.5f);
  EXPECT_EQ(q.flags, 8u);
}

// With no flags, 8 value bits are read and scaled by high * dec_mul: 200 * 255 * (1/255) = 200.0,
// using exactly 8 bits.
TEST(EntityQuantizedFloat, PlainRangeReadsTheValueBits) {
  FieldParams p;
  p.bit_count = 8;
  p.high_value = 255.0f;
  const QuantizedFloat q = quantized_float_params(p);
  EXPECT_EQ(q.flags, 0u);
  BitWriter w;
  w.bits(200, 8);
  SliceReader r(w.bytes());
  EXPECT_FLOAT_EQ(decode_quantized_float(q, r), 200.0f * 255.0f * (1.0f / 255.0f));
  EXPECT_EQ(r.position_bits(), 8u);
}

// With round-down, round-up and encode-zero all set, up to three 1-bit markers come first, in that
// order. The first marker that is set ends the read; with none set, the value bits follow.
TEST(EntityQuantizedFloat, MarkerFlagsAreReadBeforeTheValueBits) {
  QuantizedFloat q;
  q.bit_count = 10;
  q.low = -100.0f;
  q.high = 100.0f;
  q.dec_mul = 1.0f / 1023.0f;
  q.flags = kQfRoundDown | kQfRoundUp | kQfEncodeZero;
  struct Case {
    unsigned markers;
    unsigned marker_bits;
    float expected;
    std::size_t used;
  };
  const Case cases[] = {
      {0b1, 1, -100.0f, 1},    // low marker: nothing more is read
      {0b10, 2, 100.0f, 2},    // high marker
      {0b100, 3, 0.0f, 3},     // zero marker
      {0b000, 3, -100.0f, 13}, // no marker: the value bits follow (here 0)
  };
  for (const auto& c : cases) {
    BitWriter w;
    // After the markers come ten 0 bits and then ten 1 bits, so a read of the wrong width would
    // return a different value and position. With no markers, 3 + 10 = 13 bits are used.
    w.bits(c.markers, c.marker_bits).bits(0, 10).bits(0x3FF, 10);
    SliceReader r(w.bytes());
    EXPECT_EQ(decode_quantized_float(q, r), c.expected);
    EXPECT_EQ(r.position_bits(), c.used);
    SliceReader s(w.bytes());
    // The skip form must stop at exactly the same bit as the decoder for each marker case.
    skip_quantized_float(q, s);
    EXPECT_EQ(s.position_bits(), c.used);
  }
}

// Flag 1 asks for the round-down marker. With 10 bits over -100 to 100 the step is 200/1024, and
// the flag is dropped because low is exact without it, while high is lowered by one step.
TEST(EntityQuantizedFloat, UnneededRoundDownFlagIsDropped) {
  FieldParams p;
  p.encode_flags = 1;
  p.bit_count = 10;
  p.low_value = -100.0f;
  p.high_value = 100.0f;
  const QuantizedFloat q = quantized_float_params(p);
  EXPECT_FALSE(q.flags & kQfRoundDown);  // low is exact without the marker
  EXPECT_FLOAT_EQ(q.offset, 200.0f / 1024.0f);
  EXPECT_FLOAT_EQ(q.high, 100.0f - 200.0f / 1024.0f);
}

TEST(EntityQuantizedFloat, SetUpTerminatesForHostileParameters) {
  // Every mix of flags, bit counts, low values (including NaN and ±1e30) and a huge high must
  // finish setup. A bit count from 0 to 32 must also stay within 32 bits.
  for (std::int32_t flags : {0, 1, 2, 4, 8, 15, -1}) {
    for (std::int32_t bits : {0, 1, 31, 32, 33, -1, 1000}) {
      for (float lo : {0.0f, -1e30f, 1e30f, std::nanf("")}) {
        FieldParams p;
        p.encode_flags = flags;
        p.bit_count = bits;
        p.low_value = lo;
        p.high_value = 1e38f;
        const QuantizedFloat q = quantized_float_params(p);
        if (bits >= 0 && bits <= 32) {
          EXPECT_LE(q.bit_count, 32u);
        }
      }
    }
  }
}

// ---- value decoders ----

FieldDecoder decoder_for(const char* base, FieldEncoding enc = FieldEncoding::None, std::int32_t bits = 0,
                         float low = 0, float high = 0, std::int32_t flags = 0) {
  // Packs the encoding, bit count, range and flags into FieldParams and lets choose_field_decoder
  // pick the decoder from the base name.
  FieldParams p;
  p.encoding = enc;
  p.bit_count = bits;
  p.low_value = low;
  p.high_value = high;
  p.encode_flags = flags;
  return choose_field_decoder(base, p);
}

// Decodes one value from the writer's bytes and records a failure if the decode fails. If used is
// given, it reports how many bits were consumed.
FieldValue decode(const FieldDecoder& d, const BitWriter& w, std::size_t* used = nullptr) {
  SliceReader r(w.bytes());
  FieldValue v;
  EXPECT_TRUE(decode_field_value(d, r, v));
  if (used) *used = r.position_bits();
  return v;
}

TEST(EntityFieldDecoder, KindsByBaseName) {
  struct Case {
    const char* base;
    FieldEncoding enc;
    FieldDecoderKind kind;
    int dimension;
  };
  // The decoder kind follows the base name, but the encoding can override it: uint32 with Fixed8
  // gets Unsigned8. The dimension is set only for vector kinds: 2, 3 or 4 by name.
  const Case cases[] = {
      {"bool", FieldEncoding::None, FieldDecoderKind::Boolean, 0},
      {"CRenderComponent", FieldEncoding::None, FieldDecoderKind::Boolean, 0},
      {"CUtlSymbolLarge", FieldEncoding::None, FieldDecoderKind::String, 0},
      {"CUtlBinaryBlock", FieldEncoding::None, FieldDecoderKind::Bytes, 0},
      {"int8", FieldEncoding::None, FieldDecoderKind::Signed8, 0},
      {"int16", FieldEncoding::None, FieldDecoderKind::Signed16, 0},
      {"BloodType", FieldEncoding::None, FieldDecoderKind::Unsigned8, 0},
      {"uint16", FieldEncoding::None, FieldDecoderKind::Unsigned16, 0},
      {"CStrongHandle", FieldEncoding::None, FieldDecoderKind::Unsigned64, 0},
      {"GameTime_t", FieldEncoding::None, FieldDecoderKind::Float, 0},
      {"VectorWS", FieldEncoding::None, FieldDecoderKind::Vector, 3},
      {"Vector2D", FieldEncoding::None, FieldDecoderKind::Vector, 2},
      {"Quaternion", FieldEncoding::None, FieldDecoderKind::Vector, 4},
      {"QAngle", FieldEncoding::None, FieldDecoderKind::QAngle, 0},
      {"CNetworkedQuantizedFloat", FieldEncoding::None, FieldDecoderKind::QuantizedFloat, 0},
      {"CHandle", FieldEncoding::None, FieldDecoderKind::Unsigned32, 0},
      {"int64", FieldEncoding::None, FieldDecoderKind::Unsigned32, 0},
      {"uint32", FieldEncoding::Fixed8, FieldDecoderKind::Unsigned8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const FieldDecoder d = decoder_for(c.base, c.enc);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.dimension, c.dimension);
  }
  // The field name wins first, since exact known names get Simtime or Runetime whatever the
  // encoder text says. After that, "coord" gives Coord, but the match is exact: "Coord" gives
  // None, and a name with an extra letter falls through to Coord.
  EXPECT_EQ(field_encoding_for("m_flSimulationTime", "coord"), FieldEncoding::Simtime);
  EXPECT_EQ(field_encoding_for("m_flRuneTime", ""), FieldEncoding::Runetime);
  EXPECT_EQ(field_encoding_for("m_flSimulationTimeX", "coord"), FieldEncoding::Coord);
  EXPECT_EQ(field_encoding_for("x", "Coord"), FieldEncoding::None);
}

TEST(EntityFieldDecoder, CoordSimtimeAndPlainFloats) {
  std::size_t used = 0;
  const auto coord = decoder_for("float32", FieldEncoding::Coord);
  // Coord reads an integer flag and a fraction flag. With both clear the value is 0.0 after only 2
  // bits, so the trailing 0xFF is never read.
  EXPECT_EQ(std::get<float>(decode(coord, BitWriter().bits(0, 2).bits(0xFF, 8), &used)), 0.0f);
  EXPECT_EQ(used, 2u);
  // Integer flag set, fraction flag clear, sign clear, and 14 bits of 0, plus 1, give 1.0.
  EXPECT_EQ(std::get<float>(decode(coord, BitWriter().bit(1).bit(0).bit(0).bits(0, 14))), 1.0f);
  // The sign is set, 16383 + 1 = 16384, and a 5-bit fraction of 31 adds 31/32, all negated.
  EXPECT_EQ(std::get<float>(decode(coord, BitWriter().bit(1).bit(1).bit(1).bits(16383, 14).bits(31, 5))),
            -(16384.0f + 31.0f / 32.0f));
  const auto simtime = decoder_for("float32", FieldEncoding::Simtime);
  // A varint of 30 decodes as 1.0, so ticks are scaled by 1/30.
  EXPECT_EQ(std::get<float>(decode(simtime, BitWriter().varint(30))), 1.0f);
  const auto raw = decoder_for("float32", FieldEncoding::None, 32);
  // Thirty-two bits with no encoding carry the float's raw bit pattern.
  EXPECT_EQ(std::get<float>(decode(raw, BitWriter().bits(std::bit_cast<std::uint32_t>(-2.5f), 32))), -2.5f);
  const auto empty = decoder_for("float32", FieldEncoding::None, 0);
  // A bit count of 0 reads nothing and yields NaN.
  const float nan_value = std::get<float>(decode(empty, BitWriter().bits(0, 8), &used));
  EXPECT_TRUE(std::isnan(nan_value));
  EXPECT_EQ(used, 0u);
}

TEST(EntityFieldDecoder, Integers) {
  std::size_t used = 0;
  // Fixed8 reads 8 raw bits, so 0xFF gives -1. Without it, int8 is a zigzag varint where 1 gives
  // -1 and 2 gives 1.
  EXPECT_EQ(std::get<std::int8_t>(decode(decoder_for("int8", FieldEncoding::Fixed8), BitWriter().bits(0xFF, 8))), -1);
  EXPECT_EQ(std::get<std::int8_t>(decode(decoder_for("int8"), BitWriter().varint(1))), -1);
  EXPECT_EQ(std::get<std::int8_t>(decode(decoder_for("int8"), BitWriter().varint(2))), 1);
  // uint16 reads a full varint and keeps the low 16 bits. 0x1ABCD takes three varint bytes (24
  // bits) and yields 0xABCD.
  EXPECT_EQ(std::get<std::uint16_t>(decode(decoder_for("uint16"), BitWriter().varint(0x1ABCD), &used)), 0xABCD);
  EXPECT_EQ(used, 24u);
  EXPECT_EQ(std::get<std::int32_t>(decode(decoder_for("int32"), BitWriter().zigzag(-123456))), -123456);
  EXPECT_EQ(std::get<std::uint64_t>(decode(decoder_for("uint64"), BitWriter().varint(76561198000000000ull))),
            76561198000000000ull);
  // Fixed64 reads 64 raw bits instead of a varint.
  EXPECT_EQ(std::get<std::uint64_t>(
                decode(decoder_for("uint64", FieldEncoding::Fixed64), BitWriter().bits(0x0123456789ABCDEFull, 64))),
            0x0123456789ABCDEFull);
  EXPECT_EQ(std::get<bool>(decode(decoder_for("bool"), BitWriter().bit(1))), true);
}

TEST(EntityFieldDecoder, StringsAndBlocks) {
  std::size_t used = 0;
  const auto str = decoder_for("CUtlString");
  // A zero byte ends the text, so an empty string still uses 8 bits.
  EXPECT_EQ(std::get<std::string>(decode(str, BitWriter().bits(0, 8), &used)), "");
  EXPECT_EQ(used, 8u);
  const std::string full(512, 'x');
  // A text of 512 characters is accepted, and one of 513 is refused.
  EXPECT_EQ(std::get<std::string>(decode(str, BitWriter().text(full))), full);
  {
    BitWriter w;
    w.text(std::string(513, 'y'));
    SliceReader r(w.bytes());
    FieldValue v;
    EXPECT_FALSE(decode_field_value(str, r, v));
  }
  const auto block = decoder_for("CUtlBinaryBlock");
  // A block is a varint length followed by that many bytes. The invalid byte 0xFF becomes the
  // UTF-8 replacement character EF BF BD.
  EXPECT_EQ(std::get<std::string>(decode(block, BitWriter().varint(3).bits('a', 8).bits(0xFF, 8).bits('b', 8))),
            "a\xEF\xBF\xBD" "b");
  {
    BitWriter w;
    w.varint(1000).bits(1, 8);  // claims more bytes than there are
    SliceReader r(w.bytes());
    FieldValue v;
    EXPECT_FALSE(decode_field_value(block, r, v));
  }
}

TEST(EntityFieldDecoder, NormalsAnglesAndPointers) {
  std::size_t used = 0;
  const auto normal = decoder_for("Vector", FieldEncoding::Normal);
  // Three zero bits give (0, 0, 1), and setting only the third bit turns z into -1. The value uses
  // 3 bits.
  EXPECT_EQ((std::get<std::array<float, 3>>(decode(normal, BitWriter().bits(0, 3), &used))), (std::array<float, 3>{0, 0, 1}));
  EXPECT_EQ(used, 3u);
  EXPECT_EQ((std::get<std::array<float, 3>>(decode(normal, BitWriter().bits(0b100, 3))))[2], -1.0f);
  const auto pitch_yaw = decoder_for("QAngle", FieldEncoding::QAnglePitchYaw, 8);
  // The 8-bit pitch and yaw scale by 360/256: 64 gives 90 and 128 gives 180. Roll is 0.
  EXPECT_EQ((std::get<std::array<float, 3>>)(decode(pitch_yaw, BitWriter().bits(64, 8).bits(128, 8))),
            (std::array<float, 3>{90.0f, 180.0f, 0.0f}));
  // Precise angles: 20 bits over the turn from -180 degrees; an absent component is 0.
  for (const std::int32_t bit_count : {0, 20}) {
    const auto precise = decoder_for("QAngle", FieldEncoding::QAnglePrecise, bit_count);
    const struct {
      std::uint32_t u;
      float degrees;
    } angles[] = {{0, -180.0f},     {1u << 18, -90.0f}, {1u << 19, 0.0f},
                  {3u << 18, 90.0f}, {(1u << 20) - 1, 180.0f - 360.0f / 1048576.0f}};
    for (const auto& a : angles) {
      SCOPED_TRACE(std::to_string(bit_count) + " bits, u " + std::to_string(a.u));
      // The presence flags 0, 1, 0 say only yaw follows. So 3 flag bits plus 20 value bits make 23
      // bits, and 1<<18 maps to 262144/1048576 * 360 - 180 = -90.
      const auto yaw_only = BitWriter().bit(0).bit(1).bit(0).bits(a.u, 20);
      EXPECT_EQ((std::get<std::array<float, 3>>)(decode(precise, yaw_only, &used)),
                (std::array<float, 3>{0.0f, a.degrees, 0.0f}));
      EXPECT_EQ(used, 23u);
    }
    const auto pitch_and_roll = BitWriter().bit(1).bit(0).bit(1).bits(1u << 18, 20).bits(3u << 18, 20);
    EXPECT_EQ((std::get<std::array<float, 3>>)(decode(precise, pitch_and_roll)),
              (std::array<float, 3>{-90.0f, 0.0f, 90.0f}));
  }
  const auto coord_angles = decoder_for("QAngle");
  // Presence flags 1, 0, 0 say only pitch follows, as a coord: integer flag set, no fraction, sign
  // clear, 4 + 1 = 5.
  EXPECT_EQ((std::get<std::array<float, 3>>)(decode(coord_angles, BitWriter().bit(1).bit(0).bit(0).bit(1).bit(0).bit(0).bits(4, 14))),
            (std::array<float, 3>{5.0f, 0.0f, 0.0f}));
  FieldDecoder pointer;
  pointer.kind = FieldDecoderKind::PolymorphicPointer;
  // The pointer reads a set bit, giving true, and here a ubitvar of 0, for 7 bits in all.
  EXPECT_EQ(std::get<bool>(decode(pointer, BitWriter().bit(1).ubitvar(0), &used)), true);
  EXPECT_EQ(used, 7u);
}

TEST(EntityFieldDecoder, SkipFormsConsumeWhatTheDecodersRead) {
  // These decoders cover coord, quantized, normal, vector, precise angle, coord angle, varint,
  // fixed and quantized-float kinds.
  const FieldDecoder decoders[] = {
      decoder_for("float32", FieldEncoding::Coord),
      decoder_for("float32", FieldEncoding::None, 10, -50, 50, 3),
      decoder_for("Vector", FieldEncoding::Normal),
      decoder_for("Vector", FieldEncoding::None, 12, 0, 1000),
      decoder_for("QAngle", FieldEncoding::QAnglePrecise, 32),
      decoder_for("QAngle"),
      decoder_for("uint64"),
      decoder_for("int8", FieldEncoding::Fixed8),
      decoder_for("CNetworkedQuantizedFloat", FieldEncoding::None, 7, 0, 1, 4),
  };
  BitWriter w;
  // A fixed 64-bit pattern, shifted by a different amount each time, gives every decoder a mix of
  // set and clear bits to read.
  for (int i = 0; i < 64; ++i) w.bits(0x9E3779B97F4A7C15ull >> (i % 8), 64);
  for (const auto& d : decoders) {
    SliceReader a(w.bytes());
    SliceReader b(w.bytes());
    FieldValue v;
    ASSERT_TRUE(decode_field_value(d, a, v));
    ASSERT_TRUE(skip_field_value(d, b));
    // Skipping must end exactly where decoding ends. Otherwise every field read after a skipped
    // one would be out of step.
    EXPECT_EQ(a.position_bits(), b.position_bits()) << static_cast<int>(d.kind);
  }
}

// ---- field state ----

TEST(EntityFieldState, SetGetAndGrowth) {
  FieldState root;
  // Setting {3} on an empty root grows its children to four, and slots 0 to 2 are created without
  // values. Reading past the end returns null.
  field_state_set(root, make_path({3}), FieldValue{std::int32_t{9}});
  ASSERT_EQ(root.children.size(), 4u);
  const FieldState* n1 = field_state_get(root.children, make_path({1}));
  ASSERT_NE(n1, nullptr);
  EXPECT_FALSE(n1->value.has_value());
  EXPECT_EQ(field_state_get(root.children, make_path({4})), nullptr);
  EXPECT_EQ(std::get<std::int32_t>(*field_state_get(root.children, make_path({3}))->value), 9);

  field_state_set(root, make_path({2}), FieldValue{true});
  // Setting {2, 5} keeps node 2's own value and grows its children to six.
  field_state_set(root, make_path({2, 5}), FieldValue{false});
  const FieldState* n2 = field_state_get(root.children, make_path({2}));
  ASSERT_NE(n2, nullptr);
  EXPECT_TRUE(std::get<bool>(*n2->value));
  EXPECT_EQ(n2->children.size(), 6u);

  field_state_set(root, make_path({3}), FieldValue{std::int32_t{10}});  // the same path twice keeps the second
  EXPECT_EQ(std::get<std::int32_t>(*field_state_get(root.children, make_path({3}))->value), 10);
}

TEST(EntityFieldState, CopiesShareUntilWritten) {
  FieldState source;
  field_state_set(source, make_path({0}), FieldValue{std::int32_t{1}});
  field_state_set(source, make_path({1, 0}), FieldValue{std::int32_t{2}});
  // The copy shares the same child list as the source until one of them is written.
  FieldState copy = copy_field_state(source);
  EXPECT_EQ(copy.children.identity(), source.children.identity());
  // Writing the copy gives it its own top-level list, so the source keeps 1 and the identities
  // part.
  field_state_set(copy, make_path({0}), FieldValue{std::int32_t{100}});
  EXPECT_EQ(std::get<std::int32_t>(*field_state_get(source.children, make_path({0}))->value), 1);
  EXPECT_EQ(std::get<std::int32_t>(*field_state_get(copy.children, make_path({0}))->value), 100);
  EXPECT_NE(copy.children.identity(), source.children.identity());
  // The untouched nested list is still shared.
  EXPECT_EQ(field_state_get(copy.children, make_path({1}))->children.identity(),
            field_state_get(source.children, make_path({1}))->children.identity());
  // Writing through the shared nested list under {1} must not touch the source, which still reads
  // 2.
  field_state_set(copy, make_path({1, 0}), FieldValue{std::int32_t{200}});
  EXPECT_EQ(std::get<std::int32_t>(*field_state_get(source.children, make_path({1, 0}))->value), 2);
}

}  // namespace
}  // namespace tickreel
