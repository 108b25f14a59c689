// Tray logic, start-up arguments and deep links, launch at sign-in, old-version clean-up.
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "host/app.h"
#include "shell/launch_at_login.h"
#include "shell/legacy_cleanup.h"
#include "shell/startup.h"
#include "shell/tray.h"
#include "shell/url_normal.h"
#include "support/temp_home.h"

namespace zentrova::shell {
namespace {

namespace fs = std::filesystem;

// ---- tray ----------------------------------------------------------------------------------

Picture solid(std::uint32_t w, std::uint32_t h) {
  Picture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 7)};
  return p;
}

const std::uint8_t* px(const Picture& p, std::uint32_t row, std::uint32_t col) {
  return &p.rgba[(static_cast<std::size_t>(row) * p.width + col) * 4];
}

TEST(TrayBadge, ThirtyTwoPixelIcon) {
  Picture p = draw_status_badge(solid(32, 32), kRecordingBadge);
  const std::uint8_t* centre = px(p, 22, 22);
  EXPECT_EQ(centre[0], 222);
  EXPECT_EQ(centre[1], 26);
  EXPECT_EQ(centre[2], 42);
  EXPECT_EQ(centre[3], 255);
  const std::uint8_t* corner = px(p, 31, 31);
  EXPECT_EQ(corner[0], 7);
  EXPECT_EQ(corner[3], 7);
  // The ring: r = 7.68, R = 9.6 around (22.4, 22.4); the pixel at row 22, column 13 has its
  // centre 8.9 away: white.
  const std::uint8_t* ring = px(p, 22, 13);
  EXPECT_EQ(ring[0], 255);
  EXPECT_EQ(ring[3], 255);
  // Far away: untouched.
  EXPECT_EQ(px(p, 0, 0)[0], 7);
}

TEST(TrayBadge, SixteenPixelIconUsesTheRingsLowerBound) {
  Picture p = draw_status_badge(solid(16, 16), kErrorBadge);
  // r = 3.84, w = 1.0 (0.96 is below the bound), centre (11.16, 11.16).
  EXPECT_EQ(px(p, 11, 11)[0], 245);
  EXPECT_EQ(px(p, 11, 11)[1], 165);
  EXPECT_EQ(px(p, 11, 11)[2], 36);
  // Row 11, column 6: centre distance 4.66 lies in (3.84, 4.84]: white.
  EXPECT_EQ(px(p, 11, 6)[0], 255);
  // Row 11, column 5: 5.66 > 4.84: untouched.
  EXPECT_EQ(px(p, 11, 5)[0], 7);
}

TEST(TrayBadge, EmptyPictureIsCopiedAndIconsFollowTheState) {
  EXPECT_EQ(draw_status_badge(Picture{}, kRecordingBadge), Picture{});
  TrayIcons icons = build_tray_icons(solid(8, 8));
  EXPECT_EQ(icons.for_state(TrayState::idle), solid(8, 8));
  EXPECT_NE(icons.recording, icons.error);
}

class FakeIcon : public TrayIcon {
 public:
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> enabled;
  std::optional<Picture> picture;
  std::string tooltip = "Zentrova";
  int changes = 0;
  Status set_item_text(const std::string& id, const std::string& text) override {
    texts[id] = text;
    return {};
  }
  Status set_item_enabled(const std::string& id, bool on) override {
    enabled[id] = on;
    ++changes;
    return {};
  }
  Status set_picture(const Picture& p) override {
    picture = p;
    return {};
  }
  Status set_tooltip(const std::string& t) override {
    tooltip = t;
    return {};
  }
};

// Runs dispatched work when asked, on the test's thread.
class QueueLoop : public host::MainLoop {
 public:
  std::vector<std::function<void()>> jobs;
  void dispatch(std::function<void()> fn) override { jobs.push_back(std::move(fn)); }
  bool on_main_thread() const override { return true; }
  void quit(int) override { quit_called = true; }
  void drain() {
    auto j = std::move(jobs);
    jobs.clear();
    for (auto& f : j) f();
  }
  bool quit_called = false;
};

class TrayFixture : public ::testing::Test {
 protected:
  host::App app = host::App::create(host::App::Options{1, 1});
  std::shared_ptr<QueueLoop> loop = std::make_shared<QueueLoop>();
  std::shared_ptr<FakeIcon> icon = std::make_shared<FakeIcon>();
  std::shared_ptr<Tray> tray = tray_new();
  TrayIconSpec spec;
  void SetUp() override {
    app.set_main_loop(loop);
    app.manage(tray);
    tray->app_icon = solid(32, 32);
    tray->factory = [this](TrayIconSpec s) -> Result<std::shared_ptr<TrayIcon>> {
      spec = std::move(s);
      return std::shared_ptr<TrayIcon>(icon);
    };
  }
};

TEST_F(TrayFixture, BuildsTheMenuInOrderWithSaveAndStopDisabled) {
  ASSERT_TRUE(build_tray(app).ok());
  ASSERT_EQ(spec.menu.size(), 6u);
  const char* ids[] = {"tray-open", "", "tray-save", "tray-stop", "", "tray-quit"};
  const char* texts[] = {"Open Zentrova", "", "Save clip (F8)", "Stop recording", "", "Quit"};
  const bool enabled[] = {true, true, false, false, true, true};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(spec.menu[i].id, ids[i]);
    EXPECT_EQ(spec.menu[i].text, texts[i]);
    EXPECT_EQ(spec.menu[i].enabled, enabled[i]);
  }
  EXPECT_EQ(spec.id, "main");
  EXPECT_EQ(spec.tooltip, "Zentrova");
  ASSERT_TRUE(spec.picture);
  EXPECT_EQ(*spec.picture, solid(32, 32));
}

TEST_F(TrayFixture, StateChangesReachTheMainThreadOncePerChange) {
  ASSERT_TRUE(build_tray(app).ok());
  set_tray_state(app, TrayState::recording);
  set_tray_state(app, TrayState::recording);
  EXPECT_EQ(loop->jobs.size(), 1u);
  loop->drain();
  EXPECT_TRUE(icon->enabled["tray-save"]);
  EXPECT_TRUE(icon->enabled["tray-stop"]);
  EXPECT_EQ(icon->tooltip, "Zentrova: recording");
  EXPECT_EQ(*icon->picture, draw_status_badge(solid(32, 32), kRecordingBadge));
  set_tray_state(app, TrayState::error);
  loop->drain();
  EXPECT_FALSE(icon->enabled["tray-save"]);
  EXPECT_EQ(icon->tooltip, "Zentrova: recording stopped. Open the app to see why.");
  EXPECT_EQ(*icon->picture, draw_status_badge(solid(32, 32), kErrorBadge));
  set_tray_state(app, TrayState::idle);
  set_tray_state(app, TrayState::recording);
  EXPECT_EQ(loop->jobs.size(), 2u);
}

TEST_F(TrayFixture, LabelsChangeTextsAndKeepAbsentTooltips) {
  ASSERT_TRUE(build_tray(app).ok());
  auto labels = TrayLabels::from_json(Json::parse(
      R"({"open":"Öffnen","save":"Speichern","stop":"Stopp","quit":"Beenden","idle":null,"error":"Fehler","other":1})"));
  ASSERT_TRUE(labels.ok()) << labels.error();
  tray_set_labels(app, *tray, *labels);
  EXPECT_EQ(icon->texts["tray-open"], "Öffnen");
  EXPECT_EQ(icon->texts["tray-quit"], "Beenden");
  // No state shown yet: the tooltip stays.
  EXPECT_EQ(icon->tooltip, "Zentrova");
  EXPECT_EQ(tray->tooltips.idle, "Zentrova");
  EXPECT_EQ(tray->tooltips.recording, "Zentrova: recording");
  EXPECT_EQ(tray->tooltips.error, "Fehler");
  set_tray_state(app, TrayState::error);
  loop->drain();
  EXPECT_EQ(icon->tooltip, "Fehler");
  auto again = TrayLabels::from_json(Json::array({"o", "s", "t", "q", nullptr, "Aufnahme"}));
  ASSERT_TRUE(again.ok());
  tray_set_labels(app, *tray, *again);
  EXPECT_EQ(tray->tooltips.recording, "Aufnahme");
  EXPECT_EQ(icon->tooltip, "Fehler");  // re-applied at once for the shown state
}

TEST(TrayLabels, RejectsMissingAndMistypedFields) {
  EXPECT_EQ(TrayLabels::from_json(Json::parse(R"({"open":"a","save":"b","stop":"c"})")).error(),
            "missing field `quit`");
  EXPECT_FALSE(TrayLabels::from_json(Json::parse(R"({"open":1,"save":"b","stop":"c","quit":"d"})")).ok());
  EXPECT_FALSE(TrayLabels::from_json(Json::array({"a", "b", "c"})).ok());
  EXPECT_FALSE(TrayLabels::from_json(Json::array({"a", "b", "c", "d", nullptr, nullptr, nullptr, "x"})).ok());
  EXPECT_NE(TrayLabels::from_json(Json("x")).error().find("struct TrayLabels"), std::string::npos);
}

TEST_F(TrayFixture, QuitExitsAndLabelsBeforeTheTrayOnlyStoreTooltips) {
  auto labels = TrayLabels::from_json(Json::parse(R"({"open":"a","save":"b","stop":"c","quit":"d","idle":"i"})"));
  tray_set_labels(app, *tray, *labels);
  EXPECT_EQ(tray->tooltips.idle, "i");
  EXPECT_TRUE(icon->texts.empty());
  bool saved = false;
  tray->links.save_clip = [&] { saved = true; };
  on_tray_menu(app, "tray-save");
  EXPECT_TRUE(saved);
  on_tray_menu(app, "unknown");
  EXPECT_FALSE(loop->quit_called);
  on_tray_menu(app, "tray-quit");
  EXPECT_TRUE(loop->quit_called);
}

TEST_F(TrayFixture, TerminationSignalsRunTheQuitOfTheTray) {
  quit_on_termination_signals(app);
  auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  };
  // With an upload open the uploads are wound up first, as the tray's quit does.
  int cleanups = 0;
  tray->links.any_transfer_open = [] { return true; };
  tray->links.begin_upload_cleanup_quit = [&] { ++cleanups; };
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(wait_until([&] { return cleanups == 1; }));
  EXPECT_FALSE(loop->quit_called);
  // Otherwise the application exits (its exit handlers run), for SIGTERM and SIGINT alike.
  tray->links.any_transfer_open = [] { return false; };
  int exits = 0;
  app.on_exit([&](int code) { exits += code == 0 ? 1 : 100; });
  for (int sig : {SIGINT, SIGTERM}) {
    loop->quit_called = false;
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_TRUE(wait_until([&] { return loop->quit_called; })) << sig;
  }
  EXPECT_EQ(exits, 1);  // the exit handlers run once
}

// ---- start-up ------------------------------------------------------------------------------

TEST(Startup, MinimizedOnlyForTheExactArgument) {
  const std::pair<std::vector<std::string>, bool> rows[] = {
      {{"zentrova", "--minimized"}, true},
      {{"zentrova", "x", "--minimized"}, true},
      {{"--minimized"}, true},
      {{"zentrova", "--Minimized"}, false},
      {{"zentrova", "-minimized"}, false},
      {{"zentrova", "--minimized=1"}, false},
      {{"zentrova", "--minimized "}, false},
      {{"zentrova"}, false},
  };
  for (const auto& [args, hidden] : rows) EXPECT_EQ(started_minimized(args), hidden) << args.back();
}

TEST(Startup, DeepLinksFromLaunchAndFromASecondLaunch) {
  host::App app = host::App::create(host::App::Options{1, 1});
  DeepLinks links({"zentrova", "--minimized", "zentrova://demo?name=a.dem"});
  ASSERT_TRUE(links.current());
  EXPECT_EQ(links.current()->at(0), "zentrova://demo?name=a.dem");
  std::vector<Json> seen;
  ASSERT_TRUE(app.events().listen("deep-link://new-url", [&](const Json& p) { seen.push_back(p); }).ok());
  EXPECT_FALSE(links.handle_args(app, {"zentrova"}));
  EXPECT_FALSE(links.handle_args(app, {"zentrova", "--minimized", "zentrova://demo?x"}));
  EXPECT_FALSE(links.handle_args(app, {"zentrova", "https://example.com"}));
  EXPECT_TRUE(links.handle_args(app, {"/usr/bin/zentrova", "zentrova://demo?name=b.dem&size=1"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Json::array({"zentrova://demo?name=b.dem&size=1"}));
  EXPECT_EQ(links.current()->at(0), "zentrova://demo?name=b.dem&size=1");
  EXPECT_FALSE(DeepLinks({"zentrova"}).current());
}

TEST(UrlNormal, AbsoluteUrlsInTheirNormalisedForm) {
  using namespace std::string_literals;
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"zentrova://demo?name=a.dem&size=1", "zentrova://demo?name=a.dem&size=1"},
      // Blanks and controls at the ends go, tabs and line breaks anywhere.
      {" \t zentrova://demo?name=a\tb\n.dem \x1f", "zentrova://demo?name=ab.dem"},
      {"ZenTrova://demo", "zentrova://demo"},
      {"zentrova://DEMO", "zentrova://DEMO"},  // an opaque host keeps its case
      {"zentrova://demo/", "zentrova://demo/"},
      {"zentrova://demo/./x/../y/..", "zentrova://demo/"},
      {"zentrova://demo/%2E%2e/x", "zentrova://demo/x"},
      {"zentrova://demo/a b/{c}", "zentrova://demo/a%20b/%7Bc%7D"},
      {"zentrova://demo?q=\"<>` '#frag ment`", "zentrova://demo?q=%22%3C%3E`%20'#frag%20ment%60"},
      {"zentrova://demo?name=\xC3\xA9.dem", "zentrova://demo?name=%C3%A9.dem"},
      {"zentrova://demo?name=%zz%41+b", "zentrova://demo?name=%zz%41+b"},
      {"zentrova://demo?name=\xFF.dem", "zentrova://demo?name=%EF%BF%BD.dem"},
      {"zentrova://demo?a\0b"s, "zentrova://demo?a%00b"},
      {"zentrova://user:pa:ss@demo:0080/p", "zentrova://user:pa%3Ass@demo:80/p"},
      {"zentrova://a@b@demo", "zentrova://a%40b@demo"},
      {"zentrova://[0:0:0:0:0:0:0:1]:9/", "zentrova://[::1]:9/"},
      {"zentrova://[1:0:0:2:0:0:0:3]", "zentrova://[1:0:0:2::3]"},
      {"zentrova://[1:0:2:3:4:5:6:7]", "zentrova://[1:0:2:3:4:5:6:7]"},
      {"zentrova:///x", "zentrova:///x"},
      {"zentrova:/a/..//x", "zentrova:/.//x"},
      {"zentrova:demo?x#y", "zentrova:demo?x#y"},
      {"zentrova:", "zentrova:"},
      {"http://EXAMPLE.com:80", "http://example.com/"},
      {"https://example.com:8443?a='b'", "https://example.com:8443/?a=%27b%27"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"file:///tmp/a b", "file:///tmp/a%20b"},
      {"file://localhost/x", "file:///x"},
      // Not absolute URLs.
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"1zentrova://demo", std::nullopt},
      {"no scheme", std::nullopt},
      {"zentrova//demo", std::nullopt},
      {":demo", std::nullopt},
      {"zentrova://de mo", std::nullopt},
      {"zentrova://de|mo", std::nullopt},
      {"zentrova://demo:99999", std::nullopt},
      {"zentrova://demo:8a", std::nullopt},
      {"zentrova://user@", std::nullopt},
      {"zentrova://:80", std::nullopt},
      {"zentrova://[::1", std::nullopt},
      {"zentrova://[not-an-address]", std::nullopt},
      {"http://", std::nullopt},
      {"http://exa mple.com", std::nullopt},
      {"http://a%00b/", std::nullopt},
  };
  for (const auto& [in, want] : rows) {
    SCOPED_TRACE(in);
    const auto got = normalise_url(in);
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? got->text : "");
    if (!got) continue;
    EXPECT_EQ(got->text, *want);
    EXPECT_EQ(got->text.substr(0, got->scheme.size() + 1), got->scheme + ":");
    // The normalised form is its own normalised form.
    EXPECT_EQ(normalise_url(got->text).value().text, got->text);
  }
}

// Standard error written to a file while it lives (the diagnostics go there).
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Ends the capture and answers what was written.
  std::string text() {
    restore();
    std::ifstream in(file_.path());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  struct File {
    testing::TempDir dir;
    fs::path path() const { return dir.path() / "stderr.txt"; }
  } file_;
  int saved_ = -1;
};

// Links from the launch, from a second launch and from the event reach the page and the demo
// links in their normalised form, and no link text is logged.
TEST(Startup, DeepLinksTravelInTheirNormalisedFormAndAreNotLogged) {
  host::App app = host::App::create(host::App::Options{1, 1});
  auto startup = std::make_shared<Startup>();
  std::vector<std::string> opened;
  startup->steps.open_demo_link = [&](const host::App&, const std::string& l) { opened.push_back(l); };
  app.manage(startup);
  std::vector<Json> emitted;
  ASSERT_TRUE(app.events().listen(kDeepLinkEvent, [&](const Json& p) { emitted.push_back(p); }).ok());

  StderrCapture err;
  DeepLinks links({"zentrova", "  ZENTROVA://demo?name=my match.dem&token=SECRET1\n", "zentrova://de mo?x",
                   "Zentrova:demo\xC3\xA9"});
  EXPECT_EQ(links.current(), (std::vector<std::string>{"zentrova://demo?name=my%20match.dem&token=SECRET1",
                                                       "zentrova:demo%C3%A9"}));
  EXPECT_FALSE(links.handle_args(app, {"zentrova", "zentrova://[::1"}));  // not a URL
  EXPECT_TRUE(links.handle_args(app, {"zentrova", "zentrova://demo/a/../b?name=\"x\".dem&token=SECRET2#a\x01" "b"}));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], Json::array({"zentrova://demo/b?name=%22x%22.dem&token=SECRET2#a%01b"}));
  EXPECT_EQ(links.current(), (std::vector<std::string>{"zentrova://demo/b?name=%22x%22.dem&token=SECRET2#a%01b"}));

  // The event's payload as another emitter (the page) may send it.
  on_deep_link_urls(app, Json::array({"ZENTROVA://demo?name=a b.dem&token=SECRET3", "HTTPS://X.Example:443/./a"}));
  EXPECT_EQ(opened, (std::vector<std::string>{"zentrova://demo?name=a%20b.dem&token=SECRET3", "https://x.example/a"}));
  // One element that is not a URL spoils the payload.
  on_deep_link_urls(app, Json::array({"zentrova://demo?token=SECRET4", "zentrova://a b"}));
  EXPECT_EQ(opened.size(), 2u);

  const std::string logged = err.text();
  EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("zentrova:"), std::string::npos) << logged;
}

class CountingWindow : public host::Window {
 public:
  int shows = 0;
  int hides = 0;
  std::string label() const override { return "main"; }
  Status show() override {
    ++shows;
    return {};
  }
  Status hide() override {
    ++hides;
    return {};
  }
  Status unminimize() override { return {}; }
  Status set_focus() override { return {}; }
  bool is_visible() const override { return shows > hides; }
  Status close() override { return {}; }
};

TEST(Startup, DeepLinkPayloadsShowTheWindowOnlyWhenTheyParse) {
  host::App app = host::App::create(host::App::Options{1, 1});
  auto w = std::make_shared<CountingWindow>();
  app.add_window(w);
  auto startup = std::make_shared<Startup>();
  std::vector<std::string> opened;
  startup->steps.open_demo_link = [&](const host::App&, const std::string& l) { opened.push_back(l); };
  app.manage(startup);
  on_deep_link_urls(app, Json::parse("[]"));
  EXPECT_EQ(w->shows, 1);
  on_deep_link_urls(app, Json::parse(R"({"a":1})"));
  on_deep_link_urls(app, Json::parse(R"(["zentrova://demo", 3])"));
  on_deep_link_urls(app, Json::parse(R"(["no scheme"])"));
  EXPECT_EQ(w->shows, 1);
  on_deep_link_urls(app, Json::parse(R"(["zentrova://demo?a", "https://x.example/", "zentrova://demo?b"])"));
  EXPECT_EQ(w->shows, 2);
  EXPECT_EQ(opened, (std::vector<std::string>{"zentrova://demo?a", "https://x.example/", "zentrova://demo?b"}));
}

TEST(Startup, SetupHidesWhenMinimizedAndHandsOverStartLinks) {
  host::App app = host::App::create(host::App::Options{1, 1});
  auto loop = std::make_shared<QueueLoop>();
  app.set_main_loop(loop);
  auto w = std::make_shared<CountingWindow>();
  w->shows = 1;
  app.add_window(w);
  auto tray = tray_new();
  tray->factory = [](TrayIconSpec) -> Result<std::shared_ptr<TrayIcon>> { return std::shared_ptr<TrayIcon>(std::make_shared<FakeIcon>()); };
  app.manage(tray);
  auto startup = std::make_shared<Startup>();
  std::vector<std::string> args{"zentrova", "--minimized", "zentrova://demo?x"};
  startup->deep_links = std::make_shared<DeepLinks>(args);
  std::vector<std::string> opened;
  startup->steps.open_demo_link = [&](const host::App&, const std::string& l) { opened.push_back(l); };
  app.manage(startup);
  ASSERT_TRUE(setup_app(app, args).ok());
  EXPECT_EQ(w->hides, 1);
  EXPECT_EQ(w->shows, 1);  // a link present at start does not show the window
  EXPECT_EQ(opened, (std::vector<std::string>{"zentrova://demo?x"}));
  // A second launch with a link shows the window and hands the link over once.
  on_second_instance(app, {"zentrova", "zentrova://demo?y"}, "/");
  EXPECT_EQ(w->shows, 3);
  EXPECT_EQ(opened.size(), 2u);
}

TEST(Startup, SetupRunsTheStartupWorkOnTheBlockingPool) {
  host::App app = host::App::create(host::App::Options{1, 4});
  auto tray = tray_new();
  tray->factory = [](TrayIconSpec) -> Result<std::shared_ptr<TrayIcon>> { return std::shared_ptr<TrayIcon>(std::make_shared<FakeIcon>()); };
  app.manage(tray);
  auto startup = std::make_shared<Startup>();
  startup->deep_links = std::make_shared<DeepLinks>(std::vector<std::string>{"zentrova"});
  std::mutex mu;
  std::set<std::string> ran;
  const auto caller = std::this_thread::get_id();
  bool off_caller = true;
  auto step = [&](std::string name) {
    return [&, name](const host::App&) {
      std::lock_guard lock(mu);
      ran.insert(name);
      off_caller &= std::this_thread::get_id() != caller;
    };
  };
  startup->steps.recover_sessions = step("recover");
  startup->steps.restore_video_settings = step("restore");
  startup->steps.load_settings_and_start_watchers = step("watchers");
  startup->steps.start_recorder_at_launch = step("record");
  startup->steps.legacy_cleanup = [&, s = step("legacy")] { s(app); };
  app.manage(startup);
  ASSERT_TRUE(setup_app(app, {"zentrova"}).ok());
  const std::set<std::string> all{"recover", "restore", "watchers", "record", "legacy"};
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (ran == all) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, all);
  EXPECT_TRUE(off_caller);
}

TEST(Startup, FailingTrayStopsTheSetup) {
  host::App app = host::App::create(host::App::Options{1, 1});
  auto tray = tray_new();
  tray->factory = [](TrayIconSpec) -> Result<std::shared_ptr<TrayIcon>> { return error("no bus"); };
  app.manage(tray);
  auto w = std::make_shared<CountingWindow>();
  app.add_window(w);
  EXPECT_EQ(setup_app(app, {"zentrova", "--minimized"}).error(), "no bus");
  EXPECT_EQ(w->hides, 0);
}

// ---- launch at sign-in -----------------------------------------------------------------------

TEST(LaunchAtLogin, EnableReadBackDisable) {
  testing::TempHome home;
  EXPECT_FALSE(app_autostart().is_enabled().value());
  EXPECT_TRUE(autostart_set(true).value());
  EXPECT_TRUE(autostart_set(true).value());
  auto text = std::ifstream(app_autostart().entry_path());
  std::string all((std::istreambuf_iterator<char>(text)), {});
  EXPECT_NE(all.find(" --minimized\n"), std::string::npos);
  EXPECT_NE(all.find("Exec="), std::string::npos);
  EXPECT_FALSE(autostart_set(false).value());
  // Switched off by the desktop.
  ASSERT_TRUE(autostart_set(true).value());
  std::ofstream(app_autostart().entry_path(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(app_autostart().is_enabled().value());
}

TEST(LaunchAtLogin, ExecArgumentsAreQuoted) {
  EXPECT_EQ(platform::Autostart::quote_exec_arg("/usr/bin/zentrova"), "/usr/bin/zentrova");
  EXPECT_EQ(platform::Autostart::quote_exec_arg("/opt/my apps/z$x\"%"), "\"/opt/my apps/z\\$x\\\"%%\"");
}

// ---- old-version clean-up ------------------------------------------------------------------

TEST(LegacyCleanup, UninstallStringParsing) {
  const std::pair<const char*, const char*> rows[] = {
      {R"("C:\Programs\zentro.va\unins000.exe" /SILENT)", R"(C:\Programs\zentro.va\unins000.exe)"},
      {R"(C:\Programs\zentro.va\unins000.exe /SILENT /X)", R"(C:\Programs\zentro.va\unins000.exe)"},
      {"  /p/unins.sh  ", "/p/unins.sh"},
      {R"("unterminated)", "unterminated"},
      {"", ""},
      {"   ", ""},
      {R"("" /x)", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(uninstaller_path(in), out) << in;
}

struct LegacyRig {
  testing::TempDir dir;
  fs::path local = dir.path() / "local";
  fs::path cfg = dir.path() / "steam" / "cfg";
  std::vector<std::string> log;
  std::vector<std::string> killed;
  std::vector<std::pair<fs::path, std::vector<std::string>>> ran;
  LegacyEnv env;
  LegacyRig() {
    fs::create_directories(local);
    fs::create_directories(cfg);
    env.registry = platform::RegistryStore(dir.path() / "registry.json");
    env.local_app_data = local;
    env.config_folders = [this] { return std::vector<fs::path>{cfg}; };
    env.kill = [this](const std::string& n) { killed.push_back(n); };
    env.run = [this](const fs::path& p, const std::vector<std::string>& a) -> Status {
      ran.emplace_back(p, a);
      return {};
    };
    env.log = [this](const std::string& l) { log.push_back(l); };
  }
  fs::path program() const { return local / "Programs" / "zentro.va"; }
  fs::path make_uninstaller() {
    fs::create_directories(program());
    fs::path u = program() / "unins000.exe";
    std::ofstream(u) << "x";
    return u;
  }
};

TEST(LegacyCleanup, NoTracesNoMessageNoCommand) {
  LegacyRig rig;
  remove_legacy_v1(rig.env);
  EXPECT_TRUE(rig.log.empty());
  EXPECT_TRUE(rig.killed.empty());
}

TEST(LegacyCleanup, OnlyAConfigFile) {
  LegacyRig rig;
  std::ofstream(rig.cfg / "gamestate_integration_zentro.cfg") << "x";
  remove_legacy_v1(rig.env);
  EXPECT_EQ(rig.log, (std::vector<std::string>{"removing zentro.va v1"}));
  EXPECT_EQ(rig.killed, (std::vector<std::string>{"zentro.va.exe"}));
  EXPECT_FALSE(fs::exists(rig.cfg / "gamestate_integration_zentro.cfg"));
}

TEST(LegacyCleanup, UninstallerRunsAndTheProgramFolderStays) {
  LegacyRig rig;
  fs::path u = rig.make_uninstaller();
  ASSERT_TRUE(rig.env.registry.write_string(kLegacyUninstallKey, "UninstallString", "\"" + u.string() + "\" /SILENT").ok());
  ASSERT_TRUE(rig.env.registry.write_string(kLegacyRunKey, "zentro.va", "x").ok());
  fs::create_directories(rig.local / "zentro.va");
  remove_legacy_v1(rig.env);
  ASSERT_EQ(rig.ran.size(), 1u);
  EXPECT_EQ(rig.ran[0].first, u);
  EXPECT_EQ(rig.ran[0].second, (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
  EXPECT_TRUE(fs::exists(rig.program()));
  EXPECT_FALSE(fs::exists(rig.local / "zentro.va"));
  EXPECT_FALSE(rig.env.registry.read_string(kLegacyRunKey, "zentro.va"));
}

TEST(LegacyCleanup, MissingUninstallerRemovesTheProgramFolder) {
  LegacyRig rig;
  fs::create_directories(rig.program());
  ASSERT_TRUE(rig.env.registry.write_string(kLegacyUninstallKey, "UninstallString",
                                            (rig.program() / "gone.exe").string() + " /x").ok());
  remove_legacy_v1(rig.env);
  EXPECT_TRUE(rig.ran.empty());
  EXPECT_FALSE(fs::exists(rig.program()));
}

TEST(LegacyCleanup, NeverRunsAProgramOutsideTheOldFolder) {
  LegacyRig rig;
  fs::create_directories(rig.program());
  fs::path elsewhere = rig.dir.path() / "evil.sh";
  std::ofstream(elsewhere) << "x";
  ASSERT_TRUE(rig.env.registry.write_string(kLegacyUninstallKey, "UninstallString", elsewhere.string()).ok());
  remove_legacy_v1(rig.env);
  EXPECT_TRUE(rig.ran.empty());
  EXPECT_TRUE(fs::exists(elsewhere));
  // With no trusted uninstaller the folder is removed here.
  EXPECT_FALSE(fs::exists(rig.program()));
}

TEST(LegacyCleanup, RelativeOrEmptyDataFolderIsNeverUsed) {
  for (const char* bad : {"", "relative/dir", "."}) {
    LegacyRig rig;
    testing::TempDir cwd;
    fs::path old = fs::current_path();
    fs::current_path(cwd.path());
    fs::create_directories(cwd.path() / "relative" / "dir" / "zentro.va");
    fs::create_directories(cwd.path() / "zentro.va");
    rig.env.local_app_data = fs::path(bad);
    std::ofstream(rig.cfg / "gamestate_integration_zentro.cfg") << "x";
    remove_legacy_v1(rig.env);
    EXPECT_TRUE(fs::exists(cwd.path() / "relative" / "dir" / "zentro.va")) << bad;
    EXPECT_TRUE(fs::exists(cwd.path() / "zentro.va")) << bad;
    fs::current_path(old);
  }
}

TEST(LegacyCleanup, AFailedRemovalIsLoggedAndTheNextStepRuns) {
  LegacyRig rig;
  // A config "file" that is a non-empty folder cannot be removed with remove().
  fs::create_directories(rig.cfg / "gamestate_integration_zentro.cfg" / "x");
  fs::create_directories(rig.local / "zentro.va");
  remove_legacy_v1(rig.env);
  ASSERT_EQ(rig.log.size(), 2u);
  EXPECT_EQ(rig.log[1].rfind("could not remove " + (rig.cfg / "gamestate_integration_zentro.cfg").string() + ": ", 0), 0u);
  EXPECT_FALSE(fs::exists(rig.local / "zentro.va"));
}

}  // namespace
}  // namespace zentrova::shell

namespace zentrova::shell {
namespace {

TEST(DesktopEntry, HandlesTheLinkSchemeAndPassesTheLink) {
  std::ifstream in(testing::source_dir() / "data" / "zentrova.desktop");
  ASSERT_TRUE(in.good());
  std::string line, exec, mime;
  while (std::getline(in, line)) {
    if (line.rfind("Exec=", 0) == 0) exec = line;
    if (line.rfind("MimeType=", 0) == 0) mime = line;
  }
  EXPECT_EQ(exec, "Exec=zentrova %u");
  EXPECT_NE(mime.find("x-scheme-handler/zentrova;"), std::string::npos);
  EXPECT_TRUE(DeepLinks::is_link("zentrova://demo?x"));
  EXPECT_TRUE(DeepLinks::is_link("ZENTROVA://demo"));
  EXPECT_FALSE(DeepLinks::is_link("zentrova:"));
  EXPECT_FALSE(DeepLinks::is_link("zentrovax://demo"));
}

}  // namespace
}  // namespace zentrova::shell
