// Parsed networked field type text: base name, template argument, array length, pointer flag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tickreel {

struct FieldType {
  std::string base;
  std::unique_ptr<FieldType> template_arg;  // owned; nests like the text
  std::int32_t count = 0;                   // fixed array length; 0 or below: not a fixed array
  bool pointer = false;
};

// Deepest template nesting accepted; a deeper text is malformed (it would otherwise recurse without bound).
inline constexpr int kMaxFieldTypeDepth = 32;

// Parses one type text. Returns nothing for malformed text: a "[" without a later "]", a "<" without a
// later ">", or nesting beyond kMaxFieldTypeDepth. Well-formed texts always parse.
std::optional<FieldType> parse_field_type(std::string_view text);

}  // namespace tickreel
