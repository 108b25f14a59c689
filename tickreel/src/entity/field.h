// Networked field records: decoders with their parameters, fields, serializers and entity classes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "entity/field_path.h"
#include "entity/field_type.h"

namespace tickreel {

enum class FieldEncoding : std::uint8_t {
  Coord = 0,
  Simtime = 1,
  Runetime = 2,
  Normal = 3,
  Fixed8 = 4,
  Fixed64 = 5,
  QAnglePitchYaw = 6,
  QAnglePrecise = 7,
  None = 255,
};

// Encoding from an encoder name; any other name gives None.
FieldEncoding field_encoding_from_name(std::string_view encoder);
// Encoding of a field: the field names m_flSimulationTime / m_flAnimTime / m_flRuneTime win over the encoder.
FieldEncoding field_encoding_for(std::string_view field_name, std::string_view encoder);

// The parameters a send table gives a field; absent members are 0.
struct FieldParams {
  std::int32_t encode_flags = 0;
  std::int32_t bit_count = 0;
  float low_value = 0.0f;
  float high_value = 0.0f;
  FieldEncoding encoding = FieldEncoding::None;
};
using FieldEncoderInfo = FieldParams;

// Quantized float flags.
inline constexpr std::uint32_t kQfRoundDown = 1;
inline constexpr std::uint32_t kQfRoundUp = 2;
inline constexpr std::uint32_t kQfEncodeZero = 4;
inline constexpr std::uint32_t kQfEncodeIntegers = 8;

struct QuantizedFloat {
  std::uint32_t bit_count = 0;
  float low = 0.0f;
  float high = 0.0f;
  float high_low_mul = 0.0f;
  float dec_mul = 0.0f;
  float offset = 0.0f;
  std::uint32_t flags = 0;
};

QuantizedFloat quantized_float_params(const FieldParams& params);

enum class FieldDecoderKind : std::uint8_t {
  Boolean = 0,
  String = 1,
  Bytes = 2,
  Signed8 = 3,
  Signed16 = 4,
  Signed32 = 5,
  Unsigned8 = 6,
  Unsigned16 = 7,
  Unsigned32 = 8,
  Vector = 9,
  Unsigned64 = 10,
  Float = 11,
  QuantizedFloat = 12,
  QAngle = 13,
  PolymorphicPointer = 14,
};

struct FieldDecoder {
  FieldDecoderKind kind = FieldDecoderKind::Unsigned32;
  std::uint8_t dimension = 0;  // Vector: 2, 3 or 4
  FieldParams params{};        // Signed8, Unsigned8, Vector, Unsigned64, Float, QAngle
  QuantizedFloat quantized{};  // QuantizedFloat
};

// Decoder for a base type name and the field's parameters; never fails.
FieldDecoder choose_field_decoder(std::string_view base, const FieldParams& params);
inline FieldDecoder field_decoder_for_type(std::string_view base, const FieldParams& params) {
  return choose_field_decoder(base, params);
}

enum class FieldKind : std::uint8_t {
  Simple,
  FixedArray,
  VariableArray,
  SerializerArray,
  SerializerPointer,
};

struct Serializer;

struct Field {
  FieldDecoder decoder;
  FieldKind kind = FieldKind::Simple;
  FieldDecoder element_decoder;             // VariableArray only
  std::shared_ptr<Serializer> nested;       // SerializerArray / SerializerPointer only
  // Pointer fields that name their possible derived serializers: entry i is the serializer that the
  // pointer's type index i + 1 selects (index 0 keeps `nested`). Unresolved names stay null.
  std::vector<std::shared_ptr<Serializer>> polymorphic;
  std::string name;
  std::shared_ptr<const FieldType> type;
  std::shared_ptr<const std::string> send_node;  // absent for "(root)" and empty
};

// Hash of texts that also takes string views, so look-ups by name need no copy of the name.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Serializer {
  std::vector<std::shared_ptr<Field>> fields;
  // Name look-up caches, filled by the look-ups by name; they never shrink.
  mutable std::unordered_map<std::string, FieldPath, TextHash, std::equal_to<>> name_to_path;
  mutable std::unordered_map<FieldPath, std::shared_ptr<const std::string>, FieldPathHash> path_to_name;
};

struct EntityClass {
  std::int32_t class_id = 0;
  std::string network_name;
  std::shared_ptr<Serializer> serializer;
};

// Largest element index accepted in a variable-length array or a list of nested serializers.
inline constexpr std::uint32_t kMaxArrayElements = 4096;

class FieldStateList;

// Decoder that reads the value at a path, walking nested serializers. Returns nullptr for a malformed
// path: an index past a field list or an array, or components left over after a plain value. With the
// entity's state, a pointer to a derived serializer is followed by the type index stored at the pointer.
const FieldDecoder* decoder_for_path(const Serializer& serializer, const FieldPath& path,
                                     const FieldStateList* state = nullptr);

}  // namespace tickreel
