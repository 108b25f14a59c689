// The WebKitGTK window under Xvfb: events reach the page as values (a payload built to break
// out of pasted script text arrives intact and runs nothing), the bridge refuses a page of
// another origin, and the asset scheme answers byte ranges inside the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/app.h"
#include "host/gtk_main_loop.h"
#include "host/webkit_window.h"
#include "shell/byte_ranges.h"
#include "shell/web_protocols.h"
#include "support/temp_home.h"

namespace zentrova::shell {
namespace {

namespace fs = std::filesystem;

const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>
window.__events = [];
window.__ZENTROVA__.listen('test://evt', (e) => window.__events.push(e));
</script></body></html>)HTML";

class WindowTest : public ::testing::Test {
 protected:
  static std::shared_ptr<host::GtkMainLoop> loop;
  host::App app = host::App::create(host::App::Options{1, 2});
  std::shared_ptr<host::WebKitWindow> window;
  testing::TempDir dir;

  static void SetUpTestSuite() {
    auto l = host::GtkMainLoop::create();
    if (l) loop = std::move(l).value();
  }

  void SetUp() override {
    if (!loop) GTEST_SKIP() << "no display";
    app.set_main_loop(loop);
    app.set_command_handler([](host::InvokeRequest& r) {
      if (r.command != "ping") return false;
      r.responder.respond(host::Answer::ok(Json{{"pong", std::get<Json>(r.body)}}));
      return true;
    });
    host::WebViewOptions o;
    o.url = "app://localhost/";
    auto page = [](std::string_view) {
      host::SchemeResponse r;
      r.mime = "text/html";
      std::string text = kPage;
      r.body.assign(text.begin(), text.end());
      return r;
    };
    o.schemes.emplace_back("app", make_page_handler(page, ""));
    // A second origin that serves the same page.
    o.schemes.emplace_back("other", make_page_handler(page, ""));
    o.schemes.emplace_back("ipc", make_ipc_handler(app, nullptr));
    o.schemes.emplace_back("asset", make_asset_handler(app));
    o.cors_schemes = {"ipc", "asset"};
    o.init_script = page_init_script("");
    auto w = host::WebKitWindow::create(loop, std::move(o));
    ASSERT_TRUE(w.ok()) << w.error();
    window = *w;
    app.add_window(window);
    app.events().set_page_sink([w = window](const std::string& n, const Json& p) { w->deliver_event(n, p); });
    ASSERT_TRUE(loop->run_until([&] { return window->pages_loaded() > 0; }, 20000));
  }

  void TearDown() override {
    if (window) {
      (void)window->close();
      loop->run_until([&] { return window->destroyed(); }, 2000);
    }
  }

  Result<Json> page(const std::string& body, const Json& args = Json::object()) {
    std::optional<Result<std::string>> out;
    window->call_page_function(body, args, [&](Result<std::string> r) { out = std::move(r); });
    if (!loop->run_until([&] { return out.has_value(); }, 20000)) return error("timeout");
    if (!*out) return error(out->error());
    return Json::parse(out->value());
  }
};

std::shared_ptr<host::GtkMainLoop> WindowTest::loop;

TEST_F(WindowTest, EventPayloadsArriveAsValuesAndRunNothing) {
  const Json hostile = {
      {"a", "\"); window.__pwned = 1; (\""},
      {"b", "</script><script>window.__pwned = 1</script>"},
      {"c", "'; window.__pwned = 1; '"},
      {"d", "`${window.__pwned = 1}`"},
      {"e", "\xE2\x80\xA8\xE2\x80\xA9\\u0022\n\r\t"},
      {"f", Json::array({nullptr, 1.5, true})},
  };
  app.emit("test://evt", hostile);
  app.emit("test://evt", Json("second"));
  auto got = page(R"JS(
    for (let i = 0; i < 200 && window.__events.length < 2; i++) await new Promise(r => setTimeout(r, 10));
    return { events: window.__events, pwned: window.__pwned === 1 };
  )JS");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ((*got)["events"].size(), 2u);
  EXPECT_EQ((*got)["events"][0]["event"], "test://evt");
  // Key order is not part of a JSON object's value.
  EXPECT_EQ(nlohmann::json::parse((*got)["events"][0]["payload"].dump()), nlohmann::json::parse(hostile.dump()));
  EXPECT_EQ((*got)["events"][1]["payload"], "second");
  EXPECT_FALSE((*got)["pwned"].get<bool>());
}

TEST_F(WindowTest, TheBridgeAnswersItsOwnPageAndRefusesAnother) {
  auto own = page("return await window.__ZENTROVA__.invoke('ping', {x: 'ü'});");
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(*own, (Json{{"pong", {{"x", "ü"}}}}));

  // Navigate to another origin and try the same call.
  (void)page("location.href = 'other://localhost/'; return true;");
  ASSERT_TRUE(loop->run_until([&] { return window->pages_loaded() > 1; }, 20000));
  bool ran = false;
  app.set_command_handler([&](host::InvokeRequest& r) {
    ran = true;
    r.responder.respond(host::Answer::ok(nullptr));
    return true;
  });
  auto other = page(R"JS(
    try { await window.__ZENTROVA__.invoke('ping', {}); return 'resolved'; }
    catch (e) { return String(e && e.message ? 'failed' : e); }
  )JS");
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE(*other, "resolved");
  EXPECT_FALSE(ran);
}

TEST_F(WindowTest, AssetSchemeServesRangesInsideTheScopeOnly) {
  fs::path inside = dir.path() / "in" / "clip.bin";
  fs::create_directories(inside.parent_path());
  std::ofstream(inside) << "abcdefghij";
  std::ofstream(dir.path() / "out.bin") << "secret";
  app.asset_scope().allow_directory(dir.path() / "in", true);
  auto got = page(R"JS(
    const get = async (p, range) => {
      try {
        const r = await fetch(window.__ZENTROVA__.convertFileSrc(p), range ? { headers: { Range: range } } : {});
        return { status: r.status, body: await r.text(), range: r.headers.get('Content-Range') };
      } catch (e) { return { error: String(e) }; }
    };
    return { whole: await get(args.inside), part: await get(args.inside, 'bytes=2-4'),
             none: await get(args.inside, 'bytes=50-'), out: await get(args.outside) };
  )JS",
                  Json{{"inside", inside.string()}, {"outside", (dir.path() / "out.bin").string()}});
  ASSERT_TRUE(got.ok()) << got.error();
  SCOPED_TRACE(got->dump());
  EXPECT_EQ((*got)["whole"]["status"], 200);
  EXPECT_EQ((*got)["whole"]["body"], "abcdefghij");
  EXPECT_EQ((*got)["part"]["status"], 206);
  EXPECT_EQ((*got)["part"]["body"], "cde");
  EXPECT_EQ((*got)["part"]["range"], "bytes 2-4/10");
  EXPECT_EQ((*got)["none"]["status"], 416);
  EXPECT_EQ((*got)["out"]["status"], 403);
}

}  // namespace
}  // namespace zentrova::shell
