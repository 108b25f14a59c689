/*
 * Decides whether a front-end HLAE pin may replace the built-in one and keeps the chosen pin for
 * the process. A pin passes when its version is newer than the built-in one, its URL passes the
 * text checks raw and percent-decoded and comes back unchanged from the URL parser, and its digest
 * is SHA-256 text. The slot stores a passing pin and empties itself on a rejected one, so the
 * built-in pin applies again.
 */
#include "movie/hlae_pin.h"

#include "net/http_client.h"

namespace zentrova::movie {

namespace {

// Checking ".." as a substring also rejects texts such as "a..b", not only path parts. Bytes below
// 0x20 and 0x7f are the control characters.
bool holds_forbidden(std::string_view text) {
  if (text.find("..") != std::string_view::npos) return true;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
    if (c == ' ' || c == '#' || c == '?' || c == '@' || c == '\\') return true;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with every %XX decoded; nothing when a '%' is not followed by two hex digits.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two more characters. In "ab%4", i is 2 and i + 2 is 4, which is not below the
    // size 4, so the text is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Decoding "%2e%2E" gives "..", which the second `holds_forbidden` call in `check_hlae_url`
    // then refuses.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

HlaePin built_in_hlae_pin(const HostSettings& settings) {
  return HlaePin{std::string(kBuiltInHlaeVersion), std::string(kBuiltInHlaeUrl), settings.hlae_sha256.value_or("")};
}

std::optional<std::vector<std::uint32_t>> hlae_version_parts(std::string_view version) {
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = version.find('.', start);
    const std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Six digits at most keep n within 999999, far inside uint32. An empty part refuses "2..1",
    // ".2" and "2.".
    if (part.empty() || part.size() > 6) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool hlae_version_newer(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  // {2,193,1,0} is newer than {2,193,1}. Equal lists give false, so the built-in version itself
  // never counts as newer.
  return a.size() > b.size();
}

bool check_hlae_url(std::string_view url) {
  if (url.size() < kHlaeReleasePrefix.size() || url.substr(0, kHlaeReleasePrefix.size()) != kHlaeReleasePrefix) {
    return false;
  }
  if (url.size() < 4 || url.substr(url.size() - 4) != ".zip") return false;
  if (holds_forbidden(url)) return false;
  auto decoded = percent_decoded(url);
  if (!decoded || holds_forbidden(*decoded)) return false;
  auto parsed = net::parse_url(url);
  // Comparing the parsed text with the input refuses any URL the parser would rewrite, so the text
  // checks above hold for the exact text the parser gives back.
  return parsed && parsed->scheme == "https" && parsed->host == kHlaeCodeHost && parsed->port == 443 &&
         parsed->text == url;
}

bool hlae_pin_acceptable(const HlaePin& pin) {
  auto version = hlae_version_parts(pin.version);
  if (!version) return false;
  if (!check_hlae_url(pin.url)) return false;
  // The release's tag folder must match the version: "2.200" needs "/v2.200/" in the URL.
  if (pin.url.find("/v" + pin.version + "/") == std::string::npos) return false;
  if (!is_sha256_text(pin.sha256)) return false;
  return hlae_version_newer(*version, *hlae_version_parts(kBuiltInHlaeVersion));
}

HlaePinSlot& HlaePinSlot::process() {
  static HlaePinSlot slot;
  return slot;
}

bool HlaePinSlot::set(HlaePin pin) {
  // Checked before taking the lock, so the mutex is held only for the replacement.
  const bool accepted = hlae_pin_acceptable(pin);
  std::lock_guard lock(mu_);
  if (accepted) {
    pin_ = std::move(pin);
  } else {
    pin_.reset();
  }
  return accepted;
}

std::optional<HlaePin> HlaePinSlot::current() const {
  std::lock_guard lock(mu_);
  return pin_;
}

HlaePin HlaePinSlot::current_or_built_in(const HostSettings& settings) const {
  if (auto pin = current()) return *pin;
  return built_in_hlae_pin(settings);
}

}  // namespace zentrova::movie
