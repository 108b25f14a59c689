// The tray icon on the session bus: the StatusNotifierItem's properties and the dbusmenu
// layout, clicks on menu items and the left click, as a tray host would use them.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "host/gtk_main_loop.h"
#include "shell/status_notifier.h"

namespace zentrova::shell {
namespace {

// Runs the default main context until the call made on another thread finishes.
template <class F>
auto call_while_iterating(F&& f) {
  auto fut = std::async(std::launch::async, std::forward<F>(f));
  while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
  }
  return fut.get();
}

class TrayBus : public ::testing::Test {
 protected:
  GDBusConnection* client = nullptr;
  std::string name;
  std::vector<std::string> clicked;
  int left_clicks = 0;
  std::shared_ptr<TrayIcon> icon;

  void SetUp() override {
    // Without a session bus address in the environment the test is skipped rather than failed,
    // since no item could be exported.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    TrayIconSpec spec;
    // Six entries whose dbusmenu ids follow their position from 1, so 3 is Save and 6 is Quit. The
    // two entries with an empty id come out as separators. Save and Stop start with the third
    // field false and report as disabled in the layout.
    spec.menu = {{kTrayOpen, "Open Zentrova", true}, {"", "", true}, {kTraySave, "Save clip (F8)", false},
                 {kTrayStop, "Stop recording", false}, {"", "", true}, {kTrayQuit, "Quit", true}};
    // A 1 x 1 picture needs exactly four bytes. ItemPropertiesAndPixels replaces it and checks the
    // pixel layout on the bus.
    spec.picture = Picture{1, 1, {10, 20, 30, 40}};
    // Both callbacks write into the fixture through `this`. TearDown therefore releases the icon
    // first, while the fixture still exists.
    spec.on_menu = [this](const std::string& id) { clicked.push_back(id); };
    spec.on_left_click = [this] { ++left_clicks; };
    auto made = create_status_notifier(std::move(spec));
    ASSERT_TRUE(made.ok()) << made.error();
    icon = *made;
    // A separate connection plays the tray host.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The client gets a bus connection of its own, authenticated and registered with the bus. Its
    // calls then travel through the bus daemon to the item's name, as a tray host's would.
    client = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // g_dbus_address_get_for_bus_sync returns a newly allocated string. The connection no longer
    // needs it, so it is freed here.
    g_free(address);
    ASSERT_NE(client, nullptr);
    // Our item's unique name owns the well-known item name once the loop has run a little.
    for (int i = 0; i < 200 && name.empty(); ++i) {
      // One non-blocking turn of the default context lets pending name requests progress between
      // polls. The loop stops when a name matches or after 200 rounds.
      g_main_context_iteration(nullptr, FALSE);
      // ListNames returns every name currently on the bus. Each round scans the whole list for
      // this process's item.
      GVariant* names = call_while_iterating([&] {
        return g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                           G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      });
      GVariantIter* it = nullptr;
      const gchar* n = nullptr;
      // The "&s" format borrows strings from `names`. The match is copied into `name` (a
      // std::string) before `names` is released below.
      g_variant_get(names, "(as)", &it);
      while (g_variant_iter_next(it, "&s", &n)) {
        // Other test processes may export items on the same bus: take this process's own.
        if (std::string(n).rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0) == 0) name = n;
      }
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
    // Reaching this with no name means 200 rounds passed without the item's well-known name
    // appearing.
    ASSERT_FALSE(name.empty());
  }
  void TearDown() override {
    // The icon is reset explicitly before the client connection is unreffed, so the item is torn
    // down first.
    icon.reset();
    if (client) g_object_unref(client);
  }

  // Sends a blocking method call from the client to the item's discovered name on a worker thread,
  // with a 2000 ms timeout, while this thread keeps dispatching. A null `type` leaves the reply
  // type unchecked. On error it returns null and records a failure.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args, const char* type) {
    std::string n = name;
    return call_while_iterating([&] {
      GError* err = nullptr;
      GVariant* v = g_dbus_connection_call_sync(client, n.c_str(), path, iface, method, args,
                                                type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                                nullptr, &err);
      // ADD_FAILURE is used instead of an ASSERT because the lambda must return a value. The
      // caller receives a null `v` in this case.
      if (err) {
        ADD_FAILURE() << method << ": " << err->message;
        g_error_free(err);
      }
      return v;
    });
  }
  // Properties.Get wraps the value as "(v)". The outer tuple is dropped and the caller owns the
  // returned inner variant.
  GVariant* property(const char* path, const char* iface, const char* prop) {
    GVariant* v = call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, prop), "(v)");
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    g_variant_unref(v);
    return inner;
  }
  // Works only for properties whose value is a string, such as Id and Status.
  std::string string_property(const char* prop) {
    GVariant* v = property(kItemPath, kItemInterface, prop);
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return s;
  }
  // ToolTip is a tuple of icon name, pixmaps, title and text. Passing nullptr for a field skips
  // it, so only the title is copied out.
  std::string tooltip() {
    GVariant* v = property(kItemPath, kItemInterface, "ToolTip");
    const gchar* title = nullptr;
    g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string t = title;
    g_variant_unref(v);
    return t;
  }
};

TEST_F(TrayBus, ItemPropertiesAndPixels) {
  EXPECT_EQ(string_property("Id"), "main");
  EXPECT_EQ(string_property("Status"), "Active");
  // The spec sets no tooltip, so "Zentrova" is the title the item starts with.
  EXPECT_EQ(tooltip(), "Zentrova");
  ASSERT_TRUE(icon->set_tooltip("Zentrova: recording").ok());
  EXPECT_EQ(tooltip(), "Zentrova: recording");
  // The picture is given as RGBA bytes {222, 26, 42, 255}. On the bus the alpha moves to the
  // front, giving 255, 222, 26, 42, which the checks below expect.
  ASSERT_TRUE(icon->set_picture(Picture{1, 1, {222, 26, 42, 255}}).ok());
  GVariant* pix = property(kItemPath, kItemInterface, "IconPixmap");
  ASSERT_EQ(g_variant_n_children(pix), 1u);
  GVariant* first = g_variant_get_child_value(pix, 0);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get(first, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  // An element size of 1 reads the "ay" as raw bytes. A 1 x 1 pixmap has 4 of them.
  const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
  ASSERT_EQ(n, 4u);
  // ARGB in network byte order.
  EXPECT_EQ(data[0], 255);
  EXPECT_EQ(data[1], 222);
  EXPECT_EQ(data[2], 26);
  EXPECT_EQ(data[3], 42);
  g_variant_unref(bytes);
  g_variant_unref(first);
  g_variant_unref(pix);
}

TEST_F(TrayBus, MenuLayoutClicksAndLeftClick) {
  // GetLayout takes parent 0 (the root), recursion depth -1 (all levels) and an empty property
  // list (all properties). It replies with a revision and a root node (id, properties, children).
  GVariant* layout = call(kMenuPath, kMenuInterface, "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  // Child 1 of the reply is the root node. Child 2 of that node is its array of children, each
  // boxed in a variant.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  ASSERT_EQ(g_variant_n_children(children), 6u);
  std::vector<std::string> labels;
  std::vector<bool> enabled;
  for (gsize i = 0; i < 6; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(item, 1);
    const gchar* label = nullptr;
    // `on` starts as TRUE, so an item without an "enabled" property counts as enabled. This is how
    // both separators come out true.
    gboolean on = TRUE;
    const gchar* type = nullptr;
    // A separator carries type "separator" and has no label, so it is listed as "<separator>".
    // Every other item is listed by its label.
    if (g_variant_lookup(props, "type", "&s", &type)) {
      labels.emplace_back(std::string("<") + type + ">");
    } else {
      g_variant_lookup(props, "label", "&s", &label);
      labels.emplace_back(label ? label : "");
    }
    g_variant_lookup(props, "enabled", "b", &on);
    enabled.push_back(on);
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Zentrova", "<separator>", "Save clip (F8)", "Stop recording",
                                              "<separator>", "Quit"}));
  EXPECT_EQ(enabled, (std::vector<bool>{true, true, false, false, true, true}));

  // A disabled item does nothing; once enabled it reports its id.
  auto click = [&](int id) {
    // Event takes the item id, the event name, a data variant and a timestamp. A null reply type
    // accepts whatever the item answers.
    GVariant* r = call(kMenuPath, kMenuInterface, "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r) g_variant_unref(r);
    // Fifty non-blocking turns after the reply let a callback dispatched through the main loop
    // reach `clicked` before the next check.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  };
  // Id 3 is Save, still disabled, so the click reports nothing.
  click(3);
  EXPECT_TRUE(clicked.empty());
  ASSERT_TRUE(icon->set_item_enabled(kTraySave, true).ok());
  ASSERT_TRUE(icon->set_item_text(kTrayQuit, "Beenden").ok());
  // After enabling, 3 (Save) and 6 (Quit) report their ids. Id 2 is a separator and 99 names no
  // item, so neither adds anything.
  click(3);
  click(6);
  click(2);  // a separator
  click(99);
  EXPECT_EQ(clicked, (std::vector<std::string>{"tray-save", "tray-quit"}));
  // GetProperty on id 6 shows that set_item_text changed the label seen by a host.
  GVariant* label = call(kMenuPath, kMenuInterface, "GetProperty", g_variant_new("(is)", 6, "label"), "(v)");
  GVariant* inner = nullptr;
  g_variant_get(label, "(v)", &inner);
  EXPECT_STREQ(g_variant_get_string(inner, nullptr), "Beenden");
  g_variant_unref(inner);
  g_variant_unref(label);

  // Activate is the left click and ContextMenu the right. Only the first reaches on_left_click, so
  // the count ends at 1.
  GVariant* r = call(kItemPath, kItemInterface, "Activate", g_variant_new("(ii)", 0, 0), nullptr);
  if (r) g_variant_unref(r);
  GVariant* r2 = call(kItemPath, kItemInterface, "ContextMenu", g_variant_new("(ii)", 0, 0), nullptr);
  if (r2) g_variant_unref(r2);
  EXPECT_EQ(left_clicks, 1);
}

}  // namespace
}  // namespace zentrova::shell
