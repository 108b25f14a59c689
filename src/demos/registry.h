// The demo registry: the front end never handles demo paths. Every demo it may name later is
// registered under an opaque id (32 lower-case hexadecimal digits from the kernel's random
// generator); the 16 most recent registrations resolve, in memory only.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "demos/demo_movie.h"
#include "demos/errors.h"

namespace zentrova::demos {

// The record a command that brings a demo in answers with: {"demoId","name","sizeBytes"}.
struct DemoEntry {
  std::string demo_id;
  std::string name;
  std::uint64_t size_bytes = 0;
  Json to_json() const;
};

// Enters the path (unchanged, not looked at) and answers its new id; the 17th registration
// evicts the oldest. Never fails.
std::string register_demo(DemoMovie& movie, const std::filesystem::path& path);

// The registered path of an id whose file still exists as a regular file (links followed);
// demo_not_found for anything else, malformed ids included.
DemoResult<std::filesystem::path> find_demo(DemoMovie& movie, const std::string& demo_id);

// Exactly 32 characters of 0-9 and a-f.
bool is_demo_id(const std::string& text);

// The last component of a path as text (invalid UTF-8 replaced); empty when there is none.
std::string file_name_text(const std::filesystem::path& path);

// A file's size from its metadata (links followed); 0 when it cannot be read.
std::uint64_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace zentrova::demos
