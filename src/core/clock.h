// Wall-clock helpers: epoch milliseconds and the local time stamp of file names.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace zentrova {

// Milliseconds since the Unix epoch.
std::int64_t now_ms();

// "%Y-%m-%d_%H-%M-%S" in local time.
std::string local_stamp(std::time_t when);
std::string local_stamp_now();

}  // namespace zentrova
