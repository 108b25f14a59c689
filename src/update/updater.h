// The updater: asks the configured endpoints for the update manifest, downloads the bundle of
// this platform through the HTTP client (https only), checks its minisign signature against the
// configured public key, and installs it by swapping the install folder (bundle.h). The
// restart into the new version is the caller's.
//
// A download is written to a file of its own in `download_dir` and checked as soon as it is
// complete; a bundle whose signature does not hold (bad signature, another key, a truncated or
// altered file) is deleted and never reaches the install folder. The install checks the file
// again before it unpacks it.
//
// Threads: an Updater is immutable and may be used from any thread; every call blocks (network,
// file system) and belongs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/json.h"
#include "update/bundle.h"
#include "update/update_error.h"

namespace zentrova::update {

struct UpdaterOptions {
  std::vector<std::string> endpoints;  // manifest URLs, tried in order
  std::string pubkey;                  // minisign public key (text forms of minisign.h)
  std::string current_version;
  std::string identifier;              // the program's identifier, as in the install marker
  std::string platform;                // empty: platform_key()
  fs::path install_dir;
  fs::path download_dir;
  std::string program = "zentrova";
  std::chrono::milliseconds manifest_timeout{30000};
  std::chrono::milliseconds stall_limit{60000};  // a download on which nothing moved this long ends
  std::uint64_t max_manifest_bytes = 1024 * 1024;
  std::uint64_t max_bundle_bytes = 2ull * 1024 * 1024 * 1024;
  BundleLimits bundle_limits;
};

struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;  // the release notes
  std::string url;
  std::string signature;
  Json raw;  // the whole manifest

  Json to_json() const;  // {currentVersion, version, date, body, rawJson}
};

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> content_length;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // The newer version the manifest offers, or nothing when there is none.
  Outcome<std::optional<Update>> check(const CancelToken& cancel) const;

  // Downloads and checks the bundle; answers the file (in download_dir), which the caller
  // removes when it no longer needs it. `progress` runs on the calling thread.
  Outcome<fs::path> download(const Update& update, const std::function<void(const DownloadProgress&)>& progress,
                             const CancelToken& cancel) const;

  // Checks the downloaded bundle again and swaps it into the install folder.
  Failure install(const Update& update, const fs::path& bundle) const;

  const UpdaterOptions& options() const { return options_; }

 private:
  Failure verify(const Update& update, const fs::path& file) const;
  UpdaterOptions options_;
};

}  // namespace zentrova::update
