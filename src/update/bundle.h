// The install bundle and the swap of the install folder.
//
// A bundle is a gzip-compressed tar of the install folder's contents: the program and its files
// at the top level, among them the marker "zentrova-install.json" ({"identifier", "version"}).
// An install folder is ours only when it holds that marker with our identifier, so the updater
// never replaces a folder that was not installed from a bundle (a system folder, a build tree).
//
// Installing unpacks the bundle into a new folder beside the install folder (same file system),
// checks it, then exchanges the two folders in one atomic rename (renameat2 RENAME_EXCHANGE;
// where the file system cannot, two renames that are undone on failure) and removes the old
// contents. Before the exchange nothing in the install folder changes.
//
// Unpacking refuses absolute names, "..", hard links, device files, links that point outside
// the bundle, more than `max_entries` entries and more than `max_bytes` of contents.
//
// Threads: any; blocking (file system).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "update/update_error.h"

namespace zentrova::update {

namespace fs = std::filesystem;

inline constexpr const char* kInstallMarker = "zentrova-install.json";

struct BundleLimits {
  std::uint64_t max_entries = 100000;
  std::uint64_t max_bytes = 8ull * 1024 * 1024 * 1024;
};

struct InstallTarget {
  fs::path install_dir;    // the folder to replace
  std::string identifier;  // must match the markers of the folder and of the bundle
  std::string version;     // the bundle's marker must name this version
  std::string program = "zentrova";  // an executable file the bundle must hold at its top level
  BundleLimits limits;
};

// Checks that the install folder is ours and writable by this user.
Failure check_install_folder(const InstallTarget& target);

// Unpacks `archive` into `folder` (which must exist and be empty).
Failure unpack_bundle(const fs::path& archive, const fs::path& folder, const BundleLimits& limits);

// Unpacks, checks and swaps the bundle in; the install folder is unchanged on any failure.
Failure install_bundle(const fs::path& archive, const InstallTarget& target);

}  // namespace zentrova::update
