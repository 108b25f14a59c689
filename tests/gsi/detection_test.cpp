// Game detection against the real system: a process named like a game found in /proc, and the
// foreground window's process through the X server.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "gsi/detection.h"
#include "platform/foreground_window.h"
#include "platform/processes.h"
#include "support/temp_home.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace zentrova::gsi {
namespace {

// A copy of `sleep` under a game's file name, running until the end of the test.
class FakeGame {
 public:
  FakeGame(const std::filesystem::path& dir, const std::string& name, bool windows_path) {
    std::filesystem::path exe = dir / name;
    std::filesystem::copy_file("/bin/sleep", exe);
    std::string argv0 = windows_path ? "Z:\\games\\bin\\win64\\" + name : exe.string();
    std::string secs = "60";
    char* argv[] = {argv0.data(), secs.data(), nullptr};
    posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ);
  }
  ~FakeGame() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(GameRunning, TheFirstKnownProcessOfTheListDecides) {
  using platform::ProcessEntry;
  EXPECT_EQ(first_known_game({{1, "systemd"}, {7, "dota2.exe"}, {9, "cs2.exe"}}), "dota2");
  EXPECT_EQ(first_known_game({{1, "bash"}, {2, "Cs2.exe"}}), "cs2");
  EXPECT_EQ(first_known_game({{1, "bash"}, {2, "cs2.exe.bak"}}), std::nullopt);
  EXPECT_EQ(first_known_game({}), std::nullopt);
}

// The real process list: a process started under a game's name (a Windows path as under
// Proton, or the native Linux name) is listed under that name, and then some game is running.
TEST(GameRunning, SeesAGameProcessInTheSystemList) {
  zentrova::testing::TempDir dir;
  struct Row {
    const char* file;
    bool windows_path;
  } rows[] = {{"dota2.exe", true}, {"cs2", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    FakeGame game(dir.path(), r.file, r.windows_path);
    ASSERT_GT(game.pid(), 0);
    auto name = platform::process_name(game.pid());
    for (int i = 0; i < 500 && name != std::optional<std::string>(r.file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // until exec has happened
      name = platform::process_name(game.pid());
    }
    EXPECT_EQ(name, r.file);
    auto all = platform::list_processes();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                            [&](const platform::ProcessEntry& p) { return p.pid == game.pid() && p.name == r.file; }));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    EXPECT_TRUE(game_running().has_value());
  }
}

TEST(ForegroundGame, NoneWithoutADisplay) {
  zentrova::testing::TempHome home;
  home.set_env("DISPLAY", std::nullopt);
  EXPECT_FALSE(platform::foreground_window_pid());
  EXPECT_FALSE(foreground_game());
}

// Needs an X server (the x11 label): the test acts as the window manager and marks a window of
// the fake game's process as the active one.
TEST(ForegroundGame, TheActiveWindowsProcessNamesTheGame) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  zentrova::testing::TempDir dir;
  FakeGame game(dir.path(), "cs2.exe", true);
  Window root = DefaultRootWindow(d);
  Window w = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
  unsigned long pid = static_cast<unsigned long>(game.pid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
  XSync(d, False);
  for (int i = 0; i < 500 && platform::process_name(game.pid()) != std::optional<std::string>("cs2.exe"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(platform::foreground_window_pid(), game.pid());
  EXPECT_EQ(foreground_game(), "cs2");

  // A window that went away answers none, and the process lives on.
  XDestroyWindow(d, w);
  XSync(d, False);
  EXPECT_FALSE(foreground_game());
  XDeleteProperty(d, root, active);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace zentrova::gsi
