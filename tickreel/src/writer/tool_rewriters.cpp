/*
 * Turns CLASS.FIELD=VALUE text into typed field values and applies them to entities while a demo
 * is rewritten. parse_field_assignment splits the text, field_value_from_text converts the value
 * according to the field decoder's kind, and SetFieldRewriter keeps one target per assignment. Its
 * rewrite_command resolves each target's class, field path and value once, on the first command
 * seen after entity classes exist. Until then no target has a class, so rewrite_field_value and
 * entity_extra_fields change nothing. After resolution, matching field values are replaced, and
 * created entities get the value added where their state lacks it; values_set_ counts both.
 */
#include "tickreel/writer/tool_rewriters.h"

#include <charconv>
#include <limits>

#include "entity/field_lookup.h"
#include "tickreel/parser/parser.h"

namespace tickreel {
namespace {

template <class T>
bool parse_integer(std::string_view text, T& out) {
  // A leading '+' is dropped because from_chars accepts only '-'. The sign of "+7" is stripped and
  // 7 is parsed.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed, so "12x" fails. Empty text fails too, and so does a lone "+",
  // since it is empty once the sign is stripped. An out-of-range value such as "300" for an 8-bit
  // type fails through ec.
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

bool parse_float(std::string_view text, float& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// Exactly N comma-separated floats must be present. A comma must follow every value except the
// last, and the last must have none. For N=3, "1,2,3" parses, while "1,2" and "1,2,3,4" both fail.
template <std::size_t N>
bool parse_floats(std::string_view text, std::array<float, N>& out) {
  for (std::size_t i = 0; i < N; ++i) {
    const auto comma = text.find(',');
    const bool last = i + 1 == N;
    if (last != (comma == std::string_view::npos)) return false;
    if (!parse_float(text.substr(0, comma), out[i])) return false;
    if (!last) text.remove_prefix(comma + 1);
  }
  return true;
}

template <class T>
Result<FieldValue> integer(std::string_view text, const char* target) {
  T value{};
  if (!parse_integer(text, value)) return TickreelError::value_conversion(std::string(text), target);
  return FieldValue(value);
}

template <std::size_t N>
Result<FieldValue> floats(std::string_view text, const char* target) {
  std::array<float, N> value{};
  if (!parse_floats(text, value)) return TickreelError::value_conversion(std::string(text), target);
  return FieldValue(value);
}

}  // namespace

Result<FieldAssignment> parse_field_assignment(std::string_view text) {
  const auto equals = text.find('=');
  const auto dot = text.find('.');
  // The first '.' must come after at least one character, and at least one character must separate
  // it from the first '='. So ".f=1", "A.=1", "A=1.5" and text without '=' are all refused.
  if (equals == std::string_view::npos || dot == std::string_view::npos || dot == 0 || dot + 1 >= equals) {
    return TickreelError::value_conversion(std::string(text), "CLASS.FIELD=VALUE");
  }
  // For "CCSPlayerPawn.m_iHealth=1" the dot is at 13 and the equals sign at 23, which gives class
  // "CCSPlayerPawn", field "m_iHealth" (9 characters) and value "1". The value may be empty, and
  // the field may itself contain further dots.
  return FieldAssignment{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1, equals - dot - 1)),
                         std::string(text.substr(equals + 1))};
}

Result<FieldValue> field_value_from_text(const FieldDecoder& decoder, std::string_view text) {
  switch (decoder.kind) {
    case FieldDecoderKind::Boolean:
    case FieldDecoderKind::PolymorphicPointer:
      // Polymorphic pointers are set as booleans too, from "true"/"1" or "false"/"0" only.
      if (text == "true" || text == "1") return FieldValue(true);
      if (text == "false" || text == "0") return FieldValue(false);
      return TickreelError::value_conversion(std::string(text), "bool");
    case FieldDecoderKind::String:
    case FieldDecoderKind::Bytes: return FieldValue(std::string(text));
    case FieldDecoderKind::Signed8: return integer<std::int8_t>(text, "i8");
    case FieldDecoderKind::Signed16: return integer<std::int16_t>(text, "i16");
    case FieldDecoderKind::Signed32: return integer<std::int32_t>(text, "i32");
    case FieldDecoderKind::Unsigned8: return integer<std::uint8_t>(text, "u8");
    case FieldDecoderKind::Unsigned16: return integer<std::uint16_t>(text, "u16");
    case FieldDecoderKind::Unsigned32: return integer<std::uint32_t>(text, "u32");
    case FieldDecoderKind::Unsigned64: return integer<std::uint64_t>(text, "u64");
    case FieldDecoderKind::Float:
    case FieldDecoderKind::QuantizedFloat: {
      float value = 0;
      if (!parse_float(text, value)) return TickreelError::value_conversion(std::string(text), "f32");
      return FieldValue(value);
    }
    case FieldDecoderKind::Vector:
      // Vector width follows the decoder's dimension. Any dimension other than 2 or 4 is parsed as
      // three floats.
      if (decoder.dimension == 2) return floats<2>(text, "[f32; 2]");
      if (decoder.dimension == 4) return floats<4>(text, "[f32; 4]");
      return floats<3>(text, "[f32; 3]");
    case FieldDecoderKind::QAngle: return floats<3>(text, "[f32; 3]");
  }
  return TickreelError::value_conversion(std::string(text), "a field value");
}

SetFieldRewriter::SetFieldRewriter(std::vector<FieldAssignment> assignments) {
  for (auto& a : assignments) targets_.push_back({std::move(a), nullptr, {}, {}});
}

Result<RewriteOutcome> SetFieldRewriter::rewrite_command(const ParserContext& ctx, std::uint32_t, std::uint32_t,
                                                         ByteView) {
  // Resolution needs the entity classes, so commands before the classes arrive are ignored. Once
  // resolved, every later command returns at once and never changes the demo.
  if (resolved_ || ctx.entity.classes.empty()) return RewriteOutcome::unchanged();
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    Target& target = targets_[i];
    const auto found = ctx.entity.classes_by_name.find(target.assignment.class_name);
    // An unknown class name, field or unconvertible value stops the rewrite with an error. For a
    // bad value, rejected_ records which assignment failed.
    if (found == ctx.entity.classes_by_name.end()) {
      return TickreelError::class_not_found_by_name(target.assignment.class_name);
    }
    const EntityClass& cls = *found->second;
    auto path = field_path_for_name(*cls.serializer, target.assignment.field);
    if (!path) return path.take_error();
    const FieldDecoder* decoder = decoder_for_path(*cls.serializer, path.value());
    if (!decoder) return TickreelError::field_path_not_found(target.assignment.field);
    auto value = field_value_from_text(*decoder, target.assignment.value);
    if (!value) {
      rejected_ = i;
      return value.take_error();
    }
    target.cls = &cls;
    target.path = path.value();
    target.value = std::move(value.value());
  }
  // This flag is set only after every target is resolved, so on error resolved_ stays false.
  resolved_ = true;
  return RewriteOutcome::unchanged();
}

std::optional<FieldValue> SetFieldRewriter::rewrite_field_value(const ParserContext&, EntityEvent,
                                                                const Entity& entity, std::string_view field,
                                                                const FieldValue&) {
  for (const auto& target : targets_) {
    // Checking target.cls after the equality keeps unresolved targets with a null class from
    // matching an entity whose class pointer is also null.
    if (target.cls == entity.cls.get() && target.cls && field == target.assignment.field) {
      ++values_set_;
      return target.value;
    }
  }
  return std::nullopt;
}

std::optional<ExtraFields> SetFieldRewriter::entity_extra_fields(const ParserContext&, EntityEvent event,
                                                                 const Entity& entity) {
  ExtraFields out;
  // Extra fields are added only when an entity is created. Other events get an empty list, not
  // nullopt.
  if (event != EntityEvent::Created) return out;
  for (const auto& target : targets_) {
    if (!target.cls || target.cls != entity.cls.get()) continue;
    const FieldState* node = field_state_get(entity.state.children, target.path);
    // A field whose decoded state already holds the target value is skipped, so only absent or
    // different values are added and counted.
    if (node && node->value && *node->value == target.value) continue;
    ++values_set_;
    out.emplace_back(target.assignment.field, target.value);
  }
  return out;
}

}  // namespace tickreel
