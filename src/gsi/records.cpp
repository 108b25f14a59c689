/*
 * Converts between wall-clock time points and millisecond counts since the system clock's epoch.
 */
#include "gsi/records.h"

namespace zentrova::gsi {

SysTime sys_from_ms(std::uint64_t ms) {
  return SysTime{} + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::uint64_t ms_from_sys(SysTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace zentrova::gsi
