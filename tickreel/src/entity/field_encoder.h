// Writing field values into entity bit streams, in exactly the layouts that field_decoder.h reads.
#pragma once

#include <cstdint>

#include "entity/field.h"
#include "entity/field_value.h"
#include "stream/bit_writer.h"
#include "tickreel/error.h"

namespace tickreel {

// Writes one value with the field's decoder. A value of a variant the kind does not take fails with
// "IO error: Tried to read as {}, Found {}"; a vector or angle that does not convert fails with
// "IO error: expected vec2|vec3|vec4". Nothing is written for a value that fails.
// `type_index` is the derived-type index that a pointer field carries after its presence bit.
Status encode_field_value(const FieldDecoder& decoder, BitStreamWriter& w, const FieldValue& value,
                          std::uint32_t type_index = 0);

void encode_signed(const FieldParams& params, BitStreamWriter& w, std::int8_t value);
void encode_unsigned(const FieldParams& params, BitStreamWriter& w, std::uint8_t value);
void encode_unsigned64(const FieldParams& params, BitStreamWriter& w, std::uint64_t value);

// Float by encoding: coord, simtime, runetime, 32 raw bits, else quantized. The FieldParams form builds the
// quantized set-up for the value; the FieldDecoder form uses the one built with the serializer.
void encode_float(const FieldParams& params, BitStreamWriter& w, float value);
void encode_float(const FieldDecoder& decoder, BitStreamWriter& w, float value);
// Truncated towards zero to a multiple of 1/32; integer parts above 16384 wrap.
void encode_coord(BitStreamWriter& w, float value);
void encode_quantized_float(const QuantizedFloat& q, BitStreamWriter& w, float value);

Status encode_vector(const FieldDecoder& decoder, BitStreamWriter& w, const FieldValue& value);
void encode_normal_component(BitStreamWriter& w, float component);

Status encode_qangle(const FieldParams& params, BitStreamWriter& w, const FieldValue& value);

// The n-bit step number of an angle in degrees, counted from `start_degrees`: the nearest step, wrapped into
// 0 .. 2^n - 1, so that every angle the decoder yields is written back as the number it was read from.
std::uint32_t angle_step(float degrees, unsigned n, double start_degrees = 0.0);

// Precise angles (20 bits) count from -180 degrees: the number 0 is -180, 2^19 is 0.
inline constexpr double kPreciseAngleStart = -180.0;

}  // namespace tickreel
