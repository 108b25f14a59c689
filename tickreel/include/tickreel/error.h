/*
 * Defines the one error type that reader operations report and the Result wrapper that carries
 * either a value or that error. A TickreelError can only be made through its static factories,
 * each of which records an ErrorKind and up to three arguments already turned into text; message()
 * and fmt_tickreel_error render that text. Result<T> keeps exactly one of value or error in a
 * variant. Result<void>, named Status, keeps only an optional error, so success is simply having
 * no error.
 */
#pragma once
// The one error type of the demo reader, and the Result type that carries it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tickreel {

// Error of the Protocol Buffers codec: the text after "failed to decode Protobuf message: ".
struct DecodeError {
  std::string description;
};

// Error value returned by an observer hook.
struct ObserverError {
  std::string message;
};

// There is one value per factory below, so callers can branch on kind() instead of parsing the
// message text.
enum class ErrorKind : std::uint8_t {
  Decode,
  InvalidEnumValue,
  Snappy,
  StringTableNotFoundById,
  StringTableNotFoundByName,
  StringTableEntryNotFound,
  ClassNotFoundById,
  ClassNotFoundByName,
  EntityNotFoundAtIndex,
  EntityNotFoundForHandle,
  EntityNotFoundForClassId,
  EntityNotFoundForClassName,
  EntityPropertyNotFound,
  EntityFieldPathNotFound,
  ValueConversion,
  GameEventUnknownKey,
  GameEventConversionError,
  Other,
  WrongFileInfoOffset,
  MissingRewriteState,
  NotSource2,
  Io,
  Malformed,  // malformed data without a variant of its own
};

class [[nodiscard]] TickreelError {
 public:
  static TickreelError decode(DecodeError error);
  static TickreelError invalid_enum_value(std::int32_t value);
  static TickreelError snappy(std::string text);
  static TickreelError string_table_not_found_by_id(std::int32_t id);
  static TickreelError string_table_not_found_by_name(std::string name);
  static TickreelError string_table_entry_not_found(std::int32_t index, std::string table);
  static TickreelError class_not_found_by_id(std::int32_t id);
  static TickreelError class_not_found_by_name(std::string name);
  static TickreelError entity_not_found_at_index(std::uint64_t index);
  static TickreelError entity_not_found_for_handle(std::uint64_t handle);
  static TickreelError entity_not_found_for_class_id(std::int32_t id);
  static TickreelError entity_not_found_for_class_name(std::string name);
  static TickreelError property_not_found(std::string name, std::string class_name, std::string field_path);
  static TickreelError field_path_not_found(std::string name);
  static TickreelError value_conversion(std::string from, std::string to);
  static TickreelError game_event_unknown_key(std::string key);
  static TickreelError game_event_conversion(std::string value, std::string target);
  static TickreelError other(ObserverError error);
  static TickreelError wrong_file_info_offset();
  static TickreelError missing_rewrite_state(std::uint64_t table);
  static TickreelError not_source2();
  static TickreelError io(std::string text);
  static TickreelError malformed(std::string detail);

  ErrorKind kind() const { return kind_; }
  // The error's text, exactly as shown to users and logs.
  std::string message() const;

 private:
  // Private, so every error comes from a factory; any slot a factory does not pass stays an empty
  // string.
  TickreelError(ErrorKind kind, std::string a = {}, std::string b = {}, std::string c = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}
  ErrorKind kind_;
  std::string a_, b_, c_;  // the variant's arguments, already in their text form
};

std::string fmt_tickreel_error(const TickreelError& error);

// A value or a TickreelError.
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit, so a function returning Result<T> can return a plain T or a TickreelError directly,
  // as decode_message does.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(TickreelError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // std::get on the wrong alternative throws std::bad_variant_access, so check ok() before calling
  // value(), operator-> or operator*; error() has the same rule on a success.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const TickreelError& error() const { return std::get<1>(v_); }
  // Returns a reference into this Result, not a copy, so move it into a TickreelError before the
  // Result is destroyed.
  TickreelError&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, TickreelError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // Implicit like Result<T>'s, so a Status function can return a factory's error directly; the
  // default constructor and success() both mean success.
  Result(TickreelError error) : error_(std::move(error)) {}  // NOLINT(implicit)
  static Result success() { return {}; }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Dereferences the optional without a check, so it is valid only when ok() is false; take_error
  // has the same precondition.
  const TickreelError& error() const { return *error_; }
  TickreelError&& take_error() { return std::move(*error_); }

 private:
  std::optional<TickreelError> error_;
};

using Status = Result<void>;

}  // namespace tickreel
