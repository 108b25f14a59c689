// What can go wrong while updating, as a kind and a text. The bridge shows the text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zentrova::update {

enum class UpdateErrorKind {
  no_endpoint,     // the configuration names no manifest endpoint
  network,         // the manifest or the bundle could not be fetched
  manifest,        // the manifest is not a valid update manifest
  no_platform,     // the manifest has no entry for this platform
  signature,       // the bundle's signature is malformed, of another key, or does not check
  install_folder,  // the install folder is not ours or not writable by this user
  bundle,          // the bundle is not a valid install bundle
  io,              // a local file could not be written or moved
  cancelled,
};

struct UpdateError {
  UpdateErrorKind kind;
  std::string text;
};

inline UpdateError update_error(UpdateErrorKind kind, std::string text) { return UpdateError{kind, std::move(text)}; }

// A value or an update error.
template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(UpdateError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const UpdateError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, UpdateError> v_;
};

// Nothing, or the error.
using Failure = std::optional<UpdateError>;

}  // namespace zentrova::update
