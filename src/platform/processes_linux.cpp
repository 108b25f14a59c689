/*
 * Reads the process table from /proc. list_processes collects the numeric entries, sorts them and
 * drops those that process_ended reports. It names each remaining entry through process_name,
 * which prefers argv[0] and falls back to the kernel's short name; process_running scans that
 * list. A process that vanishes between the directory read and the file reads yields nothing and
 * is left out.
 */
#include "platform/processes.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace zentrova::platform {

namespace {

// Reads at most limit bytes and trims to what was read, so a short file gives a short string and
// an unopenable one gives nothing.
std::optional<std::string> read_small(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  data.resize(limit);
  in.read(data.data(), static_cast<std::streamsize>(limit));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

}  // namespace

std::string command_base_name(const std::string& command) {
  auto cut = command.find_last_of("/\\");
  return cut == std::string::npos ? command : command.substr(cut + 1);
}

bool process_running(std::string_view file_name) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& p : list_processes()) {
    if (p.name.size() == file_name.size() &&
        std::equal(p.name.begin(), p.name.end(), file_name.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> process_name(int pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  if (auto cmdline = read_small(base + "/cmdline", 4096); cmdline && !cmdline->empty()) {
    // The command line is NUL-separated, so this keeps the first argument: "/usr/bin/foo\0--x\0"
    // gives "/usr/bin/foo", then "foo".
    std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    if (!argv0.empty()) return command_base_name(argv0);
  }
  // Kernel threads and zombies have no command line: their short name.
  if (auto comm = read_small(base + "/comm", 64); comm && !comm->empty()) {
    if (comm->back() == '\n') comm->pop_back();
    return *comm;
  }
  return std::nullopt;
}

bool process_ended(int pid) {
  // The state follows the name in parentheses, which may itself hold ") ".
  const auto stat = read_small("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return true;
  // Searching from the end skips any ')' inside the name: for "42 (a) b) S 1" the last ')' follows
  // b, and the character two further on is 'S'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  const char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

std::vector<ProcessEntry> list_processes() {
  std::vector<int> pids;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* ent = ::readdir(dir)) {
      const char* n = ent->d_name;
      if (!*n || !std::all_of(n, n + std::char_traits<char>::length(n), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      pids.push_back(std::atoi(n));
    }
    ::closedir(dir);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessEntry> out;
  out.reserve(pids.size());
  for (int pid : pids) {
    if (process_ended(pid)) continue;
    if (auto name = process_name(pid)) out.push_back({pid, std::move(*name)});
  }
  return out;
}

}  // namespace zentrova::platform
