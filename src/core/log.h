// Diagnostics: one line on standard error, "area: message". No log file, no levels.
#pragma once

#include <string_view>

namespace zentrova {

void log_line(std::string_view area, std::string_view message);

}  // namespace zentrova
