// The foreground window's process, from the X server: the root window's _NET_ACTIVE_WINDOW and
// that window's _NET_WM_PID. Without a display, a window manager that sets neither, or a window
// that went away, the answer is nothing.
//
// Threads: any thread; each call opens its own connection to the display.
#pragma once

#include <optional>

namespace zentrova::platform {

std::optional<int> foreground_window_pid();

}  // namespace zentrova::platform
