// The platform command table against the grant, and the commands that need no window: paths,
// images, the menu model, page listeners and events, resources; refusals of the others without
// their facility.
#include "shell/platform_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/folders.h"
#include "shell/facilities/facilities.h"
#include "shell/facilities/paths.h"
#include "shell/permissions.h"
#include "shell/platform_call.h"
#include "support/temp_home.h"

namespace zentrova::shell {
namespace {

using testing::call_platform;
namespace fs = std::filesystem;

// Each entry has a body, and lookup returns the table's own entry. std::is_sorted on std::string
// means byte order. The count and the whole key list must match the grant exactly.
TEST(PlatformTable, HoldsExactlyTheGrantedKeysInByteOrder) {
  std::vector<std::string> keys;
  for (const auto& c : platform_command_table()) {
    keys.emplace_back(c.key);
    EXPECT_NE(c.body, nullptr) << c.key;
    EXPECT_EQ(find_platform_command(c.key), &c);
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 109u);
  EXPECT_EQ(keys, granted_command_keys());
  for (const char* refused : {"plugin:window|set_title", "plugin:window|maximize", "plugin:process|exit",
                              "plugin:dialog|open", "plugin:window", "recorder_status", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(find_platform_command(refused), nullptr);
    // For keys with the plugin: prefix, the access check must refuse. The other keys only need to
    // be absent from the table.
    EXPECT_FALSE(check_command_access(refused, CallSite{"main", PageOrigin::local}).ok() &&
                 std::string_view(refused).substr(0, 7) == "plugin:");
  }
}

// In the cases, normalize turns "" into ".", keeps a trailing slash and keeps leading ".." only
// for relative paths, while "/.." collapses at the root. dirname does not normalize. basename
// ignores a trailing slash. extname starts at the last dot, giving "." for "name." and nothing for
// a dot file like ".profile".
TEST(Paths, PosixRulesOnText) {
  struct Case {
    std::string in;
    std::string normalized;
    std::string dirname;
    std::string basename;
    std::string extname;
  } cases[] = {
      {"", ".", ".", "", ""},
      {"/", "/", "/", "", ""},
      {"/a//b/./c/..", "/a/b", "/a//b/./c", "..", ""},
      {"a/../../b", "../b", "a/../..", "b", ""},
      {"/../a", "/a", "/..", "a", ""},
      {"dir/file.tar.gz", "dir/file.tar.gz", "dir", "file.tar.gz", ".gz"},
      {"dir/", "dir/", ".", "dir", ""},
      {"/home/u/.profile", "/home/u/.profile", "/home/u", ".profile", ""},
      {"name.", "name.", ".", "name.", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(path_normalize(c.in), c.normalized);
    EXPECT_EQ(path_dirname(c.in), c.dirname);
    EXPECT_EQ(path_basename(c.in), c.basename);
    EXPECT_EQ(path_extname(c.in), c.extname);
  }
  // Empty parts are skipped, the result is normalized, and the last part's trailing slash
  // survives; no parts at all gives ".".
  EXPECT_EQ(path_join({"a", "", "b/../c", "d/"}), "a/c/d/");
  EXPECT_EQ(path_join({}), ".");
  // Parts are taken right to left until an absolute one is found: "/b" wins over "a" and "/cwd",
  // and "c/" loses its slash. The cwd is used only when no part is absolute.
  EXPECT_EQ(path_resolve({"a", "/b", "c/"}, "/cwd"), "/b/c");
  EXPECT_EQ(path_resolve({"x", "../y"}, "/cwd/sub"), "/cwd/sub/y");
  EXPECT_EQ(path_resolve({}, "/cwd"), "/cwd");
  EXPECT_EQ(path_basename("/a/clip.mp4", ".mp4"), "clip");
  // The suffix is not stripped when it is the whole name.
  EXPECT_EQ(path_basename("/a/.mp4", ".mp4"), ".mp4");
  EXPECT_TRUE(path_is_absolute("/x"));
  EXPECT_FALSE(path_is_absolute("x/y"));
  EXPECT_FALSE(path_is_absolute(""));
}

// The Filme entry expands $HOME, and the absolute music entry is used as written. With no download
// entry, the result falls back to Downloads under home. App folders join the identifier to the
// data, config or cache base, and logs go under the app's data folder.
TEST(Paths, NamedFoldersFollowTheUsersFolders) {
  zentrova::testing::TempHome home;
  std::ofstream(home.config() / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\nXDG_MUSIC_DIR=\"/srv/music\"\n";
  home.set_env("XDG_CACHE_HOME", (home.root() / "cache").string());
  const std::string id = "com.quillbrook.zentrova";
  struct Case {
    const char* name;
    std::string expected;
  } cases[] = {
      {"video", (home.home() / "Filme").string()},
      {"audio", "/srv/music"},
      {"download", (home.home() / "Downloads").string()},
      {"home", home.home().string()},
      {"appData", (home.data() / id).string()},
      {"appConfig", (home.config() / id).string()},
      {"appCache", (home.root() / "cache" / id).string()},
      {"appLog", (home.data() / id / "logs").string()},
      {"resource", "/opt/zentrova"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = base_directory(c.name, id, "/opt/zentrova");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->string(), c.expected);
  }
  // An unknown folder name fails, and so does resource when no resource directory is given.
  EXPECT_FALSE(base_directory("nowhere", id, "/opt/zentrova"));
  EXPECT_FALSE(base_directory("resource", id, ""));
}

class PlatformCommands : public ::testing::Test {
 protected:
  host::App app = host::App::create(host::App::Options{1, 4});
  // The two null members and the empty Facilities leave commands that need a window, tray or
  // updater with nothing to act on. The name, version and identifier are what app and path
  // commands answer with.
  PlatformContext ctx{app, nullptr, nullptr, "Zentrova", "0.8.0", "com.quillbrook.zentrova",
                      std::make_shared<Facilities>(), {}};

  // Each call waits up to call_platform's default of 20 s for the answer, which may come from
  // another thread.
  testing::Answered call(const std::string& key, host::Body body = Json::object()) {
    return call_platform(ctx, key, std::move(body));
  }
};

TEST_F(PlatformCommands, PathCommandsTakeTheirArgumentsByKey) {
  EXPECT_EQ(call("plugin:path|join", Json{{"paths", {"a", "b"}}}).json(), "a/b");
  EXPECT_EQ(call("plugin:path|normalize", Json{{"path", "/a/./b/"}}).json(), "/a/b/");
  // ext strips the given suffix, giving "b" from "b.txt".
  EXPECT_EQ(call("plugin:path|basename", Json{{"path", "/a/b.txt"}, {"ext", ".txt"}}).json(), "b");
  EXPECT_EQ(call("plugin:path|dirname", Json{{"path", "/a/b.txt"}}).json(), "/a");
  EXPECT_EQ(call("plugin:path|extname", Json{{"path", "/a/b.txt"}}).json(), ".txt");
  EXPECT_EQ(call("plugin:path|is_absolute", Json{{"path", "a"}}).json(), false);
  zentrova::testing::TempHome home;
  // resolve_directory joins the path to the named folder and normalizes it, so logs/.. drops out.
  EXPECT_EQ(call("plugin:path|resolve_directory", Json{{"directory", "appData"}, {"path", "logs/../x.json"}}).json(),
            (home.data() / "com.quillbrook.zentrova/x.json").string());
  auto bad = call("plugin:path|join", Json{{"paths", "a"}});
  // The error names the argument and the part of the key after the bar.
  EXPECT_EQ(bad.error(), "invalid args `paths` for command `join`: invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(call("plugin:path|resolve_directory", Json{{"directory", "moon"}}).error(), "unknown folder: moon");
}

TEST_F(PlatformCommands, ImagesFromPixelsBytesAndFiles) {
  // The pixels are a 2 x 1 image at four RGBA bytes per pixel, which needs exactly 8 bytes.
  auto made = call("plugin:image|new", Json{{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
  ASSERT_TRUE(made.ok()) << made.error();
  const auto rid = made.json().get<std::uint32_t>();
  EXPECT_EQ(call("plugin:image|size", Json{{"rid", rid}}).json(), (Json{{"width", 2}, {"height", 1}}));
  // rgba answers raw bytes rather than JSON; "\10" is octal for the byte 8.
  EXPECT_EQ(call("plugin:image|rgba", Json{{"rid", rid}}).bytes(), std::string("\1\2\3\4\5\6\7\10", 8));
  // Three bytes cannot fill 2 x 1 x 4.
  EXPECT_NE(call("plugin:image|new", Json{{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}}).error().find("do not fill"),
            std::string::npos);

  // The carried watermark is a 420 x 124 PNG; as a raw body and as a file.
  const std::string png(watermark_png_bytes());
  // The PNG goes in as a raw byte body. A JSON object with a byte array, as sent further down, is
  // refused.
  auto decoded = call("plugin:image|from_bytes", host::Bytes(png.begin(), png.end()));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(call("plugin:image|size", Json{{"rid", decoded.json()}}).json(), (Json{{"width", 420}, {"height", 124}}));
  zentrova::testing::TempDir dir;
  std::ofstream(dir.path() / "w.png", std::ios::binary) << png;
  std::ofstream(dir.path() / "not.png") << "text";
  auto from_file = call("plugin:image|from_path", Json{{"path", (dir.path() / "w.png").string()}});
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  // The decoded pixels take 420 x 124 x 4 = 208320 bytes.
  EXPECT_EQ(call("plugin:image|rgba", Json{{"rid", from_file.json()}}).bytes().size(), 420u * 124u * 4u);
  EXPECT_FALSE(call("plugin:image|from_path", Json{{"path", (dir.path() / "not.png").string()}}).ok());
  EXPECT_FALSE(call("plugin:image|from_bytes", Json{{"bytes", {1, 2, 3}}}).ok());

  // A closed resource is gone; closing it again fails.
  EXPECT_TRUE(call("plugin:resources|close", Json{{"rid", rid}}).ok());
  EXPECT_EQ(call("plugin:image|size", Json{{"rid", rid}}).error(), "resource id " + std::to_string(rid) + " is invalid");
  EXPECT_FALSE(call("plugin:resources|close", Json{{"rid", rid}}).ok());
}

TEST_F(PlatformCommands, TheMenuModel) {
  // The options nest a submenu under "more" whose only item has "checked" and so becomes a check
  // item. The separator is a predefined item.
  auto menu = call("plugin:menu|new", Json{{"kind", "menu"},
                                           {"options",
                                            {{"id", "ctx"},
                                             {"items",
                                              {{{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}},
                                               {{"kind", "predefined"}, {"predefined", "separator"}},
                                               {{"id", "more"}, {"text", "More"}, {"items", {{{"id", "deep"}, {"checked", true}}}}}}}}}});
  ASSERT_TRUE(menu.ok()) << menu.error();
  EXPECT_EQ(menu.json()["id"], "ctx");
  const auto rid = menu.json()["rid"].get<std::uint32_t>();
  auto items = call("plugin:menu|items", Json{{"rid", rid}});
  ASSERT_EQ(items.json().size(), 3u);
  EXPECT_EQ(items.json()[0]["id"], "open");
  EXPECT_EQ(items.json()[1]["kind"], "predefined");
  EXPECT_EQ(items.json()[2]["kind"], "submenu");

  // Nested items are found by id; a check item flips; the kinds are kept apart.
  auto deep = call("plugin:menu|get", Json{{"rid", rid}, {"id", "deep"}});
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep.json()["kind"], "check");
  const auto deep_rid = deep.json()["rid"];
  EXPECT_EQ(call("plugin:menu|is_checked", Json{{"rid", deep_rid}}).json(), true);
  EXPECT_TRUE(call("plugin:menu|set_checked", Json{{"rid", deep_rid}, {"checked", false}}).ok());
  EXPECT_EQ(call("plugin:menu|is_checked", Json{{"rid", deep_rid}}).json(), false);
  // is_checked works only on check items; "open" is a plain item.
  EXPECT_FALSE(call("plugin:menu|is_checked", Json{{"rid", items.json()[0]["rid"]}}).ok());
  // The separator has empty text, while the predefined quit item gets "Quit".
  EXPECT_EQ(call("plugin:menu|text", Json{{"rid", items.json()[1]["rid"]}}).json(), "");
  // A missing id answers null rather than failing.
  EXPECT_EQ(call("plugin:menu|get", Json{{"rid", rid}, {"id", "none"}}).json(), nullptr);

  // Insert, prepend, remove, remove_at keep the order.
  auto quit = call("plugin:menu|new", Json{{"kind", "predefined"}, {"options", {{"predefined", "quit"}}}});
  auto first = call("plugin:menu|new", Json{{"kind", "item"}, {"options", {{"id", "first"}, {"text", "First"}}}});
  // append takes a single rid, prepend an array of rids, and insert an inline item description
  // placed at position 1.
  EXPECT_TRUE(call("plugin:menu|append", Json{{"rid", rid}, {"items", quit.json()["rid"]}}).ok());
  EXPECT_TRUE(call("plugin:menu|prepend", Json{{"rid", rid}, {"items", {first.json()["rid"]}}}).ok());
  EXPECT_TRUE(call("plugin:menu|insert",
                   Json{{"rid", rid}, {"items", {{{"id", "second"}, {"text", "Second"}}}}, {"position", 1}})
                  .ok());
  EXPECT_EQ(call("plugin:menu|text", Json{{"rid", quit.json()["rid"]}}).json(), "Quit");
  auto ids = [&] {
    std::vector<std::string> out;
    const auto listed = call("plugin:menu|items", Json{{"rid", rid}});
    for (const auto& i : listed.json()) out.push_back(i["id"]);
    return out;
  };
  // Predefined items are listed with their predefined name as the id.
  EXPECT_EQ(ids(), (std::vector<std::string>{"first", "second", "open", "separator", "more", "quit"}));
  EXPECT_TRUE(call("plugin:menu|remove", Json{{"rid", rid}, {"item", first.json()["rid"]}}).ok());
  // remove_at returns the removed item; a position past the end answers null instead of an error.
  EXPECT_EQ(call("plugin:menu|remove_at", Json{{"rid", rid}, {"position", 0}}).json()["id"], "second");
  EXPECT_EQ(call("plugin:menu|remove_at", Json{{"rid", rid}, {"position", 99}}).json(), nullptr);
  EXPECT_EQ(ids(), (std::vector<std::string>{"open", "separator", "more", "quit"}));

  // Refusals: a menu inside itself, a top-level menu as an item, a bad accelerator or kind.
  auto more_rid = items.json()[2]["rid"];
  // A submenu cannot take itself, and a menu made with kind menu cannot be added as an item.
  EXPECT_EQ(call("plugin:menu|append", Json{{"rid", more_rid}, {"items", more_rid}}).error(),
            "a menu cannot contain itself");
  EXPECT_EQ(call("plugin:menu|append", Json{{"rid", more_rid}, {"items", rid}}).error(),
            "a menu cannot be an item; make it a submenu");
  EXPECT_FALSE(call("plugin:menu|set_accelerator", Json{{"rid", items.json()[0]["rid"]}, {"accelerator", "Ctrl+"}}).ok());
  EXPECT_FALSE(call("plugin:menu|new", Json{{"kind", "wheel"}}).ok());
  EXPECT_FALSE(call("plugin:menu|new", Json{{"kind", "predefined"}, {"options", {{"predefined", "explode"}}}}).ok());

  // The default menu has three top-level entries. The second is named Edit, and only the third, a
  // submenu, can be set as the help menu.
  auto def = call("plugin:menu|create_default");
  ASSERT_TRUE(def.ok());
  auto top = call("plugin:menu|items", Json{{"rid", def.json()["rid"]}}).json();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(call("plugin:menu|text", Json{{"rid", top[1]["rid"]}}).json(), "Edit");
  EXPECT_TRUE(call("plugin:menu|set_as_help_menu_for_nsapp", Json{{"rid", top[2]["rid"]}}).ok());
  EXPECT_FALSE(call("plugin:menu|set_as_help_menu_for_nsapp", Json{{"rid", def.json()["rid"]}}).ok());
}

TEST(Accelerators, Parse) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"CmdOrCtrl+S", true}, {"Ctrl+Shift+Plus", true}, {"Alt+F4", true}, {"Super+Space", true},
               {"Ctrl++", true},      {"F24", true},              {"Ctrl+", false}, {"Hyper+A", false},
               {"", false},           {"F25", false},             {"Ctrl+Shift", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_accelerator(c.text).ok(), c.ok);
  }
  // Key case is ignored, and CmdOrCtrl gives the same modifiers as ctrl here.
  auto a = parse_accelerator("CmdOrCtrl+Shift+s");
  ASSERT_TRUE(a);
  auto b = parse_accelerator("ctrl+shift+S");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->modifiers, b->modifiers);
}

TEST_F(PlatformCommands, PageListenersAndEvents) {
  std::vector<Json> native;
  auto sub = app.events().listen("page://hello", [&](const Json& p) { native.push_back(p); });
  ASSERT_TRUE(sub.ok());
  // The registry starts empty and wants an event only while a page or app listener is registered
  // for it.
  auto& listeners = ctx.facilities->listeners;
  EXPECT_FALSE(listeners.wants("page://hello"));
  auto id = call("plugin:event|listen", Json{{"event", "page://hello"}, {"target", {{"kind", "Any"}}}});
  ASSERT_TRUE(id.ok()) << id.error();
  auto app_id = call("plugin:app|register_listener", Json{{"event", "app://resumed"}});
  ASSERT_TRUE(app_id.ok());
  EXPECT_TRUE(listeners.wants("page://hello"));
  EXPECT_TRUE(listeners.wants("app://resumed"));
  // An event the page emits reaches the back end's listeners too.
  EXPECT_TRUE(call("plugin:event|emit", Json{{"event", "page://hello"}, {"payload", {{"n", 1}}}}).ok());
  EXPECT_EQ(native, (std::vector<Json>{Json{{"n", 1}}}));
  EXPECT_TRUE(call("plugin:event|emit_to", Json{{"target", "main"}, {"event", "page://hello"}}).ok());
  // emit_to needs a target; "bad name!" fails the event name rules.
  EXPECT_FALSE(call("plugin:event|emit_to", Json{{"event", "page://hello"}}).ok());
  EXPECT_FALSE(call("plugin:event|listen", Json{{"event", "bad name!"}}).ok());
  EXPECT_TRUE(call("plugin:event|unlisten", Json{{"event", "page://hello"}, {"eventId", id.json()}}).ok());
  EXPECT_TRUE(call("plugin:app|remove_listener", Json{{"event", "app://resumed"}, {"id", app_id.json()}}).ok());
  EXPECT_FALSE(listeners.wants("page://hello"));
  EXPECT_FALSE(listeners.wants("app://resumed"));
}

// Every case is found in the table and refused with its error, so the scope checks come before
// anything is opened.
TEST_F(PlatformCommands, TheOpenerKeepsToItsScopesBeforeAnythingRuns) {
  zentrova::testing::TempDir dir;
  fs::create_directories(dir.path() / "clips");
  std::ofstream(dir.path() / "secret.txt") << "secret";
  app.asset_scope().allow_directory(dir.path() / "clips", true);
  const std::string outside = (dir.path() / "clips" / ".." / "secret.txt").string();
  struct Case {
    const char* key;
    Json args;
    std::string error;
  } cases[] = {
      {"plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}}, "url not allowed by the opener scope: file:///etc/passwd"},
      {"plugin:opener|open_url", Json{{"url", "javascript:alert(1)"}}, "url not allowed by the opener scope: javascript:alert(1)"},
      {"plugin:opener|reveal_item_in_dir", Json{{"path", "ftp://host/file"}}, "path is not absolute: ftp://host/file"},
      {"plugin:opener|reveal_item_in_dir", Json{{"path", "javascript:alert(1)"}}, "path is not absolute: javascript:alert(1)"},
      {"plugin:opener|reveal_item_in_dir", Json{{"path", outside}}, "path not allowed by the asset scope: " + outside},
      {"plugin:opener|reveal_item_in_dir", Json{{"path", "/etc/passwd"}}, "path not allowed by the asset scope: /etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto a = call(c.key, c.args);
    ASSERT_TRUE(a.found);
    EXPECT_EQ(a.error(), c.error);
  }
}

// With no window, tray or updater in the context, each command is found but fails with its own
// message, or answers an empty value. rid 999 was never created.
TEST_F(PlatformCommands, WithoutTheirFacilityCommandsFailClearly) {
  struct Case {
    const char* key;
    Json args;
    const char* error;
  } cases[] = {
      {"plugin:window|title", Json::object(), "window not found"},
      {"plugin:window|minimize", Json::object(), "window not found"},
      {"plugin:webview|webview_size", Json::object(), "window not found"},
      {"plugin:menu|set_as_window_menu", Json{{"rid", 999}}, "resource id 999 is invalid"},
      {"plugin:updater|check", Json::object(), "the updater is not configured"},
      {"plugin:tray|new", Json{{"id", "x"}}, "no tray facility"},
      {"plugin:tray|remove_by_id", Json{{"id", "main"}}, "the application's own tray icon cannot be removed"},
      {"plugin:http|fetch_send", Json{{"rid", 999}}, "resource id 999 is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto a = call(c.key, c.args);
    ASSERT_TRUE(a.found);
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_EQ(call("plugin:tray|get_by_id", Json{{"id", "main"}}).json(), nullptr);
  EXPECT_EQ(call("plugin:window|get_all_windows").json(), Json::array());
  EXPECT_EQ(call("plugin:app|supports_multiple_windows").json(), false);
  // shell_version answers the version given in the context.
  EXPECT_EQ(call("plugin:app|bundle_type").json(), nullptr);
  EXPECT_EQ(call("plugin:app|shell_version").json(), "0.8.0");
  // set_title is not in the table, so it is not found at all.
  EXPECT_FALSE(call("plugin:window|set_title", Json{{"title", "x"}}).found);
}

}  // namespace
}  // namespace zentrova::shell
