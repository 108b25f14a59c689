/*
 * Parses and orders semantic versions, and reads the update manifest. parse_manifest parses the
 * JSON and normalises its version through SemVer::parse and SemVer::text. It then takes url and
 * signature from the requested platform's entry or, when there is no "platforms", from the top
 * level. The anonymous helpers split dot-separated parts and check digits and identifier
 * characters for the parser.
 */
#include "update/manifest.h"

#include <charconv>

namespace zentrova::update {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Refuses leading zeros such as "01" while allowing "0", and from_chars refuses values beyond 64
  // bits.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Returns at least one part and keeps empty parts: "a..b" gives "a", "" and "b", and "" gives one
// empty part, which identifier_chars then refuses.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

UpdateError bad(std::string text) { return update_error(UpdateErrorKind::manifest, std::move(text)); }

std::optional<std::string> opt_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build metadata after '+' is checked and then dropped, so "1.2.3+" fails on its empty
  // identifier while "1.2.3+b.5" parses as 1.2.3.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view pre;
  // The first '-' starts the pre-release, so "1.2.3-rc-1" has the single identifier "rc-1",
  // because '-' is an identifier character.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  // For example, "v1.2.3-beta.2+build.5" has by now lost the v and the "+build.5", leaving "1.2.3"
  // here and the pre-release "beta.2".
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  SemVer v;
  auto a = number(parts[0]);
  auto b = number(parts[1]);
  auto c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      // Numeric pre-release identifiers may not have leading zeros either, so "alpha.01" fails.
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // Writes the version without the v and without build metadata; 1.2.3 with pre "beta" and "2"
  // gives "1.2.3-beta.2".
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  return out;
}

int SemVer::compare(const SemVer& o) const {
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  // A version without pre-release identifiers ranks above one with them.
  if (pre.empty() || o.pre.empty()) return pre.empty() == o.pre.empty() ? 0 : (pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    const bool na = all_digits(pre[i]);
    const bool nb = all_digits(o.pre[i]);
    if (na && nb) {
      // The parser forbids leading zeros, so comparing length and then text orders numbers without
      // converting them: "9" ranks below "10".
      if (pre[i].size() != o.pre[i].size()) return pre[i].size() < o.pre[i].size() ? -1 : 1;
      if (pre[i] != o.pre[i]) return pre[i] < o.pre[i] ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (pre[i] != o.pre[i]) {
      return pre[i] < o.pre[i] ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher, so "alpha" ranks below
  // "alpha.1".
  if (pre.size() == o.pre.size()) return 0;
  return pre.size() < o.pre.size() ? -1 : 1;
}

// The key is chosen at compile time from the target architecture, not detected at run time.
std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

Outcome<ManifestEntry> parse_manifest(std::string_view text, std::string_view platform) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return bad("the update manifest is not a JSON object");
  const Json& j = *parsed;
  auto version_text = opt_string(j, "version");
  if (!version_text) return bad("the update manifest has no version");
  auto version = SemVer::parse(*version_text);
  if (!version) return bad("the update manifest's version is not a semantic version: " + *version_text);

  ManifestEntry e;
  e.version = version->text();
  e.notes = opt_string(j, "notes");
  e.pub_date = opt_string(j, "pub_date");
  e.raw = j;
  const Json* source = nullptr;
  // When "platforms" is present only the requested key is used, and its absence is a no_platform
  // error rather than a malformed manifest.
  if (auto it = j.find("platforms"); it != j.end()) {
    if (!it->is_object()) return bad("the update manifest's platforms are not an object");
    auto entry = it->find(std::string(platform));
    if (entry == it->end()) {
      return update_error(UpdateErrorKind::no_platform,
                          "the update manifest has no entry for " + std::string(platform));
    }
    if (!entry->is_object()) return bad("the update manifest's entry for " + std::string(platform) + " is not an object");
    source = &*entry;
  } else {
    source = &j;
  }
  auto url = opt_string(*source, "url");
  auto signature = opt_string(*source, "signature");
  // An empty url or signature string counts as missing.
  if (!url || url->empty()) return bad("the update manifest's entry has no url");
  if (!signature || signature->empty()) return bad("the update manifest's entry has no signature");
  e.url = *url;
  e.signature = *signature;
  return e;
}

}  // namespace zentrova::update
