// The real application under Xvfb: it loads its page, the page calls a command through the
// bridge and receives an event (the start-up self-test), a screenshot of the window shows what
// the page draws (kept in the build folder), a second launch hands a link to the running instance
// and ends with 0, "--minimized" starts hidden, a restart comes back as the one running instance,
// and SIGTERM during a recording ends it in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "shell/tray.h"
#include "support/temp_home.h"

namespace zentrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  fs::path log;
  ~Child() { stop(); }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      for (int i = 0; i < 100 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      pid = -1;
    }
  }
  std::string text() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until the log holds the text `count` times.
  bool wait_for(const std::string& needle, int count = 1, std::chrono::milliseconds limit = 60s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string t = text();
      int n = 0;
      for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
      if (n >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

Child launch(const std::vector<std::string>& args, const fs::path& log,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
  Child c;
  c.log = log;
  c.pid = ::fork();
  if (c.pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    std::string exe = (testing::build_dir() / "app" / "zentrova").string();
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  return c;
}

int wait_exit(Child& c, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = ::waitpid(c.pid, &st, WNOHANG);
    if (r == c.pid) {
      c.pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// Whether the process shows a window (x11 tests may run beside each other: match by pid).
bool has_visible_window(pid_t pid) {
  return std::system(("xdotool search --onlyvisible --pid " + std::to_string(pid) + " >/dev/null").c_str()) == 0;
}

int shell(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

Json self_test_line(const std::string& log, int which = 1) {
  std::size_t at = std::string::npos;
  for (int i = 0; i < which; ++i) at = log.find("zentrova: self-test ", at == std::string::npos ? 0 : at + 1);
  if (at == std::string::npos) return nullptr;
  auto start = at + std::string("zentrova: self-test ").size();
  return Json::parse(log.substr(start, log.find('\n', start) - start), nullptr, false);
}

// What a screenshot of the page shows, by colour.
struct Drawn {
  std::uint32_t width = 0, height = 0;
  double background = 0;  // share of pixels of the page's background
  double panels = 0;      // share of pixels of the status panels
  int heading_text = 0;   // light pixels in the top 80 rows (the heading)
  int error_text = 0;     // pixels of the error colour
  int status_rows = 0;    // height of the first panel (the status): one line while it waits
  bool looks_right() const {
    return background > 0.5 && panels > 0.01 && heading_text > 50 && error_text == 0 && status_rows > 150;
  }
};

Drawn measure_page(const fs::path& png) {
  std::ifstream in(png, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto picture = shell::decode_png(bytes);
  Drawn d;
  if (!picture || picture->width == 0 || picture->height == 0) return d;
  d.width = picture->width;
  d.height = picture->height;
  auto near = [](const std::uint8_t* p, int r, int g, int b, int tolerance) {
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
  };
  std::size_t background = 0, panels = 0;
  for (std::uint32_t y = 0; y < d.height; ++y) {
    for (std::uint32_t x = 0; x < d.width; ++x) {
      const std::uint8_t* p = &picture->rgba[(static_cast<std::size_t>(y) * d.width + x) * 4];
      if (near(p, 0x14, 0x16, 0x1b, 2)) ++background;
      if (near(p, 0x1d, 0x20, 0x27, 2)) ++panels;
      if (y < 80 && p[0] > 180 && p[1] > 180 && p[2] > 180) ++d.heading_text;
      if (p[0] > 200 && p[1] > 90 && p[1] < 150 && p[2] > 80 && p[2] < 140) ++d.error_text;
    }
  }
  // The first run of panel rows down the column just inside the panels' left edge.
  const std::uint32_t column = std::min<std::uint32_t>(28, d.width - 1);
  bool in_panel = false;
  for (std::uint32_t y = 0; y < d.height; ++y) {
    const bool panel = near(&picture->rgba[(static_cast<std::size_t>(y) * d.width + column) * 4], 0x1d, 0x20, 0x27, 2);
    if (panel) {
      in_panel = true;
      ++d.status_rows;
    } else if (in_panel) {
      break;
    }
  }
  const double all = static_cast<double>(d.width) * d.height;
  d.background = static_cast<double>(background) / all;
  d.panels = static_cast<double>(panels) / all;
  return d;
}

class App : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::TempDir runtime;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ::chmod(runtime.path().c_str(), 0700);
    home.set_env("XDG_RUNTIME_DIR", runtime.path().string());
    // These runs record nothing: no capture at launch.
    fs::create_directories(home.config() / "com.quillbrook.zentrova");
    std::ofstream(home.config() / "com.quillbrook.zentrova" / "recorder.json") << R"({"startOnLaunch": false})";
  }
  fs::path log(const std::string& name) { return runtime.path() / (name + ".log"); }
};

TEST_F(App, PageBridgeEventScreenshotAndASecondLaunchWithALink) {
  Child first = launch({}, log("first"), {{"ZENTROVA_SELF_TEST", "1"}});
  ASSERT_TRUE(first.wait_for("zentrova: self-test ")) << first.text();
  Json r = self_test_line(first.text());
  ASSERT_TRUE(r.is_object()) << first.text();
  EXPECT_TRUE(r["answer"].is_boolean()) << r.dump();                       // autostart_enabled
  EXPECT_EQ(r["unknown"], "Command no_such_command not found");
  EXPECT_EQ(r["refused"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_TRUE(r["payloadIntact"].get<bool>()) << r.dump();
  EXPECT_FALSE(r["pwned"].get<bool>());

  EXPECT_TRUE(has_visible_window(first.pid));
  // What the page draws: its dark background, the two panels, the light heading text, and no
  // error text (the status came through the bridge). A blank or white window fails.
  fs::path shot = testing::build_dir() / "zentrova-window.png";
  Drawn drawn;
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::remove(shot);
    ASSERT_EQ(shell("import -window \"$(xdotool search --onlyvisible --pid " + std::to_string(first.pid) +
                    " | head -n 1)\" '" + shot.string() + "'"),
              0);
    drawn = measure_page(shot);
    if (drawn.looks_right()) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GE(drawn.width, 1100u);
  EXPECT_GE(drawn.height, 700u);
  EXPECT_GT(drawn.background, 0.5) << "share of the page background #14161b";
  EXPECT_GT(drawn.panels, 0.01) << "share of the panels #1d2027";
  EXPECT_GT(drawn.heading_text, 50) << "light text pixels in the heading";
  EXPECT_EQ(drawn.error_text, 0) << "error-coloured text pixels";
  EXPECT_GT(drawn.status_rows, 150) << "the status panel holds the answer's lines";

  // The link reaches the running instance in its normalised form, and is not logged.
  Child second = launch({" ZENTROVA://demo?name=match 1.dem&size=12&player=7&round=3&token=t0k3n"}, log("second"));
  EXPECT_EQ(wait_exit(second), 0) << second.text();
  EXPECT_TRUE(first.wait_for(
      R"(self-test: deep link ["zentrova://demo?name=match%201.dem&size=12&player=7&round=3&token=t0k3n"])", 1, 10s))
      << first.text();
  EXPECT_EQ(first.text().find("t0k3n"), first.text().rfind("t0k3n")) << "the link is logged elsewhere too";
  // A second launch without a link hands over too.
  Child third = launch({"--minimized"}, log("third"));
  EXPECT_EQ(wait_exit(third), 0) << third.text();
}

TEST_F(App, MinimizedStartsHidden) {
  Child first = launch({"--minimized"}, log("min"), {{"ZENTROVA_SELF_TEST", "1"}});
  ASSERT_TRUE(first.wait_for("zentrova: self-test ")) << first.text();
  EXPECT_TRUE(self_test_line(first.text())["payloadIntact"].get<bool>());
  EXPECT_FALSE(has_visible_window(first.pid));
  // A second launch brings the hidden window forward.
  Child second = launch({}, log("min2"));
  EXPECT_EQ(wait_exit(second), 0);
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    shown = has_visible_window(first.pid);
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shown);
}

TEST_F(App, RestartComesBackAsTheOneInstance) {
  Child first = launch({}, log("restart"), {{"ZENTROVA_SELF_TEST", "restart"}});
  // The page asks for a restart after the first self-test; the new process runs it again.
  ASSERT_TRUE(first.wait_for("zentrova: self-test ", 2, 90s)) << first.text();
  EXPECT_TRUE(self_test_line(first.text(), 2)["payloadIntact"].get<bool>());
  EXPECT_EQ(::kill(first.pid, 0), 0);  // the same process, started anew in place
  Child second = launch({"zentrova://demo?after=restart"}, log("restart2"));
  EXPECT_EQ(wait_exit(second), 0) << second.text();
  EXPECT_TRUE(first.wait_for(R"(self-test: deep link ["zentrova://demo?after=restart"])", 1, 10s)) << first.text();
}

// The ffmpeg processes whose command line names this folder.
std::vector<pid_t> ffmpeg_writing_into(const fs::path& folder) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find("ffmpeg") != std::string::npos && cmd.find(folder.string()) != std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

std::vector<fs::path> segments_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".ts") out.push_back(e.path());
  }
  return out;
}

TEST_F(App, TerminationDuringARecordingLeavesAFinishedRingAndNoFfmpeg) {
  std::ofstream(home.config() / "com.quillbrook.zentrova" / "recorder.json")
      << R"({"startOnLaunch": true, "clipSeconds": 5, "fps": 30, "quality": "low", "gameAudio": false,
             "microphone": false, "autoClip": false, "autoClipDota": false, "gamesFirst": false})";
  const fs::path buffer = home.data() / "com.quillbrook.zentrova" / "buffer";
  Child app = launch({}, log("recording"));
  // Recording: ffmpeg runs and has closed at least one segment of two seconds.
  bool recording = false;
  for (int i = 0; i < 1200 && !recording; ++i) {
    recording = segments_in(buffer).size() >= 2 && !ffmpeg_writing_into(buffer).empty();
    if (!recording) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(recording) << app.text();
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  // The orderly exit: the exit handlers stop the capture, the process ends with 0.
  EXPECT_EQ(wait_exit(app, 30s), 0) << app.text();
  EXPECT_TRUE(ffmpeg_writing_into(buffer).empty());
  // Every segment of the ring is complete: it decodes to its end without an error.
  const auto segments = segments_in(buffer);
  ASSERT_FALSE(segments.empty());
  for (const auto& seg : segments) {
    const fs::path errors = runtime.path() / "decode.txt";
    EXPECT_EQ(shell("ffmpeg -nostdin -v error -i '" + seg.string() + "' -f null - 2>'" + errors.string() + "'"), 0)
        << seg;
    std::ifstream in(errors);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "") << seg;
  }
}

TEST_F(App, ValveHelperSwitchNeverOpensAWindow) {
  // Without a display a window could not even be tried: the helper ends on its own.
  home.set_env("DISPLAY", std::nullopt);
  // The switch with one argument where two paths belong: exit code 2, nothing loaded or written.
  Child helper = launch({"--zentrova-valve-matches", "--minimized"}, log("valve"));
  EXPECT_EQ(wait_exit(helper), 2) << helper.text();
}

}  // namespace
}  // namespace zentrova
