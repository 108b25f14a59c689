// A small file-backed stand-in for the per-user registry values the application reads of
// other programs (an old version's uninstall and autostart values): a JSON object of keys,
// each an object of named string values, kept in one file.
//
// Threads: any; every call reads (and a delete rewrites) the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace zentrova::platform {

class RegistryStore {
 public:
  explicit RegistryStore(std::filesystem::path file) : file_(std::move(file)) {}

  // The default file: $XDG_CONFIG_HOME/com.quillbrook.zentrova/registry.json.
  static std::filesystem::path default_file();

  // The string value, or nothing when the key or value is missing or not a string.
  std::optional<std::string> read_string(const std::string& key, const std::string& value) const;
  // Deletes the value; true when it existed and the file was written.
  bool delete_value(const std::string& key, const std::string& value) const;
  // Sets a value (tests and tools).
  Status write_string(const std::string& key, const std::string& value, const std::string& text) const;

 private:
  std::filesystem::path file_;
};

}  // namespace zentrova::platform
