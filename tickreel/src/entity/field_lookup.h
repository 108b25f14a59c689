// Fields by dotted name: name <-> path through a serializer (both directions cached), and entity values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "entity/entity.h"
#include "entity/field.h"
#include "entity/field_path.h"
#include "tickreel/error.h"

namespace tickreel {

// Appends the field's send node and "." (when it has a non-empty one), then its name.
void append_field_name(const Field& field, std::string& out);

// Whether `name` at `pos` starts with the field's name, with or without its send-node prefix; the length
// matched (0 when not matched).
std::pair<bool, std::size_t> match_field_name(const Field& field, std::string_view name, std::size_t pos);

// The path of a dotted name; the no-field-path error for names that match nothing or are malformed.
Result<FieldPath> field_path_for_name(const Serializer& serializer, std::string_view name);

// The dotted name of a path; nullptr for a path that leaves the serializer's field lists.
std::shared_ptr<const std::string> field_name_for_path(const Serializer& serializer, const FieldPath& path);

// The value stored at a path, or the no-property error.
Result<const FieldValue*> field_value_by_path(const FieldState& state, const EntityClass& cls, const FieldPath& path);

// A failed value conversion as the package's error ("Cannot convert {} into {}").
inline TickreelError to_tickreel_error(const FieldValueConversionError& error) {
  return TickreelError::value_conversion(error.from, error.to);
}

// The entity's current value at a dotted name (borrowed from its state).
Result<const FieldValue*> field_value_by_name(const Entity& entity, std::string_view name);

}  // namespace tickreel
