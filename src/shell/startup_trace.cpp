/*
 * Times start-up: a StartupTrace object measures consecutive steps from its previous mark,
 * since_start reports the process age read from /proc, and the static report logs durations
 * measured elsewhere. The object reads the environment switch at construction; report reads it
 * once, on its first call.
 */
#include "shell/startup_trace.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"

namespace zentrova::shell {

namespace {

long long elapsed_ms(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
}

bool switched_on() {
  const char* v = std::getenv(kStartupTraceSwitch);
  // An unset, empty or "0" value means off; any other value means on.
  return v && *v && std::string_view(v) != "0";
}

}  // namespace

StartupTrace::StartupTrace() : enabled_(switched_on()), last_(std::chrono::steady_clock::now()) {}

void StartupTrace::report(std::string_view name, std::chrono::milliseconds took) {
  // The function-local static is initialised once, so a later change to the environment does not
  // affect report.
  static const bool on = switched_on();
  if (on) log_line("startup", std::string(name) + " " + std::to_string(took.count()) + " ms");
}

void StartupTrace::step(std::string_view name) {
  if (!enabled_) return;
  log_line("startup", std::string(name) + " " + std::to_string(elapsed_ms(last_)) + " ms");
  // The mark is reset after logging, so the time spent writing the line counts toward the next
  // step.
  last_ = std::chrono::steady_clock::now();
}

void StartupTrace::since_start(std::string_view name) {
  if (!enabled_) return;
  log_line("startup", std::string(name) + " " + std::to_string(process_age().count()) + " ms");
}

std::chrono::milliseconds process_age() {
  // Field 22 of /proc/self/stat: the start time in clock ticks since boot. The command name
  // (field 2) is in parentheses and may hold spaces, so fields are counted after its ')'.
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' is searched for because the command name may itself contain ')'; close + 2 skips
  // the ") " before field 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(0);
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  // If the stream ends before field 22, start_ticks stays 0 and the function returns 0 ms.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (start_ticks == 0 || ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::chrono::milliseconds(0);
  const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  // Example: 12345 ticks at 100 ticks per second gives 123450 ms after boot; with CLOCK_BOOTTIME
  // at 130000 ms the age is 6550 ms, and a negative difference is clamped to 0.
  const long long start_ms = static_cast<long long>(start_ticks) * 1000 / ticks;
  return std::chrono::milliseconds(now_ms > start_ms ? now_ms - start_ms : 0);
}

}  // namespace zentrova::shell
