/*
 * Shows a tray icon over D-Bus as a StatusNotifierItem with a dbusmenu-style menu. start opens a
 * private session-bus connection, exports the item and menu objects with this object as callback
 * data, claims a per-process name, and registers that name with the watcher each time the watcher
 * appears. The setters change spec_ and emit the matching change signal. The menu tree is
 * flattened into nodes_, whose integer ids menu_call uses to answer layout and property queries
 * and to turn clicks into spec_.on_menu calls. create_status_notifier builds and starts an item.
 */
#include "shell/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

#include "core/log.h"

namespace zentrova::shell {

namespace {

// Introspection for the item object; start registers only interfaces[0], so this XML holds a
// single interface.
const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Introspection for the menu object; as with the item, only its first and only interface is
// exported.
const char* kMenuXml = R"XML(
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
  </interface>
</node>)XML";

// The D-Bus callbacks receive a raw pointer to this object, so it must not move while registered;
// create_status_notifier therefore keeps it in a shared_ptr.
class StatusNotifier : public TrayIcon {
 public:
  explicit StatusNotifier(TrayIconSpec spec) : spec_(std::move(spec)) {}
  ~StatusNotifier() override {
    // The name watch is dropped before the connection so its callback cannot run with a destroyed
    // object; the objects are then unregistered and the name released before the connection is
    // closed and unreferenced.
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (bus_) {
      if (item_reg_) g_dbus_connection_unregister_object(bus_, item_reg_);
      if (menu_reg_) g_dbus_connection_unregister_object(bus_, menu_reg_);
      if (owner_id_) g_bus_unown_name(owner_id_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (item_info_) g_dbus_node_info_unref(item_info_);
    if (menu_info_) g_dbus_node_info_unref(menu_info_);
  }

  // Call once. On failure, whatever was already set up stays in the members and is released by the
  // destructor.
  Status start() {
    GError* err = nullptr;
    // A connection of its own: every item exports the same object paths, so two items (the
    // application's and one the page made) need two connections.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (address) {
      // The message-bus flag makes the new connection register with the bus daemon, so it gets a
      // unique name of its own and is not shared with the process's default session connection.
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      g_free(address);
    }
    if (!bus_) {
      // err may come from either the address lookup or the connection attempt; its message is
      // returned when present.
      std::string text = err ? err->message : "no session bus";
      g_clear_error(&err);
      return error(text);
    }
    // The menu is indexed before the objects are exported, so the first GetLayout already sees
    // every item.
    index_menu();
    item_info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    static const GDBusInterfaceVTable item_vtable = {item_call, item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {menu_call, menu_property, nullptr, {}};
    item_reg_ = g_dbus_connection_register_object(bus_, kItemPath, item_info_->interfaces[0], &item_vtable, this,
                                                  nullptr, &err);
    if (item_reg_ == 0) {
      std::string text = err ? err->message : "could not export the tray item";
      g_clear_error(&err);
      return error(text);
    }
    menu_reg_ = g_dbus_connection_register_object(bus_, kMenuPath, menu_info_->interfaces[0], &menu_vtable, this,
                                                  nullptr, &err);
    if (menu_reg_ == 0) {
      std::string text = err ? err->message : "could not export the tray menu";
      g_clear_error(&err);
      return error(text);
    }
    static std::atomic<int> counter{0};
    // The counter separates several items in one process: in process 4242 the second item is named
    // "org.kde.StatusNotifierItem-4242-2".
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    // The name is requested without callbacks, so start neither waits for ownership nor learns
    // whether it was granted.
    owner_id_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                             nullptr, nullptr);
    // Register now and whenever a tray host (re)appears.
    watch_id_ = g_bus_watch_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               on_watcher_appeared, nullptr, this, nullptr);
    return {};
  }

  Status set_item_text(const std::string& id, const std::string& text) override {
    // The search reaches nested items; items_changed then bumps the revision and tells the host to
    // re-read the layout.
    TrayMenuItem* item = find_item(spec_.menu, id);
    if (!item) return error("no menu item " + id);
    item->text = text;
    items_changed();
    return {};
  }

  Status set_item_enabled(const std::string& id, bool enabled) override {
    // Same path as set_item_text: the flag is changed in place in spec_.menu and a layout update
    // is signalled.
    TrayMenuItem* item = find_item(spec_.menu, id);
    if (!item) return error("no menu item " + id);
    item->enabled = enabled;
    items_changed();
    return {};
  }

  Status set_menu(std::vector<TrayMenuItem> menu) override {
    spec_.menu = std::move(menu);
    // Replacing the vector invalidates every item pointer in nodes_, so the menu is re-indexed
    // before the update is signalled; ids are reassigned from scratch.
    index_menu();
    items_changed();
    return {};
  }

  Status set_title(const std::string& title) override {
    spec_.title = title;
    // The title, icon and tooltip signals carry no data; the host reads the changed property back.
    emit_item_signal("NewTitle");
    return {};
  }

  Status set_visible(bool visible) override {
    visible_ = visible;
    if (bus_) {
      // Unlike the other signals, NewStatus carries the new value: "Active" when visible,
      // otherwise "Passive".
      g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewStatus",
                                    g_variant_new("(s)", status_text()), nullptr);
    }
    return {};
  }

  Status set_menu_on_left_click(bool on) override {
    // No signal is sent; hosts see the change on their next read of ItemIsMenu.
    menu_on_left_click_ = on;
    return {};
  }

  Status set_picture(const Picture& picture) override {
    spec_.picture = picture;
    emit_item_signal("NewIcon");
    return {};
  }

  Status set_tooltip(const std::string& text) override {
    spec_.tooltip = text;
    emit_item_signal("NewToolTip");
    return {};
  }

 private:
  static void on_watcher_appeared(GDBusConnection* bus, const gchar* name, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifier*>(data);
    // Runs each time the watcher name gains an owner, including at start when a watcher already
    // exists. The call is asynchronous with a 5-second timeout, and its reply is ignored.
    g_dbus_connection_call(bus, name, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                           "RegisterStatusNotifierItem", g_variant_new("(s)", self->name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  }

  static TrayMenuItem* find_item(std::vector<TrayMenuItem>& items, const std::string& id) {
    // An empty id never matches, so separators cannot be changed by id; the search is depth-first
    // and returns the first match.
    if (id.empty()) return nullptr;
    for (auto& item : items) {
      if (item.id == id) return &item;
      if (auto* inner = find_item(item.children, id)) return inner;
    }
    return nullptr;
  }

  // Menu ids on the bus: the root is 0, then every item in depth-first order from 1.
  void index_menu() {
    // nodes_ stores pointers into spec_.menu, so any replacement of the menu must be followed by
    // this call. Example: [A with child B, C] gives root 0, A 1, B 2, C 3; the root's children are
    // [1, 3] and A's are [2].
    nodes_.assign(1, Node{nullptr, {}});
    add_nodes(spec_.menu, 0);
  }
  void add_nodes(const std::vector<TrayMenuItem>& items, int parent) {
    for (const auto& item : items) {
      // The parent is addressed by index rather than by reference, because push_back may
      // reallocate nodes_.
      const int id = static_cast<int>(nodes_.size());
      nodes_.push_back(Node{&item, {}});
      nodes_[static_cast<std::size_t>(parent)].children.push_back(id);
      add_nodes(item.children, id);
    }
  }

  const char* status_text() const { return visible_ ? "Active" : "Passive"; }

  void emit_item_signal(const char* name) {
    if (bus_) g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
  }

  void items_changed() {
    ++revision_;
    if (bus_) {
      g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                    g_variant_new("(ui)", revision_, 0), nullptr);
    }
  }

  // Returns a floating variant. The root carries only children-display. An item with neither id
  // nor children becomes a separator, and a toggle is added only when checked holds a value.
  GVariant* item_properties(int index) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    const TrayMenuItem* item = nodes_[static_cast<std::size_t>(index)].item;
    if (!item) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&b);
    }
    if (item->id.empty() && item->children.empty()) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(item->text.c_str()));
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item->enabled));
      g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
      if (item->checked) {
        g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
        g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(*item->checked ? 1 : 0));
      }
      if (!item->children.empty()) {
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      }
    }
    return g_variant_builder_end(&b);
  }

  GVariant* layout(int id, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // A negative depth means unlimited and stays -1 through the recursion, 0 returns the node with
    // an empty child list, and depth 1 from the root returns the root with its direct children,
    // each of them without children.
    if (depth != 0) {
      for (int child : nodes_[static_cast<std::size_t>(id)].children) {
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1));
      }
    }
    return g_variant_new("(i@a{sv}@av)", id, item_properties(id), g_variant_builder_end(&children));
  }

  bool valid_id(int id) const { return id >= 0 && id < static_cast<int>(nodes_.size()); }

  void menu_event(int id, const char* event) {
    // Only "clicked" on a real item acts; the root (id 0) and ids outside nodes_ are ignored.
    if (id <= 0 || !valid_id(id) || std::string_view(event) != "clicked") return;
    const TrayMenuItem* item = nodes_[static_cast<std::size_t>(id)].item;
    // Separators, disabled items and submenu parents never reach on_menu.
    if (!item || item->id.empty() || !item->enabled || !item->children.empty()) return;
    const std::string item_id = item->id;  // the handler may replace the menu
    if (spec_.on_menu) spec_.on_menu(item_id);
  }

  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    // A missing picture or one of zero width yields an empty array, and the properties then point
    // the host at the themed icon name.
    if (spec_.picture && spec_.picture->width > 0) {
      // ARGB32 in network byte order.
      const Picture& p = *spec_.picture;
      std::vector<std::uint8_t> argb(p.rgba.size());
      // Each RGBA pixel is rotated to ARGB: the bytes 10, 20, 30, 255 become 255, 10, 20, 30. A
      // trailing incomplete group stays zero.
      for (std::size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
        argb[i] = p.rgba[i + 3];
        argb[i + 1] = p.rgba[i];
        argb[i + 2] = p.rgba[i + 1];
        argb[i + 3] = p.rgba[i + 2];
      }
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", static_cast<int>(p.width), static_cast<int>(p.height), bytes);
    }
    return g_variant_builder_end(&b);
  }

  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer data) {
    auto* self = static_cast<StatusNotifier*>(data);
    std::string_view n = name;
    // Property reads are answered from the current spec_, so the setters only need to signal.
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(self->spec_.id.c_str());
    if (n == "Title") return g_variant_new_string(self->spec_.title.c_str());
    if (n == "Status") return g_variant_new_string(self->status_text());
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName") {
      // With a picture set, every icon name is empty so the host uses IconPixmap; otherwise all
      // three names give the same themed icon.
      return g_variant_new_string(self->spec_.picture ? "" : "applications-multimedia");
    }
    if (n == "IconPixmap") return self->pixmaps();
    if (n == "ToolTip") {
      // The tooltip tuple has an empty icon name, no pixmaps, the tooltip text as its title and an
      // empty body.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->spec_.tooltip.c_str(), "");
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(self->menu_on_left_click_);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<StatusNotifier*>(data);
    // Activate is the host's primary (left) click, sent when the button is released. The menu
    // opens on the secondary click through the exported menu; nothing else acts.
    if (std::string_view(method) == "Activate" && self->spec_.on_left_click) self->spec_.on_left_click();
    // Every item method, including ContextMenu, SecondaryActivate and Scroll, is answered with an
    // empty reply.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer) {
    std::string_view n = name;
    // Menu-level properties are constants; only the item objects change.
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<StatusNotifier*>(data);
    std::string_view m = method;
    if (m == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = -1;
      // The requested property names are skipped, so full properties are always sent; an unknown
      // parent id is answered with an error.
      g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
      if (!self->valid_id(parent)) {
        g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such item");
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", self->revision_,
                                                               self->layout(parent, depth)));
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai^a&s)", &ids, nullptr);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      // Ids outside nodes_ are left out of the reply without an error.
      while (g_variant_iter_next(ids, "i", &id)) {
        if (self->valid_id(id)) g_variant_builder_add(&b, "(i@a{sv})", id, self->item_properties(id));
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      // All properties of the item are built and the one asked for is looked up; the floating
      // dictionary is sunk and released, and the looked-up value is released after the reply.
      GVariant* props = self->valid_id(id) ? self->item_properties(id) : nullptr;
      GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      if (props) g_variant_unref(g_variant_ref_sink(props));
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      std::string ev = event;
      // The reply goes out before the handler runs, so the host is not held up by it, and any menu
      // changes the handler makes are signalled after the reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
      self->menu_event(id, ev.c_str());
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      std::vector<std::pair<int, std::string>> todo;
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* v = nullptr;
      guint32 ts = 0;
      // All events are collected and the iterator is freed before anything runs; each data variant
      // is released as it is read.
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &v, &ts)) {
        todo.emplace_back(id, event);
        g_variant_unref(v);
      }
      g_variant_iter_free(events);
      // idErrors is always empty, even for ids that menu_event ignores.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      for (auto& [i, e] : todo) self->menu_event(i, e.c_str());
    } else if (m == "AboutToShow") {
      // Always false: the host already learns of changes through LayoutUpdated.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                             g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
  }

  // One node per menu entry; children hold node ids, not pointers, and the pointed-to item lives
  // in spec_.menu.
  struct Node {
    const TrayMenuItem* item;  // null for the root
    std::vector<int> children;
  };

  TrayIconSpec spec_;
  std::vector<Node> nodes_;
  bool visible_ = true;
  bool menu_on_left_click_ = false;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  guint item_reg_ = 0;
  guint menu_reg_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  // Starts at 1 and is only incremented, by items_changed; it is sent in LayoutUpdated and in
  // every GetLayout reply.
  guint32 revision_ = 1;
  std::string name_;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_status_notifier(TrayIconSpec spec) {
  auto item = std::make_shared<StatusNotifier>(std::move(spec));
  // On failure the error is returned and the item is destroyed with its last reference, its
  // destructor undoing whatever start had registered.
  if (auto st = item->start(); !st) return std::move(st).take_error();
  return std::shared_ptr<TrayIcon>(item);
}

}  // namespace zentrova::shell
