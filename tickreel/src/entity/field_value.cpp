/*
 * Renders field values as debug text and converts them to concrete types. Formatting goes through
 * payload_text, which visits the variant: strings are quoted, floats use the shortest round-trip
 * form and integers print as decimal. fmt_field_value wraps that text in the kind name.
 * Conversions return either the value or a FieldValueConversionError whose text is that rendering.
 * Integer targets accept floats by saturation and integers that fit; every other target accepts
 * only its exact alternative.
 */
#include "entity/field_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

namespace tickreel {

const char* field_value_kind_name(FieldValueKind kind) {
  switch (kind) {
    case FieldValueKind::Boolean: return "Boolean";
    case FieldValueKind::String: return "String";
    case FieldValueKind::Float: return "Float";
    case FieldValueKind::Vector2D: return "Vector2D";
    case FieldValueKind::Vector3D: return "Vector3D";
    case FieldValueKind::Vector4D: return "Vector4D";
    case FieldValueKind::Signed8: return "Signed8";
    case FieldValueKind::Signed16: return "Signed16";
    case FieldValueKind::Signed32: return "Signed32";
    case FieldValueKind::Signed64: return "Signed64";
    case FieldValueKind::Unsigned8: return "Unsigned8";
    case FieldValueKind::Unsigned16: return "Unsigned16";
    case FieldValueKind::Unsigned32: return "Unsigned32";
    case FieldValueKind::Unsigned64: return "Unsigned64";
  }
  // Reached only for a tag outside the enumerators.
  return "?";
}

std::string fmt_float(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  std::string text(buf, res.ptr);
  // Whole numbers get a fraction: 1.0f prints as "1" and becomes "1.0". A result like "1e+20"
  // already has an exponent and stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

namespace {

// Quotes, backslashes and the common whitespace characters are escaped with a backslash.
void append_quoted(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Vectors print each component through fmt_float, e.g. [1.0, 0.5].
template <std::size_t N>
std::string fmt_vec(const std::array<float, N>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += fmt_float(v[i]);
  }
  out += ']';
  return out;
}

// Text of the payload alone (no variant name).
std::string payload_text(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::string out;
          append_quoted(out, x);
          return out;
        } else if constexpr (std::is_same_v<T, float>) {
          return fmt_float(x);
        } else if constexpr (std::is_same_v<T, std::array<float, 2>> ||
                             std::is_same_v<T, std::array<float, 3>> ||
                             std::is_same_v<T, std::array<float, 4>>) {
          return fmt_vec(x);
        } else {
          // Integers are widened first so that 8-bit values print as numbers, not characters.
          return std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(x));
        }
      },
      v);
}

// This error text carries the kind name as well, e.g. Boolean(true).
FieldValueConversionError whole_value_error(const FieldValue& v, const char* to) {
  return {fmt_field_value(v), to};
}

// Saturating float-to-integer conversion: NaN gives 0, out-of-range values clamp, the rest truncate.
template <class T>
T saturate_float(float f) {
  if (std::isnan(f)) return 0;
  const double d = f;
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // max()+1 as double is exact for every integer width used here.
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  // For int32, 3e9 is at or above 2147483648 and gives the maximum, while -2.5 truncates to -2.
  // For uint8, -0.5 is at or below 0 and gives 0.
  if (d <= lo) return std::numeric_limits<T>::min();
  if (d >= hi_excl) return std::numeric_limits<T>::max();
  return static_cast<T>(std::trunc(d));
}

template <class T>
ConversionResult<T> to_integer(const FieldValue& v, const char* to) {
  return std::visit(
      [&](const auto& x) -> ConversionResult<T> {
        using S = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<S, float>) {
          return saturate_float<T>(x);
        } else if constexpr (std::is_integral_v<S> && !std::is_same_v<S, bool>) {
          // Integers must fit the target exactly: Signed32(-1) to u32 fails. Its error text is
          // just the payload "-1", without the kind name.
          if (std::in_range<T>(x)) return static_cast<T>(x);
          return FieldValueConversionError{payload_text(v), to};
        } else {
          // Bools, strings and vectors never convert to integers.
          return whole_value_error(v, to);
        }
      },
      v);
}

}  // namespace

std::string fmt_field_value(const FieldValue& v) {
  std::string out = field_value_kind_name(field_value_kind(v));
  out += '(';
  out += payload_text(v);
  out += ')';
  return out;
}

// Each wrapper fixes the target type and the name that appears in error text.
ConversionResult<std::int32_t> field_value_as_i32(const FieldValue& v) { return to_integer<std::int32_t>(v, "i32"); }
ConversionResult<std::uint8_t> field_value_as_u8(const FieldValue& v) { return to_integer<std::uint8_t>(v, "u8"); }
ConversionResult<std::uint16_t> field_value_as_u16(const FieldValue& v) { return to_integer<std::uint16_t>(v, "u16"); }
ConversionResult<std::uint32_t> field_value_as_u32(const FieldValue& v) { return to_integer<std::uint32_t>(v, "u32"); }
ConversionResult<std::uint64_t> field_value_as_u64(const FieldValue& v) { return to_integer<std::uint64_t>(v, "u64"); }

// Non-integer targets take only their own alternative; field_value_as_f32 rejects Signed32(1), for
// example.
ConversionResult<std::string> field_value_as_string(const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return whole_value_error(v, "String");
}

ConversionResult<float> field_value_as_f32(const FieldValue& v) {
  if (const auto* f = std::get_if<float>(&v)) return *f;
  return whole_value_error(v, "f32");
}

ConversionResult<std::array<float, 2>> field_value_as_vec2(const FieldValue& v) {
  if (const auto* a = std::get_if<std::array<float, 2>>(&v)) return *a;
  return whole_value_error(v, "[f32; 2]");
}

ConversionResult<std::array<float, 3>> field_value_as_vec3(const FieldValue& v) {
  if (const auto* a = std::get_if<std::array<float, 3>>(&v)) return *a;
  return whole_value_error(v, "[f32; 3]");
}

ConversionResult<std::array<float, 4>> field_value_as_vec4(const FieldValue& v) {
  if (const auto* a = std::get_if<std::array<float, 4>>(&v)) return *a;
  return whole_value_error(v, "[f32; 4]");
}

}  // namespace tickreel
