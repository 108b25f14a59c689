// Which HLAE release the movie maker installs: the built-in pin (a fixed release of the HLAE
// project's public releases) or a newer one that the front end pinned for this run with
// "demo_movie_set_hlae_pin". A pin names the version, the archive's URL and its SHA-256 digest.
//
// The built-in release's digest is a setting ("hlaeSha256" of host_settings.h): without it the
// built-in pin has an empty digest, and the install refuses it.
//
// The URL rule is checked on the text and on its parsed, normalised form: the URL must be the
// exact text that libcurl's parser gives back, with https and the code host, and neither the
// text nor its percent-decoded form may hold "..", control characters, blanks, "#", "?", "@"
// or a backslash.
//
// Threads: any thread. The pin slot is one mutex-guarded value for the whole process, held
// only for a copy or a replacement.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "movie/host_settings.h"

namespace zentrova::movie {

// The HLAE project's release downloads on its public code host.
inline constexpr std::string_view kHlaeReleasePrefix = "https://github.com/advancedfx/advancedfx/releases/download/";
inline constexpr std::string_view kBuiltInHlaeVersion = "2.193.1";
inline constexpr std::string_view kBuiltInHlaeUrl =
    "https://github.com/advancedfx/advancedfx/releases/download/v2.193.1/hlae_2_193_1.zip";
// Redirects of a download may go to the code host or its content-delivery domain.
inline constexpr std::string_view kHlaeCodeHost = "github.com";
inline constexpr std::string_view kHlaeDeliverySuffix = ".githubusercontent.com";

static_assert(kHlaeReleasePrefix.size() == 59);
static_assert(kBuiltInHlaeUrl.size() == 84);
static_assert(kHlaeCodeHost.size() == 10 && kHlaeDeliverySuffix.size() == 22);

struct HlaePin {
  std::string version;
  std::string url;
  std::string sha256;  // empty: no digest known (the built-in pin without its setting)
  bool operator==(const HlaePin&) const = default;
};

// The built-in pin, its digest from the settings.
HlaePin built_in_hlae_pin(const HostSettings& settings);

// "2.193.1" -> {2, 193, 1}: one or more parts separated by ".", each 1 to 6 ASCII digits.
std::optional<std::vector<std::uint32_t>> hlae_version_parts(std::string_view version);
// Part by part from the left; when one list is a prefix of the other, the longer is newer.
bool hlae_version_newer(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

bool check_hlae_url(std::string_view url);

// Every rule a pin from the front end must pass: a version newer than the built-in one, a URL
// that passes `check_hlae_url` and holds "/v<version>/", a digest of 64 hexadecimal digits.
bool hlae_pin_acceptable(const HlaePin& pin);

class HlaePinSlot {
 public:
  // The slot of this process.
  static HlaePinSlot& process();

  // Stores an acceptable pin and answers true; anything else empties the slot (the built-in
  // pin applies again) and answers false.
  bool set(HlaePin pin);
  // The stored pin, or nothing.
  std::optional<HlaePin> current() const;
  // The stored pin, else the built-in one.
  HlaePin current_or_built_in(const HostSettings& settings) const;

 private:
  mutable std::mutex mu_;
  std::optional<HlaePin> pin_;
};

}  // namespace zentrova::movie
