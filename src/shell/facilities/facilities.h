// What the platform facilities keep while the application runs: the resource table, the queue of
// the page's fetches, the page's event listeners, the menus shown in the window, the updater's
// settings and the install folder. One object, made at start-up and shared by the platform commands.
#pragma once

#include <filesystem>
#include <optional>

#include "shell/facilities/events.h"
#include "shell/facilities/fetch.h"
#include "shell/facilities/menus.h"
#include "shell/facilities/resources.h"
#include "config/app_config.h"
#include "update/updater.h"

namespace zentrova::shell {

struct Facilities {
  ResourceTable resources;
  // The page's fetches: a few in flight, the others waiting their turn (fetch.h).
  net::TransferQueue fetches = make_fetch_queue();
  PageListeners listeners;
  MenuFacility menus;
  // Absent when the configuration has no "updater" entry: the updater commands then fail.
  std::optional<update::UpdaterOptions> updater;
  // The folder of the running program (the updater's install folder).
  std::filesystem::path install_dir;
};

struct PlatformContext;

// The facilities of a configuration: the updater's settings from its "updater" entry (absent
// without one), the install folder, and downloads kept in the user's cache folder.
std::shared_ptr<Facilities> make_facilities(const config::AppConfig& config, const std::filesystem::path& install_dir);

// Ties the facilities into the application: items of a page menu on the application's own tray
// icon, and every resource closed (requests cancelled, downloads removed) when it exits.
void connect_facilities(const PlatformContext& ctx);

// The running program's file, from /proc/self/exe at the time of the call (empty when it
// cannot be read).
std::filesystem::path program_path();

}  // namespace zentrova::shell
