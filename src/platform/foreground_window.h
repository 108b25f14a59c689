// The foreground window's process, from the X server: the root window's _NET_ACTIVE_WINDOW and
// that window's _NET_WM_PID. Without a display, a window manager that sets neither, or a window
// that went away, the answer is nothing.
//
// Threads: any thread; each call opens its own connection to the display.
#pragma once

#include <optional>
#include <string_view>

namespace zentrova::platform {

std::optional<int> foreground_window_pid();

// Brings the top-level window whose WM_CLASS class is `wm_class` to the front: mapped, raised and
// activated through the window manager (_NET_ACTIVE_WINDOW, as a pager asks). Nothing when there
// is no display, no such window, or it is already the active one. True when it asked.
bool activate_window_of_class(std::string_view wm_class);

}  // namespace zentrova::platform
