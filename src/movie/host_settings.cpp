/*
 * Reads the movie maker's outside-program settings from a strict JSON file in the configuration
 * folder. A missing file gives the defaults, and a malformed value is an error naming its key.
 */
#include "movie/host_settings.h"

#include <cerrno>

#include "core/folders.h"
#include "core/fs.h"
#include "core/json.h"

namespace zentrova::movie {

bool is_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<HostSettings> parse_host_settings(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return error(std::string(kHostSettingsName) + ": " + parsed.error());
  if (!parsed->is_object()) return error(std::string(kHostSettingsName) + ": not a JSON object");
  HostSettings settings;
  // A null value counts as absent, like a missing key. An empty list is allowed and leaves the
  // runner empty.
  if (auto it = parsed->find("windowsRunner"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) return error(std::string(kHostSettingsName) + ": \"windowsRunner\" is not a list of texts");
    for (const auto& part : *it) {
      // The first non-text or empty element fails the whole settings, so ["wine", ""] is an error.
      if (!part.is_string() || part.get<std::string>().empty()) {
        return error(std::string(kHostSettingsName) + ": \"windowsRunner\" is not a list of texts");
      }
      settings.windows_runner.push_back(part.get<std::string>());
    }
  }
  if (auto it = parsed->find("hlaeSha256"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string() || !is_sha256_text(it->get<std::string>())) {
      return error(std::string(kHostSettingsName) + ": \"hlaeSha256\" is not 64 hexadecimal digits");
    }
    settings.hlae_sha256 = it->get<std::string>();
  }
  return settings;
}

Result<HostSettings> load_host_settings() {
  auto dir = app_config_dir();
  if (!dir) return std::move(dir).take_error();
  auto text = read_file(*dir / kHostSettingsName);
  if (!text) {
    // Only a missing file is matched, by comparing the error text with ENOENT's text. Any other
    // read failure is reported with the file name.
    if (text.error() == errno_text(ENOENT)) return HostSettings{};
    return error(std::string(kHostSettingsName) + ": " + text.error());
  }
  return parse_host_settings(*text);
}

}  // namespace zentrova::movie
