/*
 * Builds field decoders from send-table type and encoder names, and resolves field paths to those
 * decoders. choose_field_decoder maps a type's base name to a decoder kind. For quantized floats
 * it runs quantized_float_params once, which normalises the encode flags and derives the bit
 * count, range and multipliers used per value. decoder_for_path walks a path's components through
 * serializers, fixed, variable and serializer arrays, and pointers; for polymorphic pointers it
 * consults the stored type index.
 */
#include "entity/field.h"

#include "entity/field_state.h"

#include <cmath>
#include <limits>

namespace tickreel {

FieldEncoding field_encoding_from_name(std::string_view encoder) {
  if (encoder == "coord") return FieldEncoding::Coord;
  if (encoder == "simtime") return FieldEncoding::Simtime;
  if (encoder == "runetime") return FieldEncoding::Runetime;
  if (encoder == "normal") return FieldEncoding::Normal;
  if (encoder == "fixed8") return FieldEncoding::Fixed8;
  if (encoder == "fixed64") return FieldEncoding::Fixed64;
  if (encoder == "qangle_pitch_yaw") return FieldEncoding::QAnglePitchYaw;
  if (encoder == "qangle_precise") return FieldEncoding::QAnglePrecise;
  return FieldEncoding::None;
}

FieldEncoding field_encoding_for(std::string_view field_name, std::string_view encoder) {
  // The field name takes precedence over the encoder name: these time fields get Simtime or
  // Runetime whatever encoder the send table names.
  if (field_name == "m_flSimulationTime" || field_name == "m_flAnimTime") return FieldEncoding::Simtime;
  if (field_name == "m_flRuneTime") return FieldEncoding::Runetime;
  return field_encoding_from_name(encoder);
}

namespace {

// The shift count is taken modulo 32 so the shift stays defined; pow2(33) is 2.
std::uint32_t pow2(std::uint32_t n) { return 1u << (n % 32); }

// Truncation to unsigned 32 bits with saturation: negative and NaN give 0.
std::uint32_t saturate_u32(float v) {
  // The negated comparison sends NaN to 0 along with zero and negative values.
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Clamps v to [low, high], maps it to an integer step with mul, and maps the step back with
// dec_mul. Below, it only tests whether low, high or zero come back exactly.
float quantize(float v, float low, float high, float mul, float dec_mul) {
  if (v < low) return low;
  if (v > high) return high;
  const std::uint32_t u = saturate_u32((v - low) * mul);
  return ((static_cast<float>(u) * (high - low)) * dec_mul) + low;
}

}  // namespace

QuantizedFloat quantized_float_params(const FieldParams& params) {
  auto flags = static_cast<std::uint32_t>(params.encode_flags);
  std::uint32_t bits = static_cast<std::uint32_t>(params.bit_count);
  float low = params.low_value;
  float high = params.high_value;
  std::uint32_t steps = pow2(bits);
  float offset = 0.0f;

  if (flags != 0) {
    // Encode-zero is dropped when rounding already lands on a zero end. If low or high is zero it
    // becomes a round-up or round-down of that end instead.
    if ((low == 0.0f && (flags & kQfRoundDown)) || (high == 0.0f && (flags & kQfRoundUp))) flags &= ~kQfEncodeZero;
    if ((flags & kQfEncodeZero) && low == 0.0f) {
      flags &= ~kQfEncodeZero;
      flags |= kQfRoundUp;
    }
    if ((flags & kQfEncodeZero) && high == 0.0f) {
      flags &= ~kQfEncodeZero;
      flags |= kQfRoundDown;
    }
    // A range that excludes zero cannot encode zero. Integer encoding clears all three rounding
    // flags.
    if (low > 0.0f || high < 0.0f) flags &= ~kQfEncodeZero;
    if (flags & kQfEncodeIntegers) flags &= ~(kQfRoundDown | kQfRoundUp | kQfEncodeZero);
    // Rounding takes one step off the far end. For example, low 0, high 1, bits 4 gives steps 16,
    // offset 0.0625 and high 0.9375.
    if (flags & kQfRoundDown) {
      offset = (high - low) / static_cast<float>(steps);
      high -= offset;
    } else if (flags & kQfRoundUp) {
      offset = (high - low) / static_cast<float>(steps);
      low += offset;
    }
    // The range is the power of two at or above high + low, and bits grow until 2^bits exceeds it.
    // For example, low 0, high 10, bits 3 gives range 16 and bits 5, so steps 32, offset 0.5 and
    // high 15.5.
    if (flags & kQfEncodeIntegers) {
      float delta = high + low;
      if (!(delta >= 1.0f)) delta = 1.0f;
      const double lg = std::ceil(std::log2(static_cast<double>(delta)));
      std::uint32_t e = 0;
      if (lg >= 4294967295.0) {
        e = std::numeric_limits<std::uint32_t>::max();
      } else if (lg > 0.0) {
        e = static_cast<std::uint32_t>(lg);
      }
      const std::uint32_t range = pow2(e);
      // Smallest bit count from `bits` on whose power exceeds range; stops at 32 whatever the input.
      std::uint32_t n = bits;
      while (n < 32 && (std::uint64_t{1} << n) <= range) ++n;
      if (n > bits) {
        bits = n;
        steps = pow2(n);
      }
      offset = static_cast<float>(range) / static_cast<float>(steps);
      high = (low + static_cast<float>(range)) - offset;
    }
  }

  // This is 2^bits − 1 (255 for 8 bits), except that exactly 32 bits gives 2^32 − 2.
  const std::uint32_t maxval = bits == 32 ? 4294967294u : static_cast<std::uint32_t>((std::uint64_t{1} << (bits % 64 < 32 ? bits : 32)) - 1);
  const float span = high - low;
  const float maxf = static_cast<float>(maxval);
  // maxf is maxval rounded to float, which can exceed maxval. The second comparison in double
  // keeps a product that passes the float test from going past maxval.
  auto fits = [&](float m) {
    const float product = span * m;
    return product <= maxf && static_cast<double>(product) <= static_cast<double>(maxval);
  };
  // mul scales the span onto maxval. When rounding pushes the product past maxval, mul is backed
  // off by fixed factors, and 0.7 is the last resort.
  float mul = span == 0.0f ? maxf : maxf / span;
  if (!fits(mul)) {
    static constexpr float kFactors[] = {0.9999f, 0.99f, 0.9f, 0.8f};
    bool found = false;
    for (float k : kFactors) {
      const float m = k * (maxf / span);
      if (fits(m)) {
        mul = m;
        found = true;
        break;
      }
    }
    if (!found) mul = 0.7f * (maxf / span);
  }

  // dec_mul undoes the step scaling; for example, bits 4 gives steps 16 and dec_mul 1/15.
  const float dec_mul = 1.0f / static_cast<float>(static_cast<std::int32_t>(steps - 1));

  // A rounding or zero flag is dropped when its value already quantizes back exactly, so the flag
  // changes nothing.
  if ((flags & kQfRoundDown) && quantize(low, low, high, mul, dec_mul) == low) flags &= ~kQfRoundDown;
  if ((flags & kQfRoundUp) && quantize(high, low, high, mul, dec_mul) == high) flags &= ~kQfRoundUp;
  if ((flags & kQfEncodeZero) && quantize(0.0f, low, high, mul, dec_mul) == 0.0f) flags &= ~kQfEncodeZero;

  return QuantizedFloat{bits, low, high, mul, dec_mul, offset, flags};
}

// `with` copies the parameters and, for Float and Vector outside coord, simtime and runetime and
// below 32 bits, precomputes the quantized set-up. `plain` keeps default parameters. Names are
// tested in order; an unknown base becomes Unsigned8 under fixed8, else Unsigned32.
FieldDecoder choose_field_decoder(std::string_view base, const FieldParams& params) {
  FieldDecoder d;
  auto with = [&](FieldDecoderKind kind, std::uint8_t dimension = 0) {
    d.kind = kind;
    d.params = params;
    d.dimension = dimension;
    // Float components that are quantized get their set-up once here rather than per value.
    const bool float_based = kind == FieldDecoderKind::Float || kind == FieldDecoderKind::Vector;
    if (float_based && params.encoding != FieldEncoding::Coord && params.encoding != FieldEncoding::Simtime &&
        params.encoding != FieldEncoding::Runetime && params.bit_count != 32) {
      d.quantized = quantized_float_params(params);
    }
    return d;
  };
  auto plain = [&](FieldDecoderKind kind) {
    d.kind = kind;
    return d;
  };
  if (base == "bool" || base == "CBodyComponent" || base == "CRenderComponent" || base == "CPhysicsComponent")
    return plain(FieldDecoderKind::Boolean);
  if (base == "char" || base == "CUtlString" || base == "CGlobalSymbol" || base == "CUtlSymbolLarge")
    return plain(FieldDecoderKind::String);
  if (base == "CUtlBinaryBlock") return plain(FieldDecoderKind::Bytes);
  if (base == "int8") return with(FieldDecoderKind::Signed8);
  if (base == "int16") return plain(FieldDecoderKind::Signed16);
  if (base == "int32") return plain(FieldDecoderKind::Signed32);
  if (base == "uint8" || base == "BloodType") return with(FieldDecoderKind::Unsigned8);
  if (base == "uint16") return plain(FieldDecoderKind::Unsigned16);
  if (base == "uint64" || base == "ResourceId_t" || base == "CStrongHandle" || base == "HeroFacetKey_t")
    return with(FieldDecoderKind::Unsigned64);
  if (base == "float32" || base == "GameTime_t") return with(FieldDecoderKind::Float);
  if (base == "Vector" || base == "VectorWS") return with(FieldDecoderKind::Vector, 3);
  if (base == "Vector2D") return with(FieldDecoderKind::Vector, 2);
  if (base == "Vector4D" || base == "Quaternion") return with(FieldDecoderKind::Vector, 4);
  if (base == "QAngle") return with(FieldDecoderKind::QAngle);
  if (base == "CNetworkedQuantizedFloat") {
    d.kind = FieldDecoderKind::QuantizedFloat;
    d.params = params;
    d.quantized = quantized_float_params(params);
    return d;
  }
  if (params.encoding == FieldEncoding::Fixed8) return with(FieldDecoderKind::Unsigned8);
  return plain(FieldDecoderKind::Unsigned32);
}

// Component 0 indexes the serializer's fields, and each field kind consumes the components after
// it. For example, [3, 1, 2] with field 3 a serializer array checks element 1 against
// kMaxArrayElements, then takes field 2 of the nested serializer. Null means the path leaves the
// serializer.
const FieldDecoder* decoder_for_path(const Serializer& serializer, const FieldPath& path, const FieldStateList* state) {
  const std::uint32_t last = path.last;
  if (last >= kFieldPathComponents) return nullptr;
  const auto* fields = &serializer.fields;
  auto index_of = [&](std::uint32_t i) { return static_cast<std::uint16_t>(path.components[i]); };
  std::size_t k = index_of(0);
  if (k >= fields->size()) return nullptr;
  const Field* f = (*fields)[k].get();
  std::uint32_t i = 1;
  for (;;) {
    switch (f->kind) {
      case FieldKind::Simple:
        return i > last ? &f->decoder : nullptr;
      case FieldKind::FixedArray:
        if (i > last) return &f->decoder;
        // A fixed array accepts one trailing element index below its declared count.
        if (i == last && index_of(i) < static_cast<std::uint32_t>(f->type->count)) return &f->decoder;
        return nullptr;
      case FieldKind::VariableArray:
        if (i > last) return &f->decoder;
        if (i == last && index_of(i) < kMaxArrayElements) return &f->element_decoder;
        return nullptr;
      case FieldKind::SerializerArray: {
        if (i > last) return &f->decoder;
        if (index_of(i) >= kMaxArrayElements) return nullptr;
        if (i == last) return &f->decoder;  // an element index alone reads the count
        fields = &f->nested->fields;
        k = index_of(i + 1);
        if (k >= fields->size()) return nullptr;
        f = (*fields)[k].get();
        i += 2;
        break;
      }
      case FieldKind::SerializerPointer: {
        if (i > last) return &f->decoder;
        const Serializer* nested = f->nested.get();
        // A polymorphic pointer: the type index stored at the pointer's own path picks the serializer.
        const FieldState* node = nullptr;
        // A nonzero type index stored at the pointer's own path selects polymorphic entry t − 1.
        // An index beyond the list, or a null entry, rejects the path; no node or index 0 keeps
        // the declared serializer.
        if (!f->polymorphic.empty() && state) {
          FieldPath prefix = path;
          prefix.last = i - 1;
          node = field_state_get(*state, prefix);
        }
        if (node && node->type_index != 0) {
          const std::uint32_t t = node->type_index;
          nested = t <= f->polymorphic.size() ? f->polymorphic[t - 1].get() : nullptr;
          if (!nested) return nullptr;
        }
        fields = &nested->fields;
        k = index_of(i);
        if (k >= fields->size()) return nullptr;
        f = (*fields)[k].get();
        i += 1;
        break;
      }
    }
  }
}

}  // namespace tickreel
