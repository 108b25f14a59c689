// The real application under Xvfb: it loads its page, the page calls a command through the
// bridge and receives an event (the start-up self-test), a screenshot of the window is saved
// into the build folder, a second launch hands a link to the running instance and ends with 0,
// "--minimized" starts hidden, and a restart comes back as the one running instance.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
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
  fs::path shot = testing::build_dir() / "zentrova-window.png";
  fs::remove(shot);
  ASSERT_EQ(shell("import -window root '" + shot.string() + "'"), 0);
  EXPECT_GT(fs::file_size(shot), 1000u);

  Child second = launch({"zentrova://demo?name=match%201.dem&size=12&player=7&round=3"}, log("second"));
  EXPECT_EQ(wait_exit(second), 0) << second.text();
  EXPECT_TRUE(first.wait_for("link received: zentrova://demo?name=match%201.dem&size=12&player=7&round=3", 1, 10s))
      << first.text();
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
  EXPECT_TRUE(first.wait_for("link received: zentrova://demo?after=restart", 1, 10s)) << first.text();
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
