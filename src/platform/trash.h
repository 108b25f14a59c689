// Moving files to the desktop's Trash (the freedesktop.org Trash, through GIO): each file goes
// to the Trash of its file system with an info entry that lets the file manager put it back.
//
// Threads: any; the calls wait for the file system, so callers run them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zentrova::platform {

struct TrashError {
  int code = 0;         // the GIO error code
  std::string message;  // the GIO error text
};

// Moves the files in order and stops at the first failure; files moved before it stay in the
// Trash. Answers the failure, or nothing.
std::optional<TrashError> move_to_trash(const std::vector<std::filesystem::path>& paths);

}  // namespace zentrova::platform
