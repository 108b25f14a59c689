// A value or a typed error code. Each area that answers with codes has its own enumeration (the
// demo library's DemoError, HLAE's HlaeError, filming's FilmError) and one function that gives a
// code's camelCase text for the bridge.
#pragma once

#include <utility>
#include <variant>

namespace zentrova {

template <class T, class E>
class [[nodiscard]] CodedResult {
 public:
  CodedResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  CodedResult(E error) : v_(std::in_place_index<1>, error) {}             // NOLINT(implicit)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  E error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] CodedResult<void, E> {
 public:
  CodedResult() = default;
  CodedResult(E error) : error_(error), failed_(true) {}  // NOLINT(implicit)
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E error() const { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace zentrova
