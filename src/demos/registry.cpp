/*
 * Keeps a bounded, in-memory table from random hexadecimal ids to demo paths, guarded by the
 * movie's demo_registry. register_demo appends a fresh id and evicts from the front beyond
 * kRegistryCapacity. find_demo checks the id's shape, copies the path out under the guard, and
 * checks the file only after the guard is released. The two file helpers fill the name and size of
 * DemoEntry answers.
 */
#include "demos/registry.h"

#include <sys/stat.h>

#include "core/fs.h"
#include "platform/random.h"

namespace zentrova::demos {

Json DemoEntry::to_json() const {
  Json j = Json::object();
  j["demoId"] = demo_id;
  j["name"] = name;
  j["sizeBytes"] = size_bytes;
  return j;
}

bool is_demo_id(const std::string& text) {
  // Upper-case digits are refused, so an id matches only in the exact lower-case form that is
  // stored.
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  struct stat st{};
  // stat follows links; any failure, a missing file included, reports size 0 instead of an error.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string file_name_text(const std::filesystem::path& path) { return path_text(path.filename()); }

std::string register_demo(DemoMovie& movie, const std::filesystem::path& path) {
  std::string id = platform::random_hex(16);
  movie.demo_registry.with([&](std::deque<RegistryEntry>& registry) {
    // The oldest entries sit at the front, so pop_front evicts in registration order.
    registry.push_back({id, path});
    while (registry.size() > kRegistryCapacity) registry.pop_front();
  });
  return id;
}

DemoResult<std::filesystem::path> find_demo(DemoMovie& movie, const std::string& demo_id) {
  if (!is_demo_id(demo_id)) return DemoError::demo_not_found;
  auto path = movie.demo_registry.with([&](const std::deque<RegistryEntry>& registry) {
    std::optional<std::filesystem::path> found;
    for (const auto& entry : registry) {
      // The scan runs from the oldest entry, and the first match wins.
      if (entry.demo_id == demo_id) {
        found = entry.path;
        break;
      }
    }
    return found;
  });
  // The file check runs outside the registry's lock.
  if (!path || !names_regular_file(*path)) return DemoError::demo_not_found;
  return std::move(*path);
}

}  // namespace zentrova::demos
