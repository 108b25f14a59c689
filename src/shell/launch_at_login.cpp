/*
 * Builds the autostart entry from the executable that /proc/self/exe points to, or from the bare
 * name "zentrova" when that link can't be read, and switches it on or off.
 */
#include "shell/launch_at_login.h"

#include <filesystem>
#include <system_error>

namespace zentrova::shell {

platform::Autostart app_autostart() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = "zentrova";
  return platform::Autostart("zentrova", "Zentrova", exe, {kMinimizedArg});
}

Result<bool> autostart_set(bool enabled) {
  platform::Autostart a = app_autostart();
  Status st = enabled ? a.enable() : a.disable();
  if (!st) return std::move(st).take_error();
  return a.is_enabled();
}

}  // namespace zentrova::shell
