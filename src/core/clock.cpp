/*
 * Converts the system wall clock to epoch milliseconds and formats times as local stamps through
 * localtime_r and strftime.
 */
#include "core/clock.h"

#include <chrono>

namespace zentrova {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string local_stamp(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[32];
  // strftime gives 0 when the text overflows buf, so the string then comes out empty.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(buf, n);
}

std::string local_stamp_now() { return local_stamp(std::time(nullptr)); }

}  // namespace zentrova
