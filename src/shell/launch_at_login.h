// Launch at sign-in for this program: the XDG autostart entry that starts the running
// executable with "--minimized".
#pragma once

#include "platform/autostart.h"

namespace zentrova::shell {

inline constexpr const char* kMinimizedArg = "--minimized";

platform::Autostart app_autostart();

// "autostart_set": switch, then answer the state read back.
Result<bool> autostart_set(bool enabled);

}  // namespace zentrova::shell
