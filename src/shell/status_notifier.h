// The tray icon on Linux: a StatusNotifierItem with its menu exported as com.canonical.dbusmenu
// on the session bus (GDBus). The item registers with the StatusNotifierWatcher when one runs,
// and again whenever a watcher appears; without a tray host the item simply stays unseen.
//
// Threads: create and every call on the main thread (GDBus delivers calls there).
#pragma once

#include <memory>

#include "shell/tray.h"

namespace zentrova::shell {

// Exports the item and its menu; fails only when there is no session bus.
Result<std::shared_ptr<TrayIcon>> create_status_notifier(TrayIconSpec spec);

// The bus name, object paths and interfaces, for tests.
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

}  // namespace zentrova::shell
