// The page's tray icons: the application's own icon ("main") and icons the page makes, each a
// StatusNotifierItem (status_notifier.h) held as a resource, with a menu of the page's menu
// model. Clicking an item of such a menu activates it like a menu item (menus.h); a primary click
// on a page's icon emits "tray://click" with {"id"}.
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <string>

#include "shell/facilities/menus.h"
#include "shell/facilities/resources.h"
#include "shell/tray.h"

namespace zentrova::shell {

inline constexpr const char* kTrayClickEvent = "tray://click";

class TrayResource : public Resource {
 public:
  const char* kind() const override { return "tray icon"; }
  void close() override;

  std::string id;
  std::shared_ptr<TrayIcon> icon;
  std::shared_ptr<MenuNode> menu;
  bool app_owned = false;  // the application's own icon: the page may change it, never remove it
};

// Gives every tray icon with a menu its menu anew.
void refresh_tray_menus(const PlatformContext& ctx);

// Routes the items of a page menu set on the application's own icon (TrayLinks::page_menu_item).
void on_app_tray_page_item(const PlatformContext& ctx, const std::string& item_id);

}  // namespace zentrova::shell
