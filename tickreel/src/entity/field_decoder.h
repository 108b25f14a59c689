// Reading field values from entity bit streams, and the skip forms that pass over them.
#pragma once

#include <array>
#include <cstdint>

#include "entity/field.h"
#include "entity/field_value.h"
#include "tickreel/stream/slice_reader.h"

namespace tickreel {

// Longest string value accepted (bytes before the terminating zero).
inline constexpr std::size_t kMaxFieldStringBytes = 512;

// Reads one value. Returns false when the data is malformed (a string longer than kMaxFieldStringBytes,
// a byte block longer than the data left); reads past the end otherwise yield zero bits, which the caller
// detects from the reader.
bool decode_field_value(const FieldDecoder& decoder, SliceReader& r, FieldValue& out);

FieldValue decode_signed(const FieldParams& params, SliceReader& r);
FieldValue decode_unsigned(const FieldParams& params, SliceReader& r);
FieldValue decode_unsigned64(const FieldParams& params, SliceReader& r);
FieldValue decode_vector(const FieldDecoder& decoder, SliceReader& r);
FieldValue decode_qangle(const FieldParams& params, SliceReader& r);
float decode_float(const FieldDecoder& decoder, SliceReader& r);
float decode_float(const FieldParams& params, SliceReader& r);  // builds the quantized set-up when needed
float decode_quantized_float(const QuantizedFloat& q, SliceReader& r);
float decode_coord(SliceReader& r);
std::array<float, 3> decode_normal(SliceReader& r);

// Skip forms: consume exactly what the matching decoder reads.
void skip_int8(const FieldParams& params, SliceReader& r);
void skip_unsigned64(const FieldParams& params, SliceReader& r);
void skip_float(const FieldDecoder& decoder, SliceReader& r);
void skip_quantized_float(const QuantizedFloat& q, SliceReader& r);
void skip_vector(const FieldDecoder& decoder, SliceReader& r);
void skip_qangle(const FieldParams& params, SliceReader& r);
// Any kind; false for malformed data as decode_field_value.
bool skip_field_value(const FieldDecoder& decoder, SliceReader& r);

}  // namespace tickreel
