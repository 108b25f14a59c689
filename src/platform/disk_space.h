// Free space: the bytes available to this user on the volume that holds a path (statvfs,
// honouring quotas and reserved blocks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zentrova::platform {

std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path);

}  // namespace zentrova::platform
