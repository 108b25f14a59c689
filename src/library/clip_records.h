// The clip records: `ClipMeta` (the ".json" details sidecar), `ClipEntry` (what the page gets for
// one clip) and `ClipContext` (a short game summary derived from the ".events.json" sidecar).
//
// Threads: any. Changes of one clip's details are serialised by a lock per clip
// (`lock_clip_meta`), so a read, change and write of the record never interleaves with another,
// whichever path reaches the clip. Every writer of details goes through `store_clip_meta` and
// answers its failure: details that were not stored are never reported as done.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/result.h"

namespace zentrova::library {

namespace fs = std::filesystem;

// The five watermark corners, as written in the sidecar.
bool is_corner_name(std::string_view name);

struct ClipMeta {
  std::uint32_t version = 1;
  std::optional<double> duration_seconds;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> cloud_clip_id;
  std::optional<std::string> title;
  std::optional<std::string> game;
  std::optional<bool> watermark;
  std::optional<std::string> watermark_corner;  // one of the five corner names

  bool operator==(const ClipMeta&) const = default;
  // The file's form: four keys always (null when absent), the last five only when present.
  Json to_json() const;
  static std::optional<ClipMeta> from_text(std::string_view text);
};

struct ClipContext {
  std::optional<std::string> map;
  std::optional<std::string> match_id;
  std::optional<std::uint64_t> match_started_at_ms;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> rounds;
  std::uint32_t kills = 0;
  std::optional<std::uint32_t> multi_kill;
  std::optional<std::string> hero;

  Json to_json() const;
};

struct ClipEntry {
  std::string name;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t created_at_ms = 0;
  std::optional<std::string> poster_path;
  std::optional<double> duration_seconds;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool session = false;
  std::optional<std::string> cloud_clip_id;
  std::optional<std::string> title;
  std::optional<std::string> game;
  std::optional<ClipContext> context;
  std::optional<bool> watermark;
  std::optional<std::string> watermark_corner;

  // All fifteen keys, absent values null.
  Json to_json() const;
};

// The clip path with its extension replaced ("jpg", "json", "events.json").
fs::path sidecar_path(const fs::path& clip, std::string_view extension);
// Every sidecar a clip can have: its poster, its details and its events.
inline constexpr const char* kClipSidecars[] = {"jpg", "json", "events.json"};

// The i-th name of a clip: the name itself (i = 1), then "<stem>_2.mp4", "<stem>_3.mp4", ...
fs::path nth_clip_name(const fs::path& clip, unsigned i);
// Whether a name is free for a new clip: neither the clip nor any of its sidecars is there, nor
// a clip whose sidecars would be one of them ("<stem>.events.mp4" beside "<stem>.mp4", and the
// other way round); a link or anything unreadable counts as there.
bool clip_name_free(const fs::path& clip);
// Files a finished part file as a clip: renamed, never over an existing file, to the first
// free name of `nth_clip_name(first, i)` for i = from, from + 1, ... (100 names at most). The
// name taken, or the system's text (the part file is then where it was).
Result<fs::path> file_clip_part(const fs::path& part, const fs::path& first, unsigned from = 1);

std::optional<ClipMeta> read_clip_meta(const fs::path& clip);
// Writes the sidecar whole through a temporary file of its own and a rename, under the clip's
// lock; a failure is logged ("recorder: could not write {}: {}") and answered.
Status store_clip_meta(const fs::path& clip, const ClipMeta& meta);

// What identifies one clip's details whatever path reaches them: the folder they lie in, by its
// device and inode (so a folder reached through a link, a bind mount or under a new name is the
// same folder), and the details file's name in it. The details file, not the clip file, is what
// the lock guards: it follows the clip's name, exists or not before the clip does, and is one
// file for one name (hard links of a clip have details each). A folder that cannot be looked
// at is keyed by the path's text (nothing can be written there anyway).
struct ClipMetaKey {
  dev_t device = 0;
  ino_t folder = 0;
  std::string name;

  auto operator<=>(const ClipMetaKey&) const = default;
};
ClipMetaKey clip_meta_key(const fs::path& clip);

// The lock of one clip's details, held while the value lives.
class [[nodiscard]] ClipMetaLock {
 public:
  ClipMetaLock(ClipMetaKey key, std::shared_ptr<std::recursive_mutex> mutex);
  ClipMetaLock(ClipMetaLock&&) noexcept = default;
  ClipMetaLock& operator=(ClipMetaLock&&) = delete;
  ClipMetaLock(const ClipMetaLock&) = delete;
  ClipMetaLock& operator=(const ClipMetaLock&) = delete;
  ~ClipMetaLock();

 private:
  ClipMetaKey key_;
  std::shared_ptr<std::recursive_mutex> mutex_;
  std::unique_lock<std::recursive_mutex> lock_;
};
// Takes the lock of the clip's details (one per `clip_meta_key`; kept only while someone holds
// or waits for it). Held across a read, a change and `store_clip_meta`, the change cannot be lost
// to another writer; it may be taken again on the same thread.
ClipMetaLock lock_clip_meta(const fs::path& clip);
// Whether a writer holds (or waits for) the lock of the clip's details at this moment.
bool clip_meta_locked(const fs::path& clip);

// Removes a clip file and its poster, details and events sidecars, files only (a folder in the
// place of one stays); missing files are no error. What a filing that failed leaves.
void remove_clip_files(const fs::path& clip);

// The events file's game and the context derived from it.
std::optional<std::pair<std::string, ClipContext>> clip_context(const fs::path& clip);
std::optional<ClipEntry> clip_entry(const fs::path& clip);
Result<Json> clip_entry_or_not_found(const std::optional<ClipEntry>& entry);

}  // namespace zentrova::library
