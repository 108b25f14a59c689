// FACEIT demos in the Downloads folder: the listing ("demo_movie_faceit_demos": match demos
// named "1-<match key>[ (n)].dem[.zst|.gz]", modified within 30 days, newest first, with the
// map read from each file's first bytes and cached), and the opening ("demo_movie_faceit_open":
// a plain demo is registered where it lies; an archive is unpacked once into the application's
// "demos" folder as "faceit-<key>.dem" through a ".part" file, and reused afterwards).
//
// Threads: `list_faceit_demos` and `unpack_faceit_demo` on a blocking-pool thread (several may
// run at once); the rest on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "demos/demo_movie.h"
#include "demos/errors.h"
#include "demos/registry.h"
#include "host/app.h"

namespace zentrova::demos {

inline constexpr const char* kDownloadEvent = "demo-movie://download";

// 8-4-4-4-12 lower-case hexadecimal digits, then "-" 1..4 digits "-" 1..4 digits.
bool is_faceit_key(std::string_view text);

struct FaceitName {
  std::string key;
  FaceitArchiveKind kind = FaceitArchiveKind::plain;
};
// The naming rule of a Downloads entry: its key and kind, or nothing.
std::optional<FaceitName> faceit_file_name(std::string_view name);

// One candidate file of a listing.
struct FaceitArchive {
  std::string key;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  FaceitArchiveKind kind = FaceitArchiveKind::plain;
};

// One listed demo: {"key","time","sizeBytes","map","packed"}.
struct FaceitDemo {
  std::string key;
  std::uint64_t time = 0;  // last write, whole seconds from the Unix epoch (0 before it)
  std::uint64_t size_bytes = 0;
  std::optional<std::string> map;
  bool packed = false;
  Json to_json() const;
};

// The listing; replaces `faceit_archives` and prunes `faceit_headers`.
std::vector<FaceitDemo> list_faceit_demos(DemoMovie& movie, const std::optional<std::filesystem::path>& downloads,
                                          std::chrono::system_clock::time_point now);

// Drops every cache entry whose path is not one of the archives'.
void prune_faceit_cache(std::map<std::filesystem::path, CachedHeader>& cache, const std::vector<FaceitArchive>& archives);

// The map name from the demo's file header within its first 64 KiB of decoded bytes.
std::optional<std::string> peek_demo_map(const std::filesystem::path& path, FaceitArchiveKind kind);

// The same over the first decoded bytes of a demo: the magic, then a first command that is the
// uncompressed file header lying wholly within the bytes, whose map name is 1 to 64 letters,
// digits, '_', '-', '.' or '/'.
std::optional<std::string> map_from_demo_head(std::span<const std::uint8_t> head);

// The listed file of a key; nothing for a malformed key or one the last listing did not hold.
std::optional<FaceitListed> find_faceit_demo(DemoMovie& movie, std::string_view key);

// The first 8 bytes are "PBDEMS2" and a zero byte.
bool is_demo_file(const std::filesystem::path& path);

struct UnpackLimits {
  std::uint64_t max_decoded_bytes = std::uint64_t{2} << 30;  // 2 GiB is still accepted
};

// The path of a file ready to register: the archive itself for a plain demo, else the unpacked
// "faceit-<key>.dem" in `demos_dir`. Errors: demo_not_found, demo_unreadable, disk_full. On a
// failure the part file is gone and an earlier target is unchanged.
DemoResult<std::filesystem::path> unpack_faceit_demo(const std::filesystem::path& archive, FaceitArchiveKind kind,
                                                     const std::string& key, const std::filesystem::path& demos_dir,
                                                     const std::function<void(double)>& progress,
                                                     const UnpackLimits& limits = {});

// "demo_movie_faceit_open": find, unpack (progress as "demo-movie://download"), register.
DemoResult<DemoEntry> open_faceit_demo(const host::App& app, DemoMovie& movie, const std::string& key);

}  // namespace zentrova::demos
