/*
 * Builds TickreelError values and turns them into messages. Each static factory pairs an ErrorKind
 * with up to three text fields, a_, b_ and c_, converting numeric arguments to decimal on the way.
 * message() then picks a fixed template for the kind and reads only the fields that kind's factory
 * fills. Changing a factory's argument order therefore changes where each piece lands in the
 * message.
 */
#include "tickreel/error.h"

namespace tickreel {

// Only the description of the decode error is kept.
TickreelError TickreelError::decode(DecodeError error) {
  return {ErrorKind::Decode, std::move(error.description)};
}
// The raw number is kept as text, e.g. -3 becomes "-3".
TickreelError TickreelError::invalid_enum_value(std::int32_t value) {
  return {ErrorKind::InvalidEnumValue, std::to_string(value)};
}
// The text is shown as is, with no prefix.
TickreelError TickreelError::snappy(std::string text) { return {ErrorKind::Snappy, std::move(text)}; }
TickreelError TickreelError::string_table_not_found_by_id(std::int32_t id) {
  return {ErrorKind::StringTableNotFoundById, std::to_string(id)};
}
TickreelError TickreelError::string_table_not_found_by_name(std::string name) {
  return {ErrorKind::StringTableNotFoundByName, std::move(name)};
}
// The index goes to the first field and the table name to the second, which message() puts in
// parentheses: index 7 of table "x" reads "... index 7 (x)".
TickreelError TickreelError::string_table_entry_not_found(std::int32_t index, std::string table) {
  return {ErrorKind::StringTableEntryNotFound, std::to_string(index), std::move(table)};
}
TickreelError TickreelError::class_not_found_by_id(std::int32_t id) {
  return {ErrorKind::ClassNotFoundById, std::to_string(id)};
}
TickreelError TickreelError::class_not_found_by_name(std::string name) {
  return {ErrorKind::ClassNotFoundByName, std::move(name)};
}
// Indexes and handles are unsigned 64-bit and print as full decimal.
TickreelError TickreelError::entity_not_found_at_index(std::uint64_t index) {
  return {ErrorKind::EntityNotFoundAtIndex, std::to_string(index)};
}
TickreelError TickreelError::entity_not_found_for_handle(std::uint64_t handle) {
  return {ErrorKind::EntityNotFoundForHandle, std::to_string(handle)};
}
TickreelError TickreelError::entity_not_found_for_class_id(std::int32_t id) {
  return {ErrorKind::EntityNotFoundForClassId, std::to_string(id)};
}
TickreelError TickreelError::entity_not_found_for_class_name(std::string name) {
  return {ErrorKind::EntityNotFoundForClassName, std::move(name)};
}
// The three fields are stored in this order: property name, class name, field path text.
TickreelError TickreelError::property_not_found(std::string name, std::string class_name,
                                                std::string field_path) {
  return {ErrorKind::EntityPropertyNotFound, std::move(name), std::move(class_name), std::move(field_path)};
}
TickreelError TickreelError::field_path_not_found(std::string name) {
  return {ErrorKind::EntityFieldPathNotFound, std::move(name)};
}
// Gives the same text as FieldValueConversionError::message for the same from and to.
TickreelError TickreelError::value_conversion(std::string from, std::string to) {
  return {ErrorKind::ValueConversion, std::move(from), std::move(to)};
}
TickreelError TickreelError::game_event_unknown_key(std::string key) {
  return {ErrorKind::GameEventUnknownKey, std::move(key)};
}
TickreelError TickreelError::game_event_conversion(std::string value, std::string target) {
  return {ErrorKind::GameEventConversionError, std::move(value), std::move(target)};
}
// Only the observer's message is kept, and message() returns it unchanged.
TickreelError TickreelError::other(ObserverError error) { return {ErrorKind::Other, std::move(error.message)}; }
// Carries no text; its message is fixed.
TickreelError TickreelError::wrong_file_info_offset() { return {ErrorKind::WrongFileInfoOffset}; }
TickreelError TickreelError::missing_rewrite_state(std::uint64_t table) {
  return {ErrorKind::MissingRewriteState, std::to_string(table)};
}
TickreelError TickreelError::not_source2() { return {ErrorKind::NotSource2}; }
TickreelError TickreelError::io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
TickreelError TickreelError::malformed(std::string detail) { return {ErrorKind::Malformed, std::move(detail)}; }

// Every enumerator has a case here. A kind holding a value outside the enumerators reaches the
// final return of the first field.
std::string TickreelError::message() const {
  switch (kind_) {
    // Decode errors get a prefix naming Protobuf decoding.
    case ErrorKind::Decode: return "failed to decode Protobuf message: " + a_;
    case ErrorKind::InvalidEnumValue: return "unknown enumeration value " + a_;
    case ErrorKind::Snappy: return a_;
    case ErrorKind::StringTableNotFoundById: return "String table not found for the given id " + a_;
    case ErrorKind::StringTableNotFoundByName: return "String table not found for the given name " + a_;
    case ErrorKind::StringTableEntryNotFound:
      return "String table entry not found for the given index " + a_ + " (" + b_ + ")";
    case ErrorKind::ClassNotFoundById: return "Class not found for the given id " + a_;
    case ErrorKind::ClassNotFoundByName: return "Class not found for the given name " + a_;
    case ErrorKind::EntityNotFoundAtIndex: return "No entities found at index " + a_;
    case ErrorKind::EntityNotFoundForHandle: return "No entities found for handle " + a_;
    case ErrorKind::EntityNotFoundForClassId: return "No entities found for class with id " + a_;
    case ErrorKind::EntityNotFoundForClassName: return "No entities found for class with name " + a_;
    case ErrorKind::EntityPropertyNotFound:
      return "No property found for name " + a_ + " (Class: " + b_ + ", FieldPath: " + c_ + ")";
    case ErrorKind::EntityFieldPathNotFound: return "No field path for given name " + a_;
    case ErrorKind::ValueConversion: return "Cannot convert " + a_ + " into " + b_;
    case ErrorKind::GameEventUnknownKey: return "Unknown key: " + a_;
    // Shows the rendered value, then the target type name, e.g. "Conversion error: Bool(true) ->
    // f32".
    case ErrorKind::GameEventConversionError: return "Conversion error: " + a_ + " -> " + b_;
    case ErrorKind::Other: return a_;
    case ErrorKind::WrongFileInfoOffset: return "Wrong CDemoFileInfo offset";
    case ErrorKind::MissingRewriteState: return "Missing rewrite state for string table " + a_;
    case ErrorKind::NotSource2: return "Supports only Source 2 replays";
    // Io and Malformed prefix their detail text.
    case ErrorKind::Io: return "IO error: " + a_;
    case ErrorKind::Malformed: return "Malformed demo data: " + a_;
  }
  return a_;
}

// Free-function form of message() for callers that format errors through a function.
std::string fmt_tickreel_error(const TickreelError& error) { return error.message(); }

}  // namespace tickreel
