// The page's menus: a model of menus and items held as resources, shown through GTK (a popup at
// the pointer, the window's menu bar) and through the tray's exported menu.
//
// Kinds: "menu" (a top level: a popup or a menu bar), "submenu", "item", "check", "icon"
// (an item with a picture) and "predefined" (an item with a built-in action: "separator",
// "copy", "cut", "paste", "selectAll", "undo", "redo", "minimize", "maximize", "fullscreen",
// "hide", "closeWindow", "quit", "about"). Activating an item emits "menu://item-click" with
// {"id"} (and "checked" for a check item, whose state flips first); a predefined item also does
// its action.
//
// Threads: main thread only (menus are GTK widgets).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/facilities/resources.h"
#include "shell/tray.h"

namespace zentrova::shell {

struct PlatformContext;

inline constexpr const char* kMenuItemClickEvent = "menu://item-click";

enum class MenuKind { menu, submenu, item, check, icon, predefined };

class MenuNode : public Resource {
 public:
  MenuNode(MenuKind type, std::string id);
  const char* kind() const override { return type == MenuKind::menu ? "menu" : "menu item"; }
  bool container() const { return type == MenuKind::menu || type == MenuKind::submenu; }

  const MenuKind type;
  const std::uint64_t serial;  // unique in the process; names the item in tray menus
  const std::string id;        // the page's id, else "menu-<serial>"
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::optional<Picture> icon;
  std::string predefined;
  std::vector<std::shared_ptr<MenuNode>> items;
};

const char* menu_kind_name(MenuKind kind);
std::optional<MenuKind> parse_menu_kind(std::string_view name);

// "CmdOrCtrl+Shift+S", "Alt+F4", "Ctrl+Plus": the GDK key and modifiers; an error otherwise.
struct Accelerator {
  unsigned key = 0;
  unsigned modifiers = 0;  // GdkModifierType
};
Result<Accelerator> parse_accelerator(std::string_view text);

// What the menu facility keeps: the menu shown as the window's menu bar and the last popup.
class MenuFacility {
 public:
  ~MenuFacility();
  std::shared_ptr<MenuNode> window_menu;
  void* bar = nullptr;          // GtkWidget* of the menu bar
  void* accel_group = nullptr;  // GtkAccelGroup* of the menu bar's accelerators
  void* popup = nullptr;        // GtkWidget* of the last popup menu
};

// Closes the popup menu, when one is open.
void dismiss_popup(MenuFacility& menus);

// The tray form of a menu: item ids "menu-node-<serial>", separators with no id.
std::vector<TrayMenuItem> tray_menu_of(const MenuNode& menu);
// Activates the item of a tray menu id inside `menu`; false when it is not one of its items.
bool activate_tray_menu_item(const PlatformContext& ctx, const std::shared_ptr<MenuNode>& menu,
                             const std::string& tray_item_id);

// Shows the model's changes wherever a menu is shown (menu bar, tray menus).
void refresh_menus(const PlatformContext& ctx);

}  // namespace zentrova::shell
