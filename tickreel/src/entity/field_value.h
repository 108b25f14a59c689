// Decoded entity field values and their checked conversions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tickreel {

// Variant order is the order of the tags; keep FieldValueKind in step.
using FieldValue = std::variant<bool,                  // Boolean
                                std::string,           // String
                                float,                 // Float
                                std::array<float, 2>,  // Vector2D
                                std::array<float, 3>,  // Vector3D
                                std::array<float, 4>,  // Vector4D
                                std::int8_t,           // Signed8
                                std::int16_t,          // Signed16
                                std::int32_t,          // Signed32
                                std::int64_t,          // Signed64
                                std::uint8_t,          // Unsigned8
                                std::uint16_t,         // Unsigned16
                                std::uint32_t,         // Unsigned32
                                std::uint64_t>;        // Unsigned64

enum class FieldValueKind : std::uint8_t {
  Boolean,
  String,
  Float,
  Vector2D,
  Vector3D,
  Vector4D,
  Signed8,
  Signed16,
  Signed32,
  Signed64,
  Unsigned8,
  Unsigned16,
  Unsigned32,
  Unsigned64,
};

inline FieldValueKind field_value_kind(const FieldValue& v) {
  return static_cast<FieldValueKind>(v.index());
}

// Name of the variant ("Boolean", "Vector3D", ...).
const char* field_value_kind_name(FieldValueKind kind);

// Debug text: the variant name and its payload in parentheses, e.g. Float(1.0), String("a\"b").
std::string fmt_field_value(const FieldValue& v);

// Shortest text that reads back as the same float, always with a fractional part or an exponent.
std::string fmt_float(float f);

// JSON-friendly plain rendering used by the command-line tool is built elsewhere; this one only
// reports the conversion failure.
struct FieldValueConversionError {
  std::string from;
  std::string to;
  std::string message() const { return "Cannot convert " + from + " into " + to; }
};

template <class T>
class [[nodiscard]] ConversionResult {
 public:
  ConversionResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  ConversionResult(FieldValueConversionError error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const FieldValueConversionError& error() const { return error_; }

 private:
  std::optional<T> value_;
  FieldValueConversionError error_;
};

ConversionResult<std::int32_t> field_value_as_i32(const FieldValue& v);
ConversionResult<std::uint8_t> field_value_as_u8(const FieldValue& v);
ConversionResult<std::uint16_t> field_value_as_u16(const FieldValue& v);
ConversionResult<std::uint32_t> field_value_as_u32(const FieldValue& v);
ConversionResult<std::uint64_t> field_value_as_u64(const FieldValue& v);
ConversionResult<std::string> field_value_as_string(const FieldValue& v);
ConversionResult<float> field_value_as_f32(const FieldValue& v);
ConversionResult<std::array<float, 2>> field_value_as_vec2(const FieldValue& v);
ConversionResult<std::array<float, 3>> field_value_as_vec3(const FieldValue& v);
ConversionResult<std::array<float, 4>> field_value_as_vec4(const FieldValue& v);

}  // namespace tickreel
