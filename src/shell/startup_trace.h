// Start-up timing for diagnostics. With the environment switch ZENTROVA_STARTUP_TRACE set (to
// anything but "" or "0"), each start-up step writes one line on standard error,
// "startup: <step> <N> ms" (the time the step took), and the first load of the page writes
// "startup: page ready <N> ms" (the time since the process started). Without the switch nothing
// is written and nothing is measured.
//
// Threads: one object, used on the main thread; `report` from any thread.
#pragma once

#include <chrono>
#include <string_view>

namespace zentrova::shell {

inline constexpr const char* kStartupTraceSwitch = "ZENTROVA_STARTUP_TRACE";

class StartupTrace {
 public:
  StartupTrace();
  bool enabled() const { return enabled_; }
  // Ends the step that ran since the previous call (or since construction) and writes its line.
  void step(std::string_view name);
  // Writes "startup: <name> <N> ms" with the time since the process started.
  void since_start(std::string_view name);
  // Writes "startup: <name> <N> ms" for work timed elsewhere, when the switch is on. Any thread.
  static void report(std::string_view name, std::chrono::milliseconds took);

 private:
  bool enabled_ = false;
  std::chrono::steady_clock::time_point last_;
};

// How long ago the process started (from its start time in /proc), or nothing when unknown.
std::chrono::milliseconds process_age();

}  // namespace zentrova::shell
