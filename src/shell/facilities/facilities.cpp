/*
 * Builds the one shared `Facilities` object and, when the configuration has an updater entry, its
 * updater options. `connect_facilities` later ties it to the tray and to application exit. Both
 * hooks hold only weak pointers, so they do nothing once the object is gone.
 */
#include "shell/facilities/facilities.h"

#include "core/folders.h"
#include "shell/facilities/trays.h"
#include "shell/platform_commands.h"

namespace zentrova::shell {

namespace fs = std::filesystem;

std::shared_ptr<Facilities> make_facilities(const config::AppConfig& config, const fs::path& install_dir) {
  auto f = std::make_shared<Facilities>();
  f->install_dir = install_dir;
  if (auto settings = config.updater()) {
    update::UpdaterOptions o;
    o.endpoints = settings->endpoints;
    o.pubkey = settings->pubkey;
    // A configuration without a version compares as "0.0.0".
    o.current_version = config.version.value_or("0.0.0");
    o.identifier = config.identifier;
    o.install_dir = install_dir;
    auto cache = xdg_cache_home();
    // With a cache folder of /home/u/.cache and identifier "a.b", downloads go to
    // /home/u/.cache/a.b/updates.
    o.download_dir = cache ? *cache / config.identifier / "updates" : fs::temp_directory_path() / "zentrova-updates";
    f->updater = std::move(o);
  }
  return f;
}

void connect_facilities(const PlatformContext& ctx) {
  std::weak_ptr<Facilities> weak = ctx.facilities;
  if (auto tray = ctx.app.state<Tray>()) {
    PlatformContext base = ctx;
    // The copied context keeps no strong pointer, so the tray callback does not keep the
    // facilities alive.
    base.facilities.reset();
    tray->links.page_menu_item = [base, weak](const std::string& item_id) {
      auto f = weak.lock();
      if (!f) return;
      PlatformContext c = base;
      c.facilities = std::move(f);
      on_app_tray_page_item(c, item_id);
    };
  }
  ctx.app.on_exit([weak](int) {
    if (auto f = weak.lock()) f->resources.close_all();
  });
}

fs::path program_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives an empty path, never an error.
  return ec ? fs::path() : exe;
}

}  // namespace zentrova::shell
