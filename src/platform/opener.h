// Opening URLs with the desktop's handler (xdg-open, started with an argument list, never
// through a shell) and revealing a file in the file manager (the FileManager1 D-Bus call,
// falling back to opening the folder).
//
// Threads: any; nothing here waits for the opened program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace zentrova::platform {

// Starts a program with arguments (searched on PATH) without waiting for it; its exit is
// collected on a thread of its own.
Status spawn_detached(const std::vector<std::string>& argv);

// Opens a URL or file path with the desktop's handler. `program` is the opener to run.
Status open_url(const std::string& url, const std::string& program = "xdg-open");

// Shows the file selected in the file manager; an absolute path only.
Status reveal_in_file_manager(const std::filesystem::path& file);

}  // namespace zentrova::platform
