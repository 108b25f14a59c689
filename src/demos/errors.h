// The demo library's error codes. Functions of this folder answer a typed `DemoError`; the
// command layer turns it into the front end's camelCase code with `error_code`.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

namespace zentrova::demos {

enum class DemoError : std::uint8_t {
  demo_not_found,     // "demoNotFound"
  dropped_not_found,  // "droppedNotFound"
  demo_unreadable,    // "demoUnreadable"
  cancelled,          // "cancelled"
  nothing_to_film,    // "nothingToFilm"
  steam_missing,      // "steamMissing"
  cs2_missing,        // "cs2Missing"
  disk_full,          // "diskFull"
  steam_library_missing,  // "steamLibraryMissing"
  steam_not_running,      // "steamNotRunning"
  steam_signed_out,       // "steamSignedOut"
  gc_busy,                // "gcBusy"
  gc_timeout,             // "gcTimeout"
  unsupported,            // "unsupported"
  demo_expired,           // "demoExpired"
  demo_download_failed,   // "demoDownloadFailed"
  player_not_in_demo, // "playerNotInDemo": a player text that is no decimal Steam ID
};

std::string_view error_code(DemoError error);

// A value or a DemoError.
template <class T>
class [[nodiscard]] DemoResult {
 public:
  DemoResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  DemoResult(DemoError error) : v_(std::in_place_index<1>, error) {}     // NOLINT(implicit)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  DemoError error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DemoError> v_;
};

template <>
class [[nodiscard]] DemoResult<void> {
 public:
  DemoResult() = default;
  DemoResult(DemoError error) : error_(error), failed_(true) {}  // NOLINT(implicit)
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  DemoError error() const { return error_; }

 private:
  DemoError error_ = DemoError::demo_unreadable;
  bool failed_ = false;
};

using DemoStatus = DemoResult<void>;

}  // namespace zentrova::demos
