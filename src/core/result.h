// Result values: every fallible operation answers a value or an error: one of the system's
// codes (error_code.h, compared by value, its camelCase text kept for the bridge) or a text of
// its own (a system error's text, `ErrorCode::other`). Nothing is thrown across module
// boundaries.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "core/error_code.h"

namespace zentrova {

struct Error {
  std::string text;
  ErrorCode code = ErrorCode::other;
};

inline Error error(std::string text) { return Error{std::move(text), ErrorCode::other}; }
inline Error error(ErrorCode code) { return Error{std::string(error_code_text(code)), code}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorCode code() const { return ok() ? ErrorCode::other : std::get<1>(v_).code; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// A result with no value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e.text)), code_(e.code), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_; }
  ErrorCode code() const { return code_; }
  Error take_error() && { return Error{std::move(err_), code_}; }

 private:
  std::string err_;
  ErrorCode code_ = ErrorCode::other;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace zentrova
