/*
 * Keeps menus as trees of `MenuNode` resources built from the page's arguments, and shows them as
 * the main window's GTK menu bar, as a popup, or as tray menus. The `menu_cmd` commands read or
 * change the tree, then call `refresh_menus`, which rebuilds the bar and the tray menus from the
 * model instead of patching widgets. A pick arrives either from a GTK item's "activate" signal or
 * from a tray item id carrying a node's serial. Both go through `activate_node`, which flips check
 * items, runs predefined actions and emits the click event to the page. GTK callbacks hold the
 * facilities and nodes weakly, so widgets the facilities keep do not keep them alive.
 */
#include "shell/facilities/menus.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <charconv>

#include "shell/facilities/bodies.h"
#include "shell/facilities/facilities.h"
#include "shell/facilities/images.h"
#include "shell/facilities/trays.h"
#include "shell/web_protocols.h"

namespace zentrova::shell {

namespace {

// Each `MenuNode` takes the next value at construction. The serial names the node in tray item ids
// and in its default id.
std::atomic<std::uint64_t> next_serial{1};
// Tray item ids are this prefix plus the node's serial; `activate_tray_menu_item` parses it back.
constexpr std::string_view kTrayItemPrefix = "menu-node-";

struct Predefined {
  std::string_view name;
  std::string_view label;
};
// The names the page may give as "predefined", each with the label used when the item has no text
// of its own. "separator" has no label because it is built as a separator widget.
constexpr Predefined kPredefined[] = {
    {"separator", ""},       {"copy", "Copy"},         {"cut", "Cut"},
    {"paste", "Paste"},      {"selectAll", "Select All"}, {"undo", "Undo"},
    {"redo", "Redo"},        {"minimize", "Minimize"}, {"maximize", "Maximize"},
    {"fullscreen", "Toggle Full Screen"}, {"hide", "Hide"}, {"closeWindow", "Close Window"},
    {"quit", "Quit"},        {"about", "About"},
};

const Predefined* find_predefined(std::string_view name) {
  for (const auto& p : kPredefined) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The context without a strong hold on the facilities, for GTK callbacks that the facilities'
// own widgets keep.
struct WeakContext {
  // The copy drops its strong pointer, so only the weak one is left; `lock` gives back a full
  // context only while the facilities still live.
  explicit WeakContext(const PlatformContext& c) : ctx(c), facilities(c.facilities) { ctx.facilities.reset(); }
  std::optional<PlatformContext> lock() const {
    auto f = facilities.lock();
    if (!f) return std::nullopt;
    PlatformContext out = ctx;
    out.facilities = std::move(f);
    return out;
  }
  PlatformContext ctx;
  std::weak_ptr<Facilities> facilities;
};

// A window that has no GdkWindow yet (not realized) reads as not fullscreen, so it is made
// fullscreen.
void toggle_fullscreen(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN)) {
    gtk_window_unfullscreen(GTK_WINDOW(w));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(w));
  }
}

// Editing commands go to the web view, and window actions go to the main window. Each one does
// nothing quietly when there is no view or window. "quit" prefers the context's exit request and
// falls back to exiting with code 0 only when none is set.
void run_predefined(const PlatformContext& ctx, const std::string& name) {
  auto window = ctx.main_window ? ctx.main_window() : nullptr;
  auto* view = window ? static_cast<WebKitWebView*>(window->native_web_view()) : nullptr;
  auto* gw = window ? static_cast<GtkWidget*>(window->native_window()) : nullptr;
  auto edit = [&](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  if (name == "copy") edit(WEBKIT_EDITING_COMMAND_COPY);
  else if (name == "cut") edit(WEBKIT_EDITING_COMMAND_CUT);
  else if (name == "paste") edit(WEBKIT_EDITING_COMMAND_PASTE);
  else if (name == "selectAll") edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
  else if (name == "undo") edit(WEBKIT_EDITING_COMMAND_UNDO);
  else if (name == "redo") edit(WEBKIT_EDITING_COMMAND_REDO);
  else if (name == "minimize" && window) (void)window->minimize();
  else if (name == "maximize" && window) (void)window->toggle_maximize();
  else if (name == "fullscreen" && gw) toggle_fullscreen(gw);
  else if (name == "hide" && window) (void)window->hide();
  else if (name == "closeWindow" && window) (void)window->close();
  else if (name == "quit") {
    if (ctx.request_exit) {
      ctx.request_exit();
    } else {
      ctx.app.exit(0);
    }
  } else if (name == "about") {
    // With no native window the about dialog is shown without a parent.
    gtk_show_about_dialog(gw ? GTK_WINDOW(gw) : nullptr, "program-name", ctx.name.c_str(), "version",
                          ctx.version.c_str(), nullptr);
  }
}

// What an item does when the user picks it, wherever it is shown.
void activate_node(const PlatformContext& ctx, const std::shared_ptr<MenuNode>& node) {
  // Disabled items and containers do nothing, so a pick on a submenu entry emits no event.
  if (!node->enabled || node->container()) return;
  Json payload{{"id", node->id}};
  // The check state is flipped before the event is built, so the payload carries the new state.
  if (node->type == MenuKind::check) {
    node->checked = !node->checked;
    payload["checked"] = node->checked;
  }
  if (node->type == MenuKind::predefined) run_predefined(ctx, node->predefined);
  ctx.app.emit(kMenuItemClickEvent, payload);
  // The other places that show the item follow, once this activation is over.
  if (node->type == MenuKind::check) {
    if (auto loop = ctx.app.main_loop()) {
      // The deferred task holds the facilities weakly and does nothing if they are gone by the
      // time it runs.
      loop->dispatch([weak = WeakContext(ctx)] {
        if (auto c = weak.lock()) refresh_tray_menus(*c);
      });
    }
  }
}

// One heap block per connected item; the destroy notify passed to `g_signal_connect_data` frees it
// when the handler goes with its widget.
struct ActivateData {
  WeakContext ctx;
  std::weak_ptr<MenuNode> node;
};

// Acts only if both the node and the facilities still live; a widget can outlast either.
void on_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ActivateData*>(data);
  auto node = d->node.lock();
  auto ctx = d->ctx.lock();
  if (node && ctx) activate_node(*ctx, node);
}

// Wraps the RGBA as a pixbuf with alpha and a rowstride of width * 4, then scales it to 16x16 for
// a menu row. Each intermediate reference is dropped once the next object holds what it needs.
GtkWidget* picture_widget(const Picture& p) {
  GBytes* bytes = g_bytes_new(p.rgba.data(), p.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(p.width),
                                            static_cast<int>(p.height), static_cast<int>(p.width * 4));
  g_bytes_unref(bytes);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pb, 16, 16, GDK_INTERP_BILINEAR);
  g_object_unref(pb);
  GtkWidget* image = gtk_image_new_from_pixbuf(scaled);
  g_object_unref(scaled);
  return image;
}

// A predefined item without text takes the table label ("copy" gives "Copy"); text set by the page
// wins, as `create_default` does for "About <app>".
std::string label_of(const MenuNode& n) {
  if (n.type == MenuKind::predefined && n.text.empty()) {
    const Predefined* p = find_predefined(n.predefined);
    return p ? std::string(p->label) : std::string();
  }
  return n.text;
}

// Declared ahead because `build_item` and `fill_shell` call each other for submenus.
void fill_shell(GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* group, const WeakContext& ctx);

GtkWidget* build_item(const std::shared_ptr<MenuNode>& n, GtkAccelGroup* group, const WeakContext& ctx) {
  if (n->type == MenuKind::predefined && n->predefined == "separator") return gtk_separator_menu_item_new();
  GtkWidget* item = nullptr;
  const std::string label = label_of(*n);
  if (n->type == MenuKind::check) {
    item = gtk_check_menu_item_new_with_label(label.c_str());
    // Set before the handler is connected: setting it activates the item.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n->checked);
  } else if (n->type == MenuKind::icon && n->icon) {
    item = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_container_add(GTK_CONTAINER(box), picture_widget(*n->icon));
    GtkWidget* text = gtk_accel_label_new(label.c_str());
    gtk_label_set_xalign(GTK_LABEL(text), 0.0F);
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(text), item);
    gtk_box_pack_end(GTK_BOX(box), text, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    item = gtk_menu_item_new_with_label(label.c_str());
  }
  gtk_widget_set_sensitive(item, n->enabled);
  // A submenu returns before any accelerator or "activate" handler is attached, so a container
  // never reaches `activate_node` from here.
  if (n->type == MenuKind::submenu) {
    GtkWidget* sub = gtk_menu_new();
    fill_shell(GTK_MENU_SHELL(sub), *n, group, ctx);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    return item;
  }
  // In the window bar (`group` set) the accelerator is registered so the key works; in a popup it
  // is only shown in the label. Text that `parse_accelerator` refuses is skipped here, since
  // `make_node` and `set_accelerator` already refuse such text.
  if (!n->accelerator.empty()) {
    if (auto acc = parse_accelerator(n->accelerator)) {
      const auto mods = static_cast<GdkModifierType>(acc->modifiers);
      if (group) {
        gtk_widget_add_accelerator(item, "activate", group, acc->key, mods, GTK_ACCEL_VISIBLE);
      } else if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(item)); child && GTK_IS_ACCEL_LABEL(child)) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), acc->key, mods);
      }
    }
  }
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ActivateData{ctx, n},
                        [](gpointer data, GClosure*) { delete static_cast<ActivateData*>(data); },
                        static_cast<GConnectFlags>(0));
  return item;
}

// Builds every child afresh; a node shared by several menus gets its own widget in each.
void fill_shell(GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* group, const WeakContext& ctx) {
  for (const auto& child : menu.items) gtk_menu_shell_append(shell, build_item(child, group, ctx));
}

// The weak pointer lets GObject null the slot if the widget is destroyed elsewhere. It is removed
// before `gtk_widget_destroy`, and the slot is then cleared here. An empty slot, never set or
// already nulled, is left alone.
void clear_widget(void*& slot) {
  if (!slot) return;
  auto* w = static_cast<GtkWidget*>(slot);
  g_object_remove_weak_pointer(G_OBJECT(w), &slot);
  gtk_widget_destroy(w);
  slot = nullptr;
}

void remember(void*& slot, GtkWidget* w) {
  slot = w;
  g_object_add_weak_pointer(G_OBJECT(w), &slot);
}

// Fails before touching anything when the window or its content box is missing. Otherwise the old
// bar and accelerator group are always torn down first. A null `menu` then leaves the window
// without a menu, and any other menu is built into a new bar with a new group.
Status show_window_menu(const PlatformContext& ctx, std::shared_ptr<MenuNode> menu) {
  MenuFacility& m = ctx.facilities->menus;
  auto window = ctx.main_window ? ctx.main_window() : nullptr;
  auto* gw = window ? static_cast<GtkWidget*>(window->native_window()) : nullptr;
  auto* box = window ? static_cast<GtkWidget*>(window->native_content_box()) : nullptr;
  if (!gw || !box) return error("window not found");
  clear_widget(m.bar);
  if (m.accel_group) {
    gtk_window_remove_accel_group(GTK_WINDOW(gw), static_cast<GtkAccelGroup*>(m.accel_group));
    g_object_unref(m.accel_group);
    m.accel_group = nullptr;
  }
  m.window_menu = std::move(menu);
  if (!m.window_menu) return {};
  GtkAccelGroup* group = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(gw), group);
  m.accel_group = group;
  GtkWidget* bar = gtk_menu_bar_new();
  fill_shell(GTK_MENU_SHELL(bar), *m.window_menu, group, WeakContext(ctx));
  // Packed at the start of the content box without expanding, so the bar takes only its natural
  // height.
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  remember(m.bar, bar);
  return {};
}

// Places the popup at `at` when given; otherwise at the pointer's position in the window, or at
// 0,0 with no pointer device. Any earlier popup is destroyed first.
Status popup_menu(const PlatformContext& ctx, const std::shared_ptr<MenuNode>& menu, std::optional<GdkRectangle> at) {
  MenuFacility& m = ctx.facilities->menus;
  auto window = ctx.main_window ? ctx.main_window() : nullptr;
  auto* gw = window ? static_cast<GtkWidget*>(window->native_window()) : nullptr;
  GdkWindow* gdk = gw ? gtk_widget_get_window(gw) : nullptr;
  if (!gdk) return error("the window is not shown");
  GdkRectangle rect{0, 0, 1, 1};
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(gw));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (at) {
    rect = *at;
  } else if (pointer) {
    gdk_window_get_device_position(gdk, pointer, &rect.x, &rect.y, nullptr);
  }
  clear_widget(m.popup);
  GtkWidget* popup = gtk_menu_new();
  fill_shell(GTK_MENU_SHELL(popup), *menu, nullptr, WeakContext(ctx));
  gtk_menu_attach_to_widget(GTK_MENU(popup), gw, nullptr);
  gtk_widget_show_all(popup);
  // The page's request carries no input event; the menu takes the pointer as if it had been
  // opened by a click where the pointer is.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // The event keeps its own reference to the window, which `gdk_event_free` gives back.
  trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
  trigger->button.time = GDK_CURRENT_TIME;
  // Button 3, a secondary click, as for a context menu.
  trigger->button.button = 3;
  trigger->button.x = rect.x;
  trigger->button.y = rect.y;
  if (pointer) gdk_event_set_device(trigger, pointer);
  gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  remember(m.popup, popup);
  return {};
}

// ---- the model from the page's arguments ---------------------------------------------------

std::shared_ptr<MenuNode> node_arg(PlatformCall& call, const char* key = "rid") {
  // An unknown id, or a resource that is not a menu node, fails the call with the lookup's error.
  auto node = call.facilities().resources.get<MenuNode>(call.arg<ResourceId>(key), "menu or menu item");
  if (!node) fail_parameter(node.error());
  return std::move(node).value();
}

// Refuses a node that cannot hold items, naming the rid from the arguments.
std::shared_ptr<MenuNode> container_arg(PlatformCall& call) {
  auto node = node_arg(call);
  if (!node->container()) fail_parameter("resource id " + std::to_string(call.arg<ResourceId>("rid")) + " is not a menu");
  return node;
}

// Depth-first over the whole subtree; `in` itself is not compared.
bool contains(const MenuNode& in, const MenuNode* target) {
  for (const auto& child : in.items) {
    if (child.get() == target || contains(*child, target)) return true;
  }
  return false;
}

// Reuses the id a node already has, so describing it twice gives the same rid. A node that has
// none, such as the submenus and items of `create_default`, is registered on first description.
ResourceId rid_for(Facilities& f, const std::shared_ptr<MenuNode>& node) {
  if (auto id = f.resources.id_of(node.get())) return id;
  return f.resources.add(node);
}

Json describe(Facilities& f, const std::shared_ptr<MenuNode>& node) {
  return Json{{"rid", rid_for(f, node)}, {"id", node->id}, {"kind", menu_kind_name(node->type)}};
}

// Null clears the icon. The picture is copied out of the image resource, so the item keeps it even
// after the image is let go.
std::optional<Picture> icon_from(Facilities& f, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_unsigned()) fail_parameter("an icon is an image resource id");
  auto image = f.resources.get<ImageResource>(value.get<ResourceId>(), "image");
  if (!image) fail_parameter(image.error());
  return (*image)->picture;
}

std::shared_ptr<MenuNode> make_node(Facilities& f, MenuKind kind, const Json& options);

// An item given by resource id, or by its options (made here and given an id of its own).
std::shared_ptr<MenuNode> item_from(Facilities& f, const Json& value) {
  std::shared_ptr<MenuNode> node;
  if (value.is_number_unsigned()) {
    auto found = f.resources.get<MenuNode>(value.get<ResourceId>(), "menu item");
    if (!found) fail_parameter(found.error());
    node = std::move(found).value();
  } else if (value.is_object()) {
    MenuKind kind = MenuKind::item;
    if (auto k = value.find("kind"); k != value.end()) {
      auto parsed = k->is_string() ? parse_menu_kind(k->get<std::string>()) : std::nullopt;
      if (!parsed) fail_parameter("unknown menu item kind " + k->dump());
      kind = *parsed;
    } else if (value.contains("items")) {
      kind = MenuKind::submenu;
    } else if (value.contains("predefined")) {
      kind = MenuKind::predefined;
    } else if (value.contains("checked")) {
      kind = MenuKind::check;
    } else if (value.contains("icon")) {
      kind = MenuKind::icon;
    }
    node = make_node(f, kind, value);
    f.resources.add(node);
  } else {
    fail_parameter("a menu item is a resource id or an object of options");
  }
  // Checked for both branches, so a menu is refused whether it is given by rid or by options.
  if (node->type == MenuKind::menu) fail_parameter("a menu cannot be an item; make it a submenu");
  return node;
}

// A single value is taken as a one-item list.
std::vector<std::shared_ptr<MenuNode>> items_from(Facilities& f, const Json& value) {
  std::vector<std::shared_ptr<MenuNode>> out;
  if (value.is_array()) {
    for (const auto& v : value) out.push_back(item_from(f, v));
  } else {
    out.push_back(item_from(f, value));
  }
  return out;
}

// Nodes can be shared by rid, so one item may sit in several menus; only an item that is the
// parent, or contains it at any depth, is refused.
void check_no_cycle(const MenuNode& parent, const std::vector<std::shared_ptr<MenuNode>>& items) {
  for (const auto& item : items) {
    if (item.get() == &parent || contains(*item, &parent)) fail_parameter("a menu cannot contain itself");
  }
}

// A missing or null option reads as empty text; any other non-string fails the call.
std::string text_option(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) fail_parameter(std::string("`") + key + "` is a string");
  return it->get<std::string>();
}

bool bool_option(const Json& o, const char* key, bool fallback) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) fail_parameter(std::string("`") + key + "` is a boolean");
  return it->get<bool>();
}

// Options that are not an object are read as an empty object, so every field takes its default.
std::shared_ptr<MenuNode> make_node(Facilities& f, MenuKind kind, const Json& options) {
  const Json o = options.is_object() ? options : Json::object();
  std::string id = text_option(o, "id");
  // A predefined item is known by its action unless the page names it.
  if (id.empty() && kind == MenuKind::predefined) id = text_option(o, "predefined");
  auto node = std::make_shared<MenuNode>(kind, std::move(id));
  node->text = text_option(o, "text");
  node->enabled = bool_option(o, "enabled", true);
  if (kind == MenuKind::check) node->checked = bool_option(o, "checked", false);
  node->accelerator = text_option(o, "accelerator");
  // Checked here so that building the widgets later never meets an accelerator that cannot be
  // parsed.
  if (!node->accelerator.empty()) {
    if (auto acc = parse_accelerator(node->accelerator); !acc) fail_parameter(acc.error());
  }
  if (kind == MenuKind::icon) {
    if (auto it = o.find("icon"); it != o.end()) node->icon = icon_from(f, *it);
  }
  if (kind == MenuKind::predefined) {
    // The name is required: a missing one reads as empty, is not in the table, and is refused.
    node->predefined = text_option(o, "predefined");
    if (!find_predefined(node->predefined)) fail_parameter("unknown predefined menu item \"" + node->predefined + "\"");
  }
  // Items are taken only for a node that can hold them; "items" on any other kind is ignored.
  if (node->container()) {
    if (auto it = o.find("items"); it != o.end() && !it->is_null()) {
      node->items = items_from(f, *it);
      check_no_cycle(*node, node->items);
    }
  }
  return node;
}

// The id is the action's name, such as "copy".
std::shared_ptr<MenuNode> predefined(const char* name) {
  auto n = std::make_shared<MenuNode>(MenuKind::predefined, name);
  n->predefined = name;
  return n;
}

// The id is the text, so `get` on a default menu finds "Edit" by that name.
std::shared_ptr<MenuNode> submenu(const std::string& text, std::vector<std::shared_ptr<MenuNode>> items) {
  auto n = std::make_shared<MenuNode>(MenuKind::submenu, text);
  n->text = text;
  n->items = std::move(items);
  return n;
}

// Depth-first in item order, returning the first match below `in` (the node itself is not a
// candidate).
std::shared_ptr<MenuNode> find_by_id(const MenuNode& in, const std::string& id) {
  for (const auto& child : in.items) {
    if (child->id == id) return child;
    if (auto inner = find_by_id(*child, id)) return inner;
  }
  return nullptr;
}

// Unlike `find_by_id`, this includes the root node itself.
std::shared_ptr<MenuNode> find_by_serial(const std::shared_ptr<MenuNode>& in, std::uint64_t serial) {
  if (in->serial == serial) return in;
  for (const auto& child : in->items) {
    if (auto inner = find_by_serial(child, serial)) return inner;
  }
  return nullptr;
}

// A separator gets an empty id, so it cannot be picked. Every other node's id is the prefix plus
// its serial, for example "menu-node-42", and children follow recursively.
TrayMenuItem tray_item_of(const MenuNode& n) {
  if (n.type == MenuKind::predefined && n.predefined == "separator") return TrayMenuItem{"", "", true, {}, {}};
  TrayMenuItem t;
  t.id = std::string(kTrayItemPrefix) + std::to_string(n.serial);
  t.text = label_of(n);
  t.enabled = n.enabled;
  if (n.type == MenuKind::check) t.checked = n.checked;
  for (const auto& child : n.items) t.children.push_back(tray_item_of(*child));
  return t;
}

// The position defaults to the end. With 3 items, position 3 appends and position 4 is refused.
// The whole list is checked for cycles before any item is inserted.
host::Answer add_items(PlatformCall& call, std::optional<std::size_t> position) {
  auto menu = container_arg(call);
  const Json& body = call.body();
  auto it = body.find("items");
  if (it == body.end()) fail_parameter("invalid args `items` for command `" + call.request().command + "`: missing");
  auto items = items_from(call.facilities(), *it);
  check_no_cycle(*menu, items);
  std::size_t at = position.value_or(menu->items.size());
  if (at > menu->items.size()) fail_parameter("position " + std::to_string(at) + " is past the end of the menu");
  menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
  refresh_menus(call.ctx());
  return host::Answer::ok(nullptr);
}

// Fails the call unless the node's kind passes `ok`; `what` only words the error.
std::shared_ptr<MenuNode> item_kind_arg(PlatformCall& call, bool (*ok)(MenuKind), const char* what) {
  auto node = node_arg(call);
  if (!ok(node->type)) fail_parameter("resource id " + std::to_string(call.arg<ResourceId>("rid")) + " is not " + what);
  return node;
}

// Kind predicates passed to `item_kind_arg`; a plain `menu` has no text and cannot be enabled or
// disabled.
bool has_text(MenuKind k) { return k != MenuKind::menu; }
bool can_enable(MenuKind k) { return k != MenuKind::menu; }
bool is_check(MenuKind k) { return k == MenuKind::check; }
bool is_icon(MenuKind k) { return k == MenuKind::icon; }
bool takes_accelerator(MenuKind k) { return k == MenuKind::item || k == MenuKind::check || k == MenuKind::icon; }
bool is_submenu(MenuKind k) { return k == MenuKind::submenu; }

// The previous menu is read before `show_window_menu` replaces it, and is answered described, or
// null if there was none.
host::Answer set_as_window_menu_body(PlatformCall& call) {
  auto menu = node_arg(call);
  if (menu->type != MenuKind::menu) fail_parameter("only a menu can be the window's menu");
  auto previous = call.facilities().menus.window_menu;
  if (auto st = show_window_menu(call.ctx(), menu); !st) return host::Answer::fail_text(st.error());
  return host::Answer::ok(previous ? describe(call.facilities(), previous) : Json(nullptr));
}

}  // namespace

// The serial is taken first; an empty id becomes "menu-" plus the serial, so serial 7 gives
// "menu-7".
MenuNode::MenuNode(MenuKind type, std::string id)
    : type(type), serial(next_serial++), id(id.empty() ? "menu-" + std::to_string(serial) : std::move(id)) {}

MenuFacility::~MenuFacility() {
  clear_widget(popup);
  clear_widget(bar);
  if (accel_group) g_object_unref(accel_group);
}

// The trailing return covers a value outside the listed kinds.
const char* menu_kind_name(MenuKind kind) {
  switch (kind) {
    case MenuKind::menu: return "menu";
    case MenuKind::submenu: return "submenu";
    case MenuKind::item: return "item";
    case MenuKind::check: return "check";
    case MenuKind::icon: return "icon";
    case MenuKind::predefined: return "predefined";
  }
  return "item";
}

// The inverse of `menu_kind_name`; names are matched exactly and case-sensitively.
std::optional<MenuKind> parse_menu_kind(std::string_view name) {
  for (auto k : {MenuKind::menu, MenuKind::submenu, MenuKind::item, MenuKind::check, MenuKind::icon,
                 MenuKind::predefined}) {
    if (name == menu_kind_name(k)) return k;
  }
  return std::nullopt;
}

// Splits on '+': every part before the last is a modifier and the last is the key. The search
// starts at 1 so that a key of '+' survives. For "Ctrl++", the first part is "Ctrl" and leaves
// "+", which has no '+' past index 0 and so becomes the key. A trailing "Ctrl+" leaves nothing and
// is refused.
Result<Accelerator> parse_accelerator(std::string_view text) {
  auto bad = [&] { return error("invalid accelerator \"" + std::string(text) + "\""); };
  if (text.empty()) return bad();
  Accelerator acc;
  std::string_view rest = text;
  for (;;) {
    auto plus = rest.find('+', 1);  // a key of "+" itself may end the text ("Ctrl++")
    std::string_view part = rest.substr(0, plus);
    if (plus == std::string_view::npos) {
      // The key.
      std::string key(part);
      // Key names are matched case-insensitively against this table and mapped to GDK key names,
      // so "esc" and "ESCAPE" both give Escape.
      for (const auto& [alias, name] : std::initializer_list<std::pair<std::string_view, const char*>>{
               {"Plus", "plus"}, {"Space", "space"}, {"Tab", "Tab"}, {"Enter", "Return"}, {"Return", "Return"},
               {"Escape", "Escape"}, {"Esc", "Escape"}, {"Backspace", "BackSpace"}, {"Delete", "Delete"},
               {"Insert", "Insert"}, {"Home", "Home"}, {"End", "End"}, {"PageUp", "Page_Up"},
               {"PageDown", "Page_Down"}, {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"},
               {"ArrowUp", "Up"}, {"ArrowDown", "Down"}, {"ArrowLeft", "Left"}, {"ArrowRight", "Right"}}) {
        if (key.size() == alias.size() &&
            std::equal(key.begin(), key.end(), alias.begin(), [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
          acc.key = gdk_keyval_from_name(name);
        }
      }
      // A single printable ASCII character is lowercased first, so "Ctrl+A" and "Ctrl+a" give the
      // same key.
      if (acc.key == 0 && key.size() == 1 && static_cast<unsigned char>(key[0]) < 128 &&
          std::isgraph(static_cast<unsigned char>(key[0]))) {
        acc.key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(key[0]))));
      }
      // F1 to F24 only. A bare "F" was already taken above as a letter, and "F25" or "F1x" are
      // refused.
      if (acc.key == 0 && key.size() >= 2 && (key[0] == 'F' || key[0] == 'f')) {
        unsigned n = 0;
        auto [p, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), n);
        if (ec == std::errc() && p == key.data() + key.size() && n >= 1 && n <= 24) {
          acc.key = gdk_keyval_from_name(("F" + std::to_string(n)).c_str());
        }
      }
      // `gdk_keyval_from_name` answers GDK_KEY_VoidSymbol for a name it does not know.
      if (acc.key == 0 || acc.key == GDK_KEY_VoidSymbol) return bad();
      return acc;
    }
    std::string mod(part);
    for (auto& c : mod) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Modifier names are case-insensitive. Cmd and Meta map to Super, the "CmdOrCtrl" forms to
    // Control, and a repeated modifier is simply OR-ed again.
    if (mod == "ctrl" || mod == "control" || mod == "cmdorctrl" || mod == "commandorcontrol" ||
        mod == "cmdorcontrol" || mod == "commandorctrl") {
      acc.modifiers |= GDK_CONTROL_MASK;
    } else if (mod == "shift") {
      acc.modifiers |= GDK_SHIFT_MASK;
    } else if (mod == "alt" || mod == "option" || mod == "altgr") {
      acc.modifiers |= GDK_MOD1_MASK;
    } else if (mod == "super" || mod == "meta" || mod == "cmd" || mod == "command") {
      acc.modifiers |= GDK_SUPER_MASK;
    } else {
      return bad();
    }
    rest.remove_prefix(plus + 1);
    if (rest.empty()) return bad();
  }
}

// Only the popup widget is destroyed; the menu model is left as it is.
void dismiss_popup(MenuFacility& menus) { clear_widget(menus.popup); }

// The menu node itself is not an item; only its children, and their subtrees, are.
std::vector<TrayMenuItem> tray_menu_of(const MenuNode& menu) {
  std::vector<TrayMenuItem> out;
  for (const auto& child : menu.items) out.push_back(tray_item_of(*child));
  return out;
}

// Answers false when the id lacks the prefix, when the rest is not wholly a number, or when no
// node with that serial lies under `menu` (for example one removed since the tray was built).
bool activate_tray_menu_item(const PlatformContext& ctx, const std::shared_ptr<MenuNode>& menu,
                             const std::string& tray_item_id) {
  if (!menu || tray_item_id.rfind(kTrayItemPrefix, 0) != 0) return false;
  std::uint64_t serial = 0;
  const char* start = tray_item_id.data() + kTrayItemPrefix.size();
  auto [p, ec] = std::from_chars(start, tray_item_id.data() + tray_item_id.size(), serial);
  if (ec != std::errc() || p != tray_item_id.data() + tray_item_id.size()) return false;
  auto node = find_by_serial(menu, serial);
  if (!node) return false;
  activate_node(ctx, node);
  return true;
}

// Rebuilds the window bar when there is a window menu, and the tray menus. An open popup is not
// rebuilt.
void refresh_menus(const PlatformContext& ctx) {
  MenuFacility& m = ctx.facilities->menus;
  if (m.window_menu) (void)show_window_menu(ctx, m.window_menu);
  refresh_tray_menus(ctx);
}

namespace menu_cmd {

// Missing "options" means an empty object, so every field takes its default.
host::Answer new_menu(PlatformCall& call) {
  const auto kind_text = call.arg<std::string>("kind");
  auto kind = parse_menu_kind(kind_text);
  if (!kind) fail_parameter("unknown menu kind \"" + kind_text + "\"");
  const Json& body = call.body();
  auto node = make_node(call.facilities(), *kind, body.value("options", Json::object()));
  const ResourceId rid = call.facilities().resources.add(node);
  return host::Answer::ok(Json{{"rid", rid}, {"id", node->id}});
}

// Builds a fixed three-submenu menu named after the app. Only the root is registered here; its
// submenus and items get rids the first time they are described.
host::Answer create_default(PlatformCall& call) {
  const std::string app = call.ctx().name;
  auto menu = std::make_shared<MenuNode>(MenuKind::menu, "default");
  auto about = predefined("about");
  about->text = "About " + app;
  menu->items = {
      submenu(app, {about, predefined("separator"), predefined("hide"), predefined("separator"), predefined("quit")}),
      submenu("Edit", {predefined("undo"), predefined("redo"), predefined("separator"), predefined("cut"),
                       predefined("copy"), predefined("paste"), predefined("selectAll")}),
      submenu("Window", {predefined("minimize"), predefined("maximize"), predefined("separator"),
                         predefined("closeWindow")}),
  };
  const ResourceId rid = call.facilities().resources.add(menu);
  return host::Answer::ok(Json{{"rid", rid}, {"id", menu->id}});
}

host::Answer append(PlatformCall& call) { return add_items(call, std::nullopt); }
host::Answer prepend(PlatformCall& call) { return add_items(call, 0); }
host::Answer insert(PlatformCall& call) { return add_items(call, call.arg<std::uint64_t>("position")); }

// Removes the first occurrence by identity; the item stays a resource and keeps any other places
// it is in.
host::Answer remove(PlatformCall& call) {
  auto menu = container_arg(call);
  auto item = node_arg(call, "item");
  auto it = std::find(menu->items.begin(), menu->items.end(), item);
  if (it == menu->items.end()) fail_parameter("the item is not in this menu");
  menu->items.erase(it);
  refresh_menus(call.ctx());
  return host::Answer::ok(nullptr);
}

// A position past the end answers null and changes nothing; otherwise the removed item is answered
// described.
host::Answer remove_at(PlatformCall& call) {
  auto menu = container_arg(call);
  const auto position = call.arg<std::uint64_t>("position");
  if (position >= menu->items.size()) return host::Answer::ok(nullptr);
  auto removed = menu->items[position];
  menu->items.erase(menu->items.begin() + static_cast<std::ptrdiff_t>(position));
  refresh_menus(call.ctx());
  return host::Answer::ok(describe(call.facilities(), removed));
}

host::Answer items(PlatformCall& call) {
  auto menu = container_arg(call);
  Json out = Json::array();
  for (const auto& item : menu->items) out.push_back(describe(call.facilities(), item));
  return host::Answer::ok(std::move(out));
}

// Searched at any depth below the menu; answers null when no item has the id.
host::Answer get(PlatformCall& call) {
  auto menu = container_arg(call);
  auto found = find_by_id(*menu, call.arg<std::string>("id"));
  return host::Answer::ok(found ? describe(call.facilities(), found) : Json(nullptr));
}

// An "at" that is not an object is ignored, and missing x or y read as 0.
host::Answer popup(PlatformCall& call) {
  auto menu = container_arg(call);
  std::optional<GdkRectangle> at;
  const Json& body = call.body();
  if (auto it = body.find("at"); it != body.end() && it->is_object()) {
    at = GdkRectangle{it->value("x", 0), it->value("y", 0), 1, 1};
  }
  if (auto st = popup_menu(call.ctx(), menu, at); !st) return host::Answer::fail_text(st.error());
  return host::Answer::ok(nullptr);
}

host::Answer text(PlatformCall& call) { return host::Answer::ok(label_of(*item_kind_arg(call, has_text, "an item"))); }

// Each setter changes the model and then rebuilds every shown menu through `refresh_menus`.
host::Answer set_text(PlatformCall& call) {
  auto node = item_kind_arg(call, has_text, "an item");
  node->text = call.arg<std::string>("text");
  refresh_menus(call.ctx());
  return host::Answer::ok(nullptr);
}

host::Answer is_enabled(PlatformCall& call) {
  return host::Answer::ok(item_kind_arg(call, can_enable, "an item")->enabled);
}

host::Answer set_enabled(PlatformCall& call) {
  auto node = item_kind_arg(call, can_enable, "an item");
  node->enabled = call.arg<bool>("enabled");
  refresh_menus(call.ctx());
  return host::Answer::ok(nullptr);
}

host::Answer is_checked(PlatformCall& call) {
  return host::Answer::ok(item_kind_arg(call, is_check, "a check item")->checked);
}

host::Answer set_checked(PlatformCall& call) {
  auto node = item_kind_arg(call, is_check, "a check item");
  node->checked = call.arg<bool>("checked");
  refresh_menus(call.ctx());
  return host::Answer::ok(nullptr);
}

// A missing or empty accelerator clears it; a text that cannot be parsed fails the call and leaves
// the old one.
host::Answer set_accelerator(PlatformCall& call) {
  auto node = item_kind_arg(call, takes_accelerator, "an item that takes an accelerator");
  auto accelerator = call.opt<std::string>("accelerator").value_or("");
  if (!accelerator.empty()) {
    if (auto acc = parse_accelerator(accelerator); !acc) return host::Answer::fail_text(acc.error());
  }
  node->accelerator = std::move(accelerator);
  refresh_menus(call.ctx());
  return host::Answer::ok(nullptr);
}

// A missing or null "icon" clears the picture.
host::Answer set_icon(PlatformCall& call) {
  auto node = item_kind_arg(call, is_icon, "an icon item");
  node->icon = icon_from(call.facilities(), call.body().value("icon", Json()));
  refresh_menus(call.ctx());
  return host::Answer::ok(nullptr);
}

// This desktop has no application-wide menu: the application's menu is its window's menu bar.
host::Answer set_as_app_menu(PlatformCall& call) { return set_as_window_menu_body(call); }
// Only the main window's name is accepted; without "window" the main window is meant.
host::Answer set_as_window_menu(PlatformCall& call) {
  if (auto window = call.opt<std::string>("window"); window && *window != kMainWindow) {
    return host::Answer::fail_text("window not found");
  }
  return set_as_window_menu_body(call);
}

// The global menu bar's Help and Window menus exist on another desktop only; the submenu is
// checked and nothing else happens here.
host::Answer set_as_help_menu_for_nsapp(PlatformCall& call) {
  // Only the kind check matters: a node that is not a submenu fails the call.
  item_kind_arg(call, is_submenu, "a submenu");
  return host::Answer::ok(nullptr);
}
host::Answer set_as_windows_menu_for_nsapp(PlatformCall& call) {
  item_kind_arg(call, is_submenu, "a submenu");
  return host::Answer::ok(nullptr);
}

}  // namespace menu_cmd

}  // namespace zentrova::shell
