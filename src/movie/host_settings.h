// The movie maker's settings for the outside programs, read from "movie.json" in the
// application's configuration folder at every use (a missing file gives the defaults):
//
//   "windowsRunner": the command prefix that runs a Windows program (HLAE and, through it,
//                    the game), such as ["/path/to/proton", "run"] or ["wine"]; empty or absent
//                    runs the program directly.
//   "hlaeSha256":    the SHA-256 digest (64 hexadecimal digits) of the built-in HLAE release
//                    archive; while it is absent the built-in release cannot be installed.
//
// Threads: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zentrova::movie {

inline constexpr const char* kHostSettingsName = "movie.json";

struct HostSettings {
  std::vector<std::string> windows_runner;
  std::optional<std::string> hlae_sha256;
};

// True for exactly 64 hexadecimal digits (either letter case).
bool is_sha256_text(std::string_view text);

// Reads the settings text. Unknown keys are ignored; a value of the wrong form is an error
// naming its key.
Result<HostSettings> parse_host_settings(std::string_view text);

// The settings of this user; the defaults when the file does not exist.
Result<HostSettings> load_host_settings();

}  // namespace zentrova::movie
