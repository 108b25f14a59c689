/*
 * Answers the bytes available on a path's volume as available blocks times fragment size, or
 * nothing when statvfs fails.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

namespace zentrova::platform {

std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace zentrova::platform
