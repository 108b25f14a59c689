// The error codes of HLAE's installation and launch. Functions of hlae_install.h and
// game_launch.h answer a typed `HlaeError`; the movie job turns it into its camelCase code with
// `hlae_error_code`.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

namespace zentrova::movie {

enum class HlaeError : std::uint8_t {
  failed,           // "hlaeFailed"
  hash_mismatch,    // "hlaeHashMismatch"
  download_failed,  // "hlaeDownloadFailed"
  cancelled,        // "cancelled"
  digest_missing,   // "hlaeDigestMissing": the built-in release has no digest configured
};

std::string_view hlae_error_code(HlaeError error);

// A value or an HlaeError.
template <class T>
class [[nodiscard]] HlaeResult {
 public:
  HlaeResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  HlaeResult(HlaeError error) : v_(std::in_place_index<1>, error) {}     // NOLINT(implicit)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  HlaeError error() const { return std::get<1>(v_); }

 private:
  std::variant<T, HlaeError> v_;
};

template <>
class [[nodiscard]] HlaeResult<void> {
 public:
  HlaeResult() = default;
  HlaeResult(HlaeError error) : error_(error), failed_(true) {}  // NOLINT(implicit)
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  HlaeError error() const { return error_; }

 private:
  HlaeError error_ = HlaeError::failed;
  bool failed_ = false;
};

using HlaeStatus = HlaeResult<void>;

}  // namespace zentrova::movie
