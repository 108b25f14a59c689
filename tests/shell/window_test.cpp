// The WebKitGTK window under Xvfb: events reach the page as values (a payload built to break
// out of pasted script text arrives intact and runs nothing), a page of another origin gets no
// bridge and no file (asset scheme, media server), navigation leaves the own origin only through
// the opener, refusals are readable, and the asset scheme streams byte ranges inside the page.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "host/app.h"
#include "host/gtk_main_loop.h"
#include "host/webkit_window.h"
#include "shell/byte_ranges.h"
#include "shell/media_server.h"
#include "shell/web_protocols.h"
#include "support/temp_home.h"

namespace zentrova::shell {
namespace {

namespace fs = std::filesystem;

// Key order is not part of a JSON object's value.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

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

  // Runs once per suite. If the loop cannot be created, `loop` stays null and SetUp skips every
  // test.
  static void SetUpTestSuite() {
    auto l = host::GtkMainLoop::create();
    if (l) loop = std::move(l).value();
  }

  std::vector<std::string> external;  // links handed to the desktop's handler
  std::unique_ptr<MediaServer> media;

  // The main loop and command handler are set before any window exists. The media server is
  // started first because open_window reads its base URL for the init script.
  void SetUp() override {
    if (!loop) GTEST_SKIP() << "no display";
    app.set_main_loop(loop);
    // Answers only "ping", echoing the request body as {"pong": body}. Returning false leaves
    // every other command unhandled.
    app.set_command_handler([](host::InvokeRequest& r) {
      if (r.command != "ping") return false;
      r.responder.respond(host::Answer::ok(Json{{"pong", std::get<Json>(r.body)}}));
      return true;
    });
    auto m = MediaServer::start(app);
    ASSERT_TRUE(m.ok()) << m.error();
    media = std::move(m).value();
    // The fixture's window may also show "other://localhost": the foreign page of these tests,
    // served with the same schemes.
    window = open_window({"app://localhost", "other://localhost"});
    ASSERT_TRUE(window);
    app.add_window(window);
    // Events emitted through the app reach this window's page through deliver_event. The sink
    // holds its own shared_ptr to the window.
    app.events().set_page_sink([w = window](const std::string& n, const Json& p) { w->deliver_event(n, p); });
  }

  // A window on app://localhost/ with the shell's schemes and script; `origins` it may show.
  std::shared_ptr<host::WebKitWindow> open_window(std::vector<std::string> origins) {
    host::WebViewOptions o;
    o.url = "app://localhost/";
    o.origins = std::move(origins);
    // The requested path is ignored, so every URL on these schemes serves kPage.
    auto page = [](std::string_view) {
      host::SchemeResponse r;
      r.mime = "text/html";
      std::string text = kPage;
      r.body.assign(text.begin(), text.end());
      return r;
    };
    o.schemes.emplace_back("app", make_page_handler(page, ""));
    o.schemes.emplace_back("other", make_page_handler(page, ""));
    // The ipc scheme carries the bridge's invoke calls and the asset scheme serves files from the
    // asset scope. These two are listed in cors_schemes, and pages reach them with fetch in these
    // tests.
    o.schemes.emplace_back("ipc", make_ipc_handler(app, nullptr));
    o.schemes.emplace_back("asset", make_asset_handler(app));
    o.cors_schemes = {"ipc", "asset"};
    o.init_script = page_init_script(media->base_url());
    // The 64 KiB request-body limit is what TheTooLargeAnswerIsReadableByThePage exceeds with a 70
    // KiB body.
    o.max_body_bytes = 64 * 1024;
    o.on_external_link = [this](const std::string& url) { external.push_back(url); };
    auto w = host::WebKitWindow::create(loop, std::move(o));
    EXPECT_TRUE(w.ok()) << w.error();
    if (!w.ok()) return nullptr;
    auto made = *w;
    // Waits up to 20000 ms for the first page load. A timeout returns nullptr, and callers ASSERT
    // on that.
    if (!loop->run_until([&] { return made->pages_loaded() > 0; }, 20000)) return nullptr;
    // Recording the window in `opened` makes TearDown close it and wait for its destruction.
    opened.push_back(made);
    return made;
  }

  void TearDown() override {
    // Each window is closed and the loop runs for up to 2000 ms until it reports destroyed.
    for (auto& w : opened) {
      (void)w->close();
      loop->run_until([&] { return w->destroyed(); }, 2000);
    }
  }

  Result<Json> page(const std::string& body, const Json& args = Json::object()) { return page_of(window, body, args); }

  // Runs `body` as a function in the page with `args` available. It waits up to 20000 ms for the
  // result, which arrives as JSON text and is parsed. A page-side error becomes an error result.
  Result<Json> page_of(const std::shared_ptr<host::WebKitWindow>& w, const std::string& body,
                       const Json& args = Json::object()) {
    // Shared with the callback: after a time-out it may still come, and must not write into a
    // frame that is gone.
    auto out = std::make_shared<std::optional<Result<std::string>>>();
    w->call_page_function(body, args, [out](Result<std::string> r) { *out = std::move(r); });
    if (!loop->run_until([&] { return out->has_value(); }, 20000)) return error("timeout");
    if (!**out) return error((*out)->error());
    return Json::parse((*out)->value());
  }

  // Loads the foreign page into the fixture's window.
  void go_foreign() {
    // The load count is taken before navigating because the script's return can arrive before the
    // new page has loaded. The test then waits for the count to rise and for the origin to change.
    const int before = window->pages_loaded();
    (void)page("location.href = 'other://localhost/'; return true;");
    ASSERT_TRUE(loop->run_until([&] { return window->pages_loaded() > before; }, 20000));
    auto where = page("return location.origin;");
    ASSERT_TRUE(where.ok()) << where.error();
    ASSERT_EQ(*where, "other://localhost");
  }

  std::vector<std::shared_ptr<host::WebKitWindow>> opened;
};

std::shared_ptr<host::GtkMainLoop> WindowTest::loop;

TEST_F(WindowTest, EventPayloadsArriveAsValuesAndRunNothing) {
  // Each string is built to end a quoted, script or template context if it were pasted into script
  // text. "e" holds the line and paragraph separators, a literal backslash-u sequence and control
  // characters. The page must receive all of them unchanged.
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
  // Had any payload been run as code, window.__pwned would be 1.
  EXPECT_FALSE((*got)["pwned"].get<bool>());
}

TEST_F(WindowTest, TheBridgeAnswersItsOwnPageAndRefusesAnother) {
  // The ü travels through the bridge and comes back unchanged inside the pong.
  auto own = page("return await window.__ZENTROVA__.invoke('ping', {x: 'ü'});");
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(*own, (Json{{"pong", {{"x", "ü"}}}}));

  // Another origin gets no bridge, and a call of its own reaches nothing.
  go_foreign();
  bool ran = false;
  // The handler is replaced after moving to the foreign page. Any call that reached the app would
  // then set `ran`.
  app.set_command_handler([&](host::InvokeRequest& r) {
    ran = true;
    r.responder.respond(host::Answer::ok(nullptr));
    return true;
  });
  auto other = page(R"JS(
    const out = { bridge: typeof window.__ZENTROVA__, deliver: typeof window.__ZENTROVA_DELIVER__ };
    try {
      const r = await fetch('ipc://localhost/ping', { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } });
      out.call = 'status ' + r.status;
    } catch (e) { out.call = 'failed'; }
    return out;
  )JS");
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ((*other)["bridge"], "undefined");
  EXPECT_EQ((*other)["deliver"], "undefined");
  // The foreign page's fetch fails outright instead of getting any HTTP status.
  EXPECT_EQ((*other)["call"], "failed");
  EXPECT_FALSE(ran);
}

// A tiny PNG (1 x 1, one opaque pixel).
const unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
                              0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f,
                              0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
                              0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00,
                              0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

TEST_F(WindowTest, AForeignPageLoadsNoFileThroughAssetsOrTheMediaServer) {
  fs::path png = dir.path() / "in" / "poster.png";
  fs::create_directories(png.parent_path());
  std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  // The file's directory is added to the asset scope, so the own page can load the file. Any
  // refusal seen by the foreign page then comes from its origin, not from the scope.
  app.asset_scope().allow_directory(dir.path() / "in", true);
  // The same probes from the own page and from the foreign one: an <img> (no Origin header) and a
  // fetch (with one) of the file through asset://, and both of its media-server URL.
  const std::string probe = R"JS(
    const img = (src) => new Promise((resolve) => {
      const i = new Image();
      i.onload = () => resolve('loaded');
      i.onerror = () => resolve('refused');
      i.src = src;
    });
    const get = async (src) => {
      try { const r = await fetch(src); return 'status ' + r.status; } catch (e) { return 'failed'; }
    };
    const asset = 'asset://localhost' + args.path.split('/').map(encodeURIComponent).join('/');
    return { assetImg: await img(asset), assetFetch: await get(asset),
             mediaImg: await img(args.media), mediaFetch: await get(args.media) };
  )JS";
  const Json args{{"path", png.string()}, {"media", media->url_for(png.string())}};
  auto own = page(probe, args);
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(plain(*own), plain(Json{{"assetImg", "loaded"}, {"assetFetch", "status 200"}, {"mediaImg", "loaded"},
                                     {"mediaFetch", "status 200"}}));
  go_foreign();
  auto foreign = page(probe, args);
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  EXPECT_EQ((*foreign)["assetImg"], "refused");
  EXPECT_EQ((*foreign)["assetFetch"], "failed");
  EXPECT_EQ((*foreign)["mediaFetch"], "failed");
}

TEST_F(WindowTest, OnlyOwnPagesLoadAndLinksLeaveThroughTheOpener) {
  auto own_only = open_window({"app://localhost"});
  ASSERT_TRUE(own_only);
  const int loaded = own_only->pages_loaded();
  // A script's navigation elsewhere is refused and opens nothing.
  auto stay = page_of(own_only, R"JS(
    location.href = 'other://localhost/';
    await new Promise(r => setTimeout(r, 500));
    return { origin: location.origin, bridge: typeof window.__ZENTROVA__ };
  )JS");
  ASSERT_TRUE(stay.ok()) << stay.error();
  // The script's navigation to another origin is refused: the origin and the bridge stay, and
  // nothing goes to the opener.
  EXPECT_EQ(plain(*stay), plain(Json{{"origin", "app://localhost"}, {"bridge", "object"}}));
  EXPECT_TRUE(external.empty());
  // Links the user follows out of the page, with or without a target, go to the opener.
  auto links = page_of(own_only, R"JS(
    for (const [href, target] of [['https://example.invalid/a', ''], ['https://example.invalid/b', '_blank']]) {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      document.body.appendChild(a);
      a.click();
    }
    await new Promise(r => setTimeout(r, 500));
    return location.href;
  )JS");
  ASSERT_TRUE(links.ok()) << links.error();
  EXPECT_EQ(*links, "app://localhost/");
  // Both clicked links reach on_external_link in order, with or without a target. The page stays
  // where it was and no new page load is counted.
  EXPECT_EQ(external, (std::vector<std::string>{"https://example.invalid/a", "https://example.invalid/b"}));
  EXPECT_EQ(own_only->pages_loaded(), loaded);
  // Its own pages still load.
  (void)page_of(own_only, "location.href = 'app://localhost/second'; return true;");
  ASSERT_TRUE(loop->run_until([&] { return own_only->pages_loaded() > loaded; }, 20000));
  auto second = page_of(own_only, "return { href: location.href, bridge: typeof window.__ZENTROVA__ };");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(plain(*second), plain(Json{{"href", "app://localhost/second"}, {"bridge", "object"}}));
}

TEST_F(WindowTest, TheTooLargeAnswerIsReadableByThePage) {
  auto got = page(R"JS(
    const r = await fetch('ipc://localhost/ping', { method: 'POST', body: 'x'.repeat(70 * 1024),
                                                   headers: { 'Content-Type': 'application/json' } });
    return { status: r.status, body: await r.json() };
  )JS");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(plain(*got), plain(Json{{"status", 413}, {"body", "request body too large"}}));
}

// Peak resident set size of this process. The difference between two readings gives growth in
// kilobytes.
long max_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST_F(WindowTest, ARangeOfAGigabyteFileIsStreamedInAPieceOfBoundedSize) {
  const fs::path big = dir.path() / "in" / "big.mp4";
  fs::create_directories(big.parent_path());
  // The file is created empty and then extended to 1 GiB with resize_file, so no data is written.
  std::ofstream(big).close();
  fs::resize_file(big, 1024ull * 1024 * 1024);
  app.asset_scope().allow_directory(dir.path() / "in", true);
  const long before = max_rss_kib();
  auto got = page(R"JS(
    const r = await fetch(window.__ZENTROVA__.convertFileSrc(args.path), { headers: { Range: 'bytes=0-1073741823' } });
    const body = await r.arrayBuffer();
    return { status: r.status, range: r.headers.get('Content-Range'), length: body.byteLength };
  )JS",
                  Json{{"path", big.string()}});
  ASSERT_TRUE(got.ok()) << got.error();
  // The range asks for the whole 1073741824 bytes, but the answer holds only the first 8388608
  // (bytes 0-8388607), with status 206.
  EXPECT_EQ(plain(*got), plain(Json{{"status", 206}, {"range", "bytes 0-8388607/1073741824"}, {"length", 8388608}}));
  // The file never passes through this process whole.
  EXPECT_LT(max_rss_kib() - before, 128 * 1024);
}

TEST_F(WindowTest, AssetSchemeServesRangesInsideTheScopeOnly) {
  fs::path inside = dir.path() / "in" / "clip.bin";
  fs::create_directories(inside.parent_path());
  // A 10-byte file inside the allowed directory. out.bin is written outside it.
  std::ofstream(inside) << "abcdefghij";
  std::ofstream(dir.path() / "out.bin") << "secret";
  app.asset_scope().allow_directory(dir.path() / "in", true);
  // A thrown fetch is returned as {error} instead of failing the script, so each case is reported
  // on its own.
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
  // "bytes=2-4" covers offsets 2, 3 and 4, giving "cde".
  EXPECT_EQ((*got)["part"]["body"], "cde");
  EXPECT_EQ((*got)["part"]["range"], "bytes 2-4/10");
  // A start of 50 is past the end of the 10-byte file, so the answer is 416.
  EXPECT_EQ((*got)["none"]["status"], 416);
  // A file outside the allowed directory is refused with 403.
  EXPECT_EQ((*got)["out"]["status"], 403);
}

}  // namespace
}  // namespace zentrova::shell
