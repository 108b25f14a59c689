// The clip records: `ClipMeta` (the ".json" details sidecar), `ClipEntry` (what the page gets for
// one clip) and `ClipContext` (a short game summary derived from the ".events.json" sidecar).
//
// Threads: no state, no locks; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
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

std::optional<ClipMeta> read_clip_meta(const fs::path& clip);
// Writes the sidecar in place; failures are logged ("recorder: could not write {}: {}").
void write_clip_meta(const fs::path& clip, const ClipMeta& meta);
// The events file's game and the context derived from it.
std::optional<std::pair<std::string, ClipContext>> clip_context(const fs::path& clip);
std::optional<ClipEntry> clip_entry(const fs::path& clip);
Result<Json> clip_entry_or_not_found(const std::optional<ClipEntry>& entry);

}  // namespace zentrova::library
