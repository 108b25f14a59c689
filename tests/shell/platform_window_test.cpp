// The platform commands through the real window under Xvfb (and a session bus for the tray):
// the page walks every granted key with valid arguments and none is "not found"; keys outside
// the grant are refused by the access check; the page's listeners get the back end's events and
// its own; a reload drops the old page's listeners and ends its fetches; menus show as the window's menu bar, a popup and a tray menu, and picking an item
// reaches the page.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <sys/stat.h>

#include <fstream>

#include "core/folders.h"
#include "host/app.h"
#include "host/gtk_main_loop.h"
#include "host/webkit_window.h"
#include "net/test_hooks.h"
#include "shell/facilities/facilities.h"
#include "shell/permissions.h"
#include "shell/platform_commands.h"
#include "shell/status_notifier.h"
#include "shell/tray.h"
#include "shell/web_protocols.h"
#include "support/https_server.h"
#include "support/minisign_signer.h"
#include "support/tar_bundle.h"
#include "support/temp_home.h"
#include "update/manifest.h"

namespace zentrova::shell {
namespace {

namespace fs = std::filesystem;
using zentrova::testing::HttpsTestServer;
using zentrova::testing::Reply;
using zentrova::testing::ServedRequest;

const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<p>walk</p></body></html>)HTML";

class PlatformWindow : public ::testing::Test {
 protected:
  static std::shared_ptr<host::GtkMainLoop> loop;
  zentrova::testing::TempHome home;
  zentrova::testing::TempDir dir;
  host::App app = host::App::create(host::App::Options{2, 16});
  std::shared_ptr<host::WebKitWindow> window;
  std::shared_ptr<Facilities> facilities = std::make_shared<Facilities>();
  std::unique_ptr<HttpsTestServer> server;
  std::unique_ptr<net::ScopedTestHooks> hooks;
  zentrova::testing::TestSigningKey key = zentrova::testing::TestSigningKey::generate();
  std::string bundle;
  bool restart_asked = false;
  bool exit_asked = false;
  int close_asked = 0;
  fs::path install;

  static void SetUpTestSuite() {
    auto l = host::GtkMainLoop::create();
    if (l) loop = std::move(l).value();
  }

  void SetUp() override {
    if (!loop) GTEST_SKIP() << "no display";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    app.set_main_loop(loop);

    // The desktop's opener is a stand-in that notes what it was asked to open.
    fs::create_directories(dir.path() / "bin");
    std::ofstream(dir.path() / "bin/xdg-open") << "#!/bin/sh\necho \"$@\" >> " << (dir.path() / "opened.txt") << "\n";
    ::chmod((dir.path() / "bin/xdg-open").c_str(), 0755);
    home.set_env("PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH"));

    // The loopback server: a body for fetch, the update manifest and a signed bundle.
    using zentrova::testing::TarEntry;
    bundle = zentrova::testing::make_tar_gz(
        {{"zentrova-install.json", R"({"identifier":"com.quillbrook.zentrova","version":"0.9.0"})"},
         {"zentrova", "new program", TarEntry::Kind::file, 0755}});
    server = HttpsTestServer::start([this](const ServedRequest& r) {
      if (r.target == "/silent") return Reply{.action = Reply::Action::stall_before_body};
      if (r.target == "/bundle.tar.gz") return Reply::ok(bundle);
      if (r.target == "/desktop/latest.json") {
        return Reply::ok(Json{{"version", "0.9.0"},
                              {"platforms",
                               {{update::platform_key(),
                                 {{"url", server->url("/bundle.tar.gz")}, {"signature", key.sign(bundle)}}}}}}
                             .dump());
      }
      Reply body;
      body.generated_body = 300000;
      return body;
    });
    ASSERT_NE(server, nullptr);
    hooks = std::make_unique<net::ScopedTestHooks>(net::TestHooks{server->ca_file(), {}});

    install = dir.path() / "app";
    fs::create_directories(install);
    std::ofstream(install / "zentrova-install.json") << R"({"identifier":"com.quillbrook.zentrova","version":"0.8.0"})";
    std::ofstream(install / "zentrova") << "old program";
    ::chmod((install / "zentrova").c_str(), 0755);
    update::UpdaterOptions o;
    o.endpoints = {server->url("/desktop/latest.json")};
    o.pubkey = key.public_key_base64();
    o.current_version = "0.8.0";
    o.identifier = "com.quillbrook.zentrova";
    o.install_dir = install;
    o.download_dir = dir.path() / "downloads";
    facilities->updater = o;
    facilities->install_dir = install;

    // The application's own tray, as start-up builds it.
    auto tray = tray_new();
    tray->factory = create_status_notifier;
    app.manage(tray);
    ASSERT_TRUE(build_tray(app).ok());

    auto window_ref = std::make_shared<std::weak_ptr<host::WebKitWindow>>();
    PlatformContext ctx{app,
                        [window_ref] { return window_ref->lock(); },
                        [this] { restart_asked = true; },
                        "Zentrova",
                        "0.8.0",
                        "com.quillbrook.zentrova",
                        facilities,
                        [this] { exit_asked = true; }};
    connect_facilities(ctx);

    host::WebViewOptions opts;
    opts.url = std::string(kPageUrl);
    auto page = [](std::string_view) {
      host::SchemeResponse r;
      r.mime = "text/html";
      std::string text = kPage;
      r.body.assign(text.begin(), text.end());
      return r;
    };
    opts.schemes.emplace_back("app", make_page_handler(page, ""));
    opts.schemes.emplace_back("ipc", make_ipc_handler(app, [ctx](host::InvokeRequest& r) {
                                return handle_platform_command(ctx, r);
                              }));
    opts.cors_schemes = {"ipc"};
    opts.init_script = page_init_script("");
    opts.on_close_requested = [this] {
      ++close_asked;
      return true;  // the window stays, as it does while the recorder records
    };
    // The page's events and fetches as start-up wires them.
    connect_page_events(ctx, opts);
    connect_page_fetches(ctx, opts);
    auto w = host::WebKitWindow::create(loop, std::move(opts));
    ASSERT_TRUE(w.ok()) << w.error();
    window = *w;
    *window_ref = window;
    app.add_window(window);
    ASSERT_TRUE(loop->run_until([&] { return window->pages_loaded() > 0; }, 20000));
  }

  void TearDown() override {
    facilities->resources.close_all();
    dismiss_popup(facilities->menus);
    if (window) {
      gtk_widget_destroy(static_cast<GtkWidget*>(window->native_window()));
      loop->run_until([&] { return window->destroyed(); }, 2000);
    }
    if (auto tray = app.state<Tray>()) {
      std::lock_guard lock(tray->handles_mu);
      tray->handles.reset();
    }
  }

  Result<Json> page(const std::string& body, const Json& args = Json::object(), int timeout_ms = 60000) {
    std::optional<Result<std::string>> out;
    window->call_page_function(body, args, [&](Result<std::string> r) { out = std::move(r); });
    if (!loop->run_until([&] { return out.has_value(); }, timeout_ms)) return error("timeout");
    if (!*out) return error(out->error());
    return Json::parse(out->value());
  }
};

std::shared_ptr<host::GtkMainLoop> PlatformWindow::loop;

// Every granted key, in an order where each call has what it needs.
constexpr const char* kWalk = R"JS(
const I = window.__ZENTROVA__.invoke;
const results = {};
async function run(key, a) {
  try {
    const v = await I(key, a || {});
    results[key] = { ok: true, value: v instanceof ArrayBuffer ? { bytes: v.byteLength } : v };
    return v;
  } catch (e) {
    results[key] = { ok: false, error: e };
    return undefined;
  }
}
// app
for (const k of ['bundle_type', 'identifier', 'name', 'version', 'shell_version', 'supports_multiple_windows'])
  await run('plugin:app|' + k);
const appId = await run('plugin:app|register_listener', { event: 'app://resumed' });
await run('plugin:app|remove_listener', { event: 'app://resumed', id: appId });
// event
const eventId = await run('plugin:event|listen', { event: 'walk://ping' });
await run('plugin:event|emit', { event: 'walk://ping', payload: { n: 1 } });
await run('plugin:event|emit_to', { target: 'main', event: 'walk://ping', payload: { n: 2 } });
await run('plugin:event|unlisten', { event: 'walk://ping', eventId });
// http
const req = await run('plugin:http|fetch', { url: args.fetchUrl, headers: [['Accept', '*/*']] });
await run('plugin:http|fetch_send', { rid: req });
await run('plugin:http|fetch_read_body', { rid: req });
await run('plugin:http|fetch_cancel_body', { rid: req });
const req2 = await run('plugin:http|fetch', { url: args.fetchUrl });
await run('plugin:http|fetch_cancel', { rid: req2 });
// image
const img = await run('plugin:image|new', { rgba: Array(16).fill(200), width: 2, height: 2 });
const png = await run('plugin:image|from_bytes', { bytes: args.png });
await run('plugin:image|from_path', { path: args.pngPath });
await run('plugin:image|rgba', { rid: img });
await run('plugin:image|size', { rid: png });
// menu
const m = await run('plugin:menu|new', { kind: 'menu', options: { id: 'walk', items: [{ id: 'a', text: 'A' }] } });
const c = await run('plugin:menu|new', { kind: 'check', options: { id: 'c', text: 'C', checked: true } });
const ic = await run('plugin:menu|new', { kind: 'icon', options: { id: 'i', text: 'I', icon: img } });
const sub = await run('plugin:menu|new', { kind: 'submenu', options: { id: 's', text: 'S', items: [{ id: 's1', text: 'S1' }] } });
await run('plugin:menu|append', { rid: m.rid, items: [c.rid] });
await run('plugin:menu|prepend', { rid: m.rid, items: [ic.rid] });
await run('plugin:menu|insert', { rid: m.rid, items: [sub.rid], position: 1 });
await run('plugin:menu|items', { rid: m.rid });
await run('plugin:menu|get', { rid: m.rid, id: 's1' });
await run('plugin:menu|is_checked', { rid: c.rid });
await run('plugin:menu|set_checked', { rid: c.rid, checked: false });
await run('plugin:menu|is_enabled', { rid: c.rid });
await run('plugin:menu|set_enabled', { rid: c.rid, enabled: true });
await run('plugin:menu|text', { rid: c.rid });
await run('plugin:menu|set_text', { rid: c.rid, text: 'C2' });
await run('plugin:menu|set_accelerator', { rid: c.rid, accelerator: 'CmdOrCtrl+K' });
await run('plugin:menu|set_icon', { rid: ic.rid, icon: png });
await run('plugin:menu|remove', { rid: m.rid, item: ic.rid });
await run('plugin:menu|remove_at', { rid: m.rid, position: 0 });
const d = await run('plugin:menu|create_default');
await run('plugin:menu|set_as_app_menu', { rid: d.rid });
await run('plugin:menu|set_as_window_menu', { rid: m.rid, window: 'main' });
await run('plugin:menu|set_as_help_menu_for_nsapp', { rid: sub.rid });
await run('plugin:menu|set_as_windows_menu_for_nsapp', { rid: sub.rid });
await run('plugin:menu|popup', { rid: m.rid });
// opener
await run('plugin:opener|open_url', { url: 'mailto:someone@example.com' });
await run('plugin:opener|reveal_item_in_dir', { path: args.pngPath });
// path
await run('plugin:path|basename', { path: '/a/b.txt' });
await run('plugin:path|dirname', { path: '/a/b.txt' });
await run('plugin:path|extname', { path: '/a/b.txt' });
await run('plugin:path|is_absolute', { path: '/a' });
await run('plugin:path|join', { paths: ['a', 'b'] });
await run('plugin:path|normalize', { path: 'a/../b' });
await run('plugin:path|resolve', { paths: ['/a', 'b'] });
await run('plugin:path|resolve_directory', { directory: 'appData', path: 'x' });
// resources
const spare = await run('plugin:image|new', { rgba: [1, 2, 3, 4], width: 1, height: 1 });
await run('plugin:resources|close', { rid: spare });
// tray
const tr = await run('plugin:tray|new', { id: 'walk', icon: img, menu: m.rid, tooltip: 'Walk', title: 'Walk' });
await run('plugin:tray|get_by_id', { id: 'walk' });
await run('plugin:tray|set_icon', { rid: tr.rid, icon: png });
await run('plugin:tray|set_icon_as_template', { rid: tr.rid, asTemplate: true });
await run('plugin:tray|set_icon_with_as_template', { rid: tr.rid, icon: img, asTemplate: false });
await run('plugin:tray|set_menu', { rid: tr.rid, menu: d.rid });
await run('plugin:tray|set_show_menu_on_left_click', { rid: tr.rid, onLeft: true });
await run('plugin:tray|set_temp_dir_path', { rid: tr.rid, path: '/tmp' });
await run('plugin:tray|set_title', { rid: tr.rid, title: 'Walked' });
await run('plugin:tray|set_tooltip', { rid: tr.rid, tooltip: 'Walked' });
await run('plugin:tray|set_visible', { rid: tr.rid, visible: false });
await run('plugin:tray|remove_by_id', { id: 'walk' });
// updater
const u = await run('plugin:updater|check');
await run('plugin:updater|download', { rid: u && u.rid });
await run('plugin:updater|install', { rid: u && u.rid });
const u2 = await I('plugin:updater|check', {});
await run('plugin:updater|download_and_install', { rid: u2 && u2.rid });
// webview
for (const k of ['get_all_webviews', 'internal_toggle_devtools', 'webview_position', 'webview_size'])
  await run('plugin:webview|' + k, { label: 'main' });
// window: the queries, then the changes
for (const k of ['activity_name', 'available_monitors', 'current_monitor', 'cursor_position', 'get_all_windows',
                 'inner_position', 'inner_size', 'is_always_on_top', 'is_closable', 'is_decorated', 'is_enabled',
                 'is_focused', 'is_fullscreen', 'is_maximizable', 'is_maximized', 'is_minimizable', 'is_minimized',
                 'is_resizable', 'is_visible', 'outer_position', 'outer_size', 'primary_monitor', 'scale_factor',
                 'scene_identifier', 'theme', 'title'])
  await run('plugin:window|' + k, { label: 'main' });
await run('plugin:window|monitor_from_point', { label: 'main', x: 1, y: 1 });
for (const k of ['start_dragging', 'toggle_maximize', 'internal_toggle_maximize', 'minimize', 'close'])
  await run('plugin:window|' + k, { label: 'main' });
await run('plugin:process|restart');
await run('plugin:window|destroy', { label: 'main' });
return results;
)JS";

TEST_F(PlatformWindow, ThePageWalksEveryGrantedKey) {
  std::ofstream(dir.path() / "w.png", std::ios::binary) << watermark_png_bytes();
  // The file revealed lies in the asset scope, as a clip does.
  app.asset_scope().allow_file(dir.path() / "w.png");
  Json png = Json::array();
  for (unsigned char b : watermark_png_bytes()) png.push_back(b);
  auto got = page(kWalk, Json{{"fetchUrl", server->url("/body")},
                              {"png", png},
                              {"pngPath", (dir.path() / "w.png").string()}});
  ASSERT_TRUE(got.ok()) << got.error();
  const Json& results = *got;
  std::vector<std::string> walked;
  for (const auto& [k, v] : results.items()) walked.push_back(k);
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, granted_command_keys());
  for (const auto& key : granted_command_keys()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(results.contains(key));
    const Json& r = results[key];
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r.dump().find("not found"), std::string::npos) << r.dump();
  }

  // What the walk did, seen from outside the page.
  EXPECT_EQ(results["plugin:app|name"]["value"], "Zentrova");
  EXPECT_EQ(results["plugin:app|bundle_type"]["value"], "tar.gz");
  EXPECT_EQ(results["plugin:http|fetch_send"]["value"]["status"], 200);
  EXPECT_GT(results["plugin:http|fetch_read_body"]["value"]["bytes"].get<int>(), 0);
  EXPECT_EQ(results["plugin:image|size"]["value"], (Json{{"width", 420}, {"height", 124}}));
  EXPECT_EQ(results["plugin:image|rgba"]["value"]["bytes"], 16);
  EXPECT_EQ(results["plugin:window|title"]["value"], "Zentrova");
  EXPECT_EQ(results["plugin:window|is_decorated"]["value"], true);
  EXPECT_EQ(results["plugin:window|get_all_windows"]["value"], Json::array({"main"}));
  EXPECT_GE(results["plugin:window|available_monitors"]["value"].size(), 1u);
  EXPECT_GT(results["plugin:window|inner_size"]["value"]["width"].get<int>(), 0);
  EXPECT_GT(results["plugin:webview|webview_size"]["value"]["height"].get<int>(), 0);
  EXPECT_EQ(results["plugin:menu|items"]["value"].size(), 4u);
  EXPECT_EQ(results["plugin:menu|get"]["value"]["id"], "s1");
  EXPECT_EQ(results["plugin:updater|check"]["value"]["version"], "0.9.0");
  std::ifstream program(install / "zentrova");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(program)), {}), "new program");
  EXPECT_TRUE(restart_asked);
  EXPECT_TRUE(exit_asked);
  // The close request goes through the close decision (which keeps the window here).
  EXPECT_TRUE(loop->run_until([&] { return close_asked == 1; }, 5000));
  EXPECT_FALSE(window->destroyed());
  loop->run_until([&] { return fs::exists(dir.path() / "opened.txt"); }, 5000);
  std::ifstream opened(dir.path() / "opened.txt");
  std::string opened_text((std::istreambuf_iterator<char>(opened)), {});
  EXPECT_NE(opened_text.find("mailto:someone@example.com"), std::string::npos) << opened_text;
}

TEST_F(PlatformWindow, KeysOutsideTheGrantAreRefusedByTheAccessCheck) {
  auto got = page(R"JS(
    const out = {};
    for (const k of args.keys) {
      try { await window.__ZENTROVA__.invoke(k, { label: 'main', title: 'x' }); out[k] = 'resolved'; }
      catch (e) { out[k] = e; }
    }
    return out;
  )JS",
                  Json{{"keys", {"plugin:window|set_title", "plugin:window|maximize", "plugin:window|show",
                                 "plugin:window|hide", "plugin:process|exit", "plugin:dialog|open",
                                 "plugin:webview|create_webview_window", "plugin:app|exit"}}});
  ASSERT_TRUE(got.ok()) << got.error();
  for (const auto& [k, v] : got->items()) {
    SCOPED_TRACE(k);
    EXPECT_EQ(v, "Command " + k + " not allowed by ACL");
  }
  const char* title = gtk_window_get_title(GTK_WINDOW(window->native_window()));
  EXPECT_STREQ(title, "Zentrova");
}

TEST_F(PlatformWindow, ListenersGetTheBackEndsEventsAndThePagesOwn) {
  auto setup = page(R"JS(
    window.__got = [];
    window.__unlisten = await window.__ZENTROVA__.listen('walk://ping', (e) => window.__got.push(e.payload));
    await window.__ZENTROVA__.invoke('plugin:event|emit', { event: 'walk://ping', payload: { from: 'page' } });
    return true;
  )JS");
  ASSERT_TRUE(setup.ok()) << setup.error();
  EXPECT_TRUE(facilities->listeners.wants("walk://ping"));
  app.emit("walk://ping", Json{{"from", "back end"}});
  auto got = page(R"JS(
    for (let i = 0; i < 200 && window.__got.length < 2; i++) await new Promise(r => setTimeout(r, 10));
    window.__unlisten();
    return window.__got;
  )JS");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Json::array({Json{{"from", "page"}}, Json{{"from", "back end"}}})));
  // Once the page stops listening, the back end stops sending.
  EXPECT_TRUE(loop->run_until([&] { return !facilities->listeners.wants("walk://ping"); }, 5000));
}

// A reload starts the page afresh: the listeners the old page registered are dropped (the back
// end no longer serves them), and the new page's own are served.
TEST_F(PlatformWindow, AReloadDropsTheOldPagesListeners) {
  auto setup = page(R"JS(
    await window.__ZENTROVA__.listen('walk://old', () => {});
    await window.__ZENTROVA__.invoke('plugin:app|register_listener', { event: 'walk://resumed' });
    await window.__ZENTROVA__.listen('walk://ping', () => {});
    return true;
  )JS");
  ASSERT_TRUE(setup.ok()) << setup.error();
  EXPECT_EQ(facilities->listeners.size(), 3u);
  EXPECT_TRUE(facilities->listeners.wants("walk://old"));
  const int loads = window->pages_loaded();
  webkit_web_view_reload(WEBKIT_WEB_VIEW(window->native_web_view()));
  ASSERT_TRUE(loop->run_until([&] { return window->pages_loaded() > loads; }, 20000));
  EXPECT_EQ(facilities->listeners.size(), 0u);
  EXPECT_FALSE(facilities->listeners.wants("walk://old"));
  EXPECT_FALSE(facilities->listeners.wants("walk://resumed"));

  auto again = page(R"JS(
    window.__got = [];
    await window.__ZENTROVA__.listen('walk://ping', (e) => window.__got.push(e.payload));
    return true;
  )JS");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(facilities->listeners.size(), 1u);
  app.emit("walk://ping", Json{{"n", 1}});
  auto got = page(R"JS(
    for (let i = 0; i < 200 && window.__got.length < 1; i++) await new Promise(r => setTimeout(r, 10));
    return window.__got;
  )JS");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, Json::array({Json{{"n", 1}}}));
}

// A reload ends the old page's fetches: one waiting for a head that never comes is cancelled and
// gives back its slot.
TEST_F(PlatformWindow, AReloadEndsTheOldPagesFetches) {
  auto started = page(R"JS(
    const rid = await window.__ZENTROVA__.invoke('plugin:http|fetch', { url: args.url });
    window.__ZENTROVA__.invoke('plugin:http|fetch_send', { rid }).catch(() => {});
    return rid;
  )JS", Json{{"url", server->url("/silent")}});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(server->wait_for_requests(1, std::chrono::seconds(20)));
  EXPECT_EQ(facilities->fetches.running(), 1u);
  const int loads = window->pages_loaded();
  webkit_web_view_reload(WEBKIT_WEB_VIEW(window->native_web_view()));
  ASSERT_TRUE(loop->run_until([&] { return window->pages_loaded() > loads; }, 20000));
  EXPECT_TRUE(facilities->resources.all<FetchRequest>().empty());
  EXPECT_TRUE(loop->run_until([&] { return facilities->fetches.running() == 0; }, 20000));
}

GtkWidget* find_item(GtkWidget* shell, const std::string& label) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    auto* item = GTK_WIDGET(l->data);
    if (!GTK_IS_MENU_ITEM(item)) continue;
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    if (text && label == text) found = item;
    if (!found) {
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) found = find_item(sub, label);
    }
  }
  g_list_free(children);
  return found;
}

TEST_F(PlatformWindow, MenusShowInTheWindowAndAsAPopupAndReachThePageWhenPicked) {
  auto got = page(R"JS(
    const I = window.__ZENTROVA__.invoke;
    window.__clicks = [];
    await window.__ZENTROVA__.listen('menu://item-click', (e) => window.__clicks.push(e.payload));
    const m = await I('plugin:menu|new', { kind: 'menu', options: { items: [
      { id: 'file', text: 'File', items: [{ id: 'save', text: 'Save', accelerator: 'CmdOrCtrl+S' },
                                          { id: 'auto', text: 'Auto', checked: false }] }] } });
    await I('plugin:menu|set_as_window_menu', { rid: m.rid });
    await I('plugin:menu|popup', { rid: m.rid });
    return m;
  )JS");
  ASSERT_TRUE(got.ok()) << got.error();
  auto* bar = static_cast<GtkWidget*>(facilities->menus.bar);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(gtk_widget_get_parent(bar), static_cast<GtkWidget*>(window->native_content_box()));
  EXPECT_TRUE(gtk_widget_get_visible(bar));
  ASSERT_NE(facilities->menus.popup, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(static_cast<GtkWidget*>(facilities->menus.popup)));

  GtkWidget* save = find_item(bar, "Save");
  GtkWidget* automatic = find_item(bar, "Auto");
  ASSERT_TRUE(save && automatic);
  gtk_menu_item_activate(GTK_MENU_ITEM(save));
  gtk_menu_item_activate(GTK_MENU_ITEM(automatic));
  auto clicks = page(R"JS(
    for (let i = 0; i < 200 && window.__clicks.length < 2; i++) await new Promise(r => setTimeout(r, 10));
    return window.__clicks;
  )JS");
  ASSERT_TRUE(clicks.ok()) << clicks.error();
  // Key order is not part of an object's value.
  EXPECT_EQ(nlohmann::json::parse(clicks->dump()),
            nlohmann::json::parse(R"([{"id":"save"},{"id":"auto","checked":true}])"));
}

// The page's tray icon on the bus: its menu is the page's, and a click on an item reaches the page.
TEST_F(PlatformWindow, ATrayMenuItemClickedOnTheBusReachesThePage) {
  auto made = page(R"JS(
    const I = window.__ZENTROVA__.invoke;
    window.__clicks = [];
    await window.__ZENTROVA__.listen('menu://item-click', (e) => window.__clicks.push(e.payload));
    const m = await I('plugin:menu|new', { kind: 'menu', options: { items: [{ id: 'hello', text: 'Hello' }] } });
    return await I('plugin:tray|new', { id: 'page-tray', menu: m.rid, tooltip: 'Page tray' });
  )JS");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ((*made)["id"], "page-tray");

  // The bus names of this process's items; the page's is the one whose Id is "page-tray".
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  auto call = [&](const std::string& name, const char* path, const char* iface, const char* method, GVariant* args,
                  const char* type) -> GVariant* {
    GVariant* out = nullptr;
    bool done = false;
    struct Ctx {
      GVariant** out;
      bool* done;
    };
    g_dbus_connection_call(
        bus, name.c_str(), path, iface, method, args, type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          *c->out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          *c->done = true;
          delete c;
        },
        new Ctx{&out, &done});
    loop->run_until([&] { return done; }, 6000);
    return out;
  };
  std::string item;
  for (int attempt = 0; attempt < 50 && item.empty(); ++attempt) {
    GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, "(as)");
    ASSERT_NE(names, nullptr);
    GVariantIter* it = nullptr;
    const gchar* n = nullptr;
    g_variant_get(names, "(as)", &it);
    std::vector<std::string> ours;
    while (g_variant_iter_next(it, "&s", &n)) {
      if (std::string(n).rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0) == 0) {
        ours.emplace_back(n);
      }
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    for (const auto& name : ours) {
      GVariant* v = call(name, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, "Id"), "(v)");
      if (!v) continue;
      GVariant* inner = nullptr;
      g_variant_get(v, "(v)", &inner);
      if (std::string(g_variant_get_string(inner, nullptr)) == "page-tray") item = name;
      g_variant_unref(inner);
      g_variant_unref(v);
    }
    if (item.empty()) loop->run_until([] { return false; }, 50);
  }
  ASSERT_FALSE(item.empty());
  const gchar* all_properties[] = {nullptr};
  GVariant* layout = call(item, kMenuPath, kMenuInterface, "GetLayout",
                          g_variant_new("(ii^as)", 0, -1, all_properties), "(u(ia{sv}av))");
  ASSERT_NE(layout, nullptr);
  gchar* text = g_variant_print(layout, FALSE);
  EXPECT_NE(std::string(text).find("'Hello'"), std::string::npos) << text;
  g_free(text);
  g_variant_unref(layout);
  GVariant* r = call(item, kMenuPath, kMenuInterface, "Event",
                     g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u), nullptr);
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  g_object_unref(bus);
  auto clicks = page(R"JS(
    for (let i = 0; i < 200 && window.__clicks.length < 1; i++) await new Promise(r => setTimeout(r, 10));
    return window.__clicks;
  )JS");
  ASSERT_TRUE(clicks.ok()) << clicks.error();
  EXPECT_EQ(*clicks, Json::array({Json{{"id", "hello"}}}));
}

}  // namespace
}  // namespace zentrova::shell
