// Monitors: the outputs of the X display as XRandR reports them (RandR 1.5 monitors), in the
// server's order, and the rule that picks the one to capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace zentrova::platform {

struct MonitorInfo {
  std::string id;  // the XRandR monitor name ("DP-1", "HDMI-A-0", "screen" on Xvfb)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // x11grab addresses the whole X screen by offset, so there is one "adapter" and the index of
  // the monitor in the list stands for the output.
  std::uint32_t adapter_index = 0;
  std::uint32_t output_index = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  bool primary = false;  // the desktop origin (0, 0)

  // {"id", "width", "height", "primary"}.
  Json to_json() const;
};

// The X display to capture (DISPLAY, else ":0").
std::string x_display_name();

// Whether the display of `x_display_name` answers a new connection now.
bool display_reachable();

// The monitors of the display; empty when there is no display. When RandR lists no monitor the
// whole screen is listed as one.
std::vector<MonitorInfo> list_monitors();

// The monitor with the saved id (byte for byte), else the first primary one, else the first one.
std::optional<MonitorInfo> pick_monitor(const std::vector<MonitorInfo>& monitors,
                                        const std::optional<std::string>& saved_id);

}  // namespace zentrova::platform
