// The update manifest ("desktop/latest.json") and version comparison.
//
// A manifest is a JSON object with "version" (a semantic version, a leading "v" allowed),
// optional "notes" and "pub_date", and "platforms": an object from platform key
// ("linux-x86_64", "linux-aarch64", ...) to {"url", "signature"}. A manifest without
// "platforms" may carry "url" and "signature" at its top level for every platform.
//
// Threads: any; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "update/update_error.h"

namespace zentrova::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped

  // "1.2.3", "v1.2.3-beta.2+build.5"; nothing when it is not a semantic version.
  static std::optional<SemVer> parse(std::string_view text);
  std::string text() const;
  // Semantic-version precedence: negative, zero or positive.
  int compare(const SemVer& other) const;
};

// This machine's platform key: "linux-" and the processor architecture.
std::string platform_key();

struct ManifestEntry {
  std::string version;  // as normalised by SemVer
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  Json raw;  // the whole manifest
};

// Reads a manifest and picks the entry of `platform`.
Outcome<ManifestEntry> parse_manifest(std::string_view text, std::string_view platform);

}  // namespace zentrova::update
