// The running processes, from /proc: each one's id and file name (the base name of its argv[0],
// after the last '/' or '\', so a Windows program under Proton shows as "cs2.exe").
//
// Threads: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova::platform {

struct ProcessEntry {
  int pid = 0;
  std::string name;
};

// Every process that can be read, in ascending id order.
std::vector<ProcessEntry> list_processes();

// The file name of one process; nothing when it is gone or unreadable.
std::optional<std::string> process_name(int pid);

// The base name of a command path: after the last '/' or '\' (the whole text without either).
std::string command_base_name(const std::string& command);

// Whether a process of that file name runs (ASCII letter case ignored; the whole name must
// match, so "xcs2.exe" is not "cs2.exe").
bool process_running(std::string_view file_name);

}  // namespace zentrova::platform
