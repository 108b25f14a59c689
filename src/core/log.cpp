/*
 * Formats "area: message" as one line and writes it to standard error.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace zentrova {

void log_line(std::string_view area, std::string_view message) {
  static std::mutex mu;
  std::string line;
  line.reserve(area.size() + message.size() + 3);
  line.append(area).append(": ").append(message);
  // A message never spans lines.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line.push_back('\n');
  // Only the write and the flush are under the lock, so lines from concurrent callers never
  // interleave.
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zentrova
