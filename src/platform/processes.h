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

// Every process that can be read and has not ended, in ascending id order. A process that has
// ended but was not reaped yet (a zombie) is left out: it no longer runs.
std::vector<ProcessEntry> list_processes();

// Whether the process has ended (a zombie) or is gone.
bool process_ended(int pid);

// The file name of one process; nothing when it is gone or unreadable.
std::optional<std::string> process_name(int pid);

// The base name of a command path: after the last '/' or '\' (the whole text without either).
std::string command_base_name(const std::string& command);

// Whether a process of that file name runs (ASCII letter case ignored; the whole name must
// match, so "xcs2.exe" is not "cs2.exe").
bool process_running(std::string_view file_name);

}  // namespace zentrova::platform
