// Global hotkeys on the X server (Xvfb): grabs, their lock-key variants, a key held by another
// client, presses reported through XTEST.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/hotkeys.h"
#include "platform/monitors.h"
#include "platform/x_errors.h"
#include "support/private_display.h"
#include "support/temp_home.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#undef Status

namespace zentrova::platform {
namespace {

TEST(Shortcut, ParsesNamesAndModifiers) {
  struct Row {
    const char* text;
    bool ok;
    unsigned long sym;
    unsigned mods;
  };
  const Row rows[] = {
      {"F8", true, XK_F8, 0},
      {"f9", true, XK_F9, 0},
      {"Ctrl+Shift+F9", true, XK_F9, ControlMask | ShiftMask},
      {"alt+s", true, XK_s, Mod1Mask},
      {"Super+Space", true, XK_space, Mod4Mask},
      {"Ctrl++", true, XK_plus, ControlMask},
      {"Hyper+F1", false, 0, 0},
      {"", false, 0, 0},
      {"Ctrl+", false, 0, 0},
      {"NoSuchKey", false, 0, 0},
  };
  for (const auto& r : rows) {
    auto s = parse_shortcut(r.text);
    EXPECT_EQ(s.ok(), r.ok) << r.text;
    if (s && r.ok) {
      EXPECT_EQ(s->keysym, r.sym) << r.text;
      EXPECT_EQ(s->modifiers, r.mods) << r.text;
    }
  }
}

class Hotkeys : public ::testing::Test {
 protected:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, GlobalHotkeys::Edge>> seen;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  }
  GlobalHotkeys::Handler handler() {
    return [this](int id, GlobalHotkeys::Edge e) {
      std::lock_guard lock(mu);
      seen.emplace_back(id, e);
      cv.notify_all();
    };
  }
};

TEST_F(Hotkeys, PressAndReleaseReachTheHandlerAlsoWithNumLock) {
  auto hk = GlobalHotkeys::open(handler());
  ASSERT_TRUE(hk.ok()) << hk.error();
  // F7: the recorder's defaults (F8, F9) stay free for tests running beside this one.
  auto id = (*hk)->register_shortcut(parse_shortcut("F7").value());
  ASSERT_TRUE(id.ok()) << id.error();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  KeyCode f7 = XKeysymToKeycode(d, XK_F7);
  KeyCode num = XKeysymToKeycode(d, XK_Num_Lock);
  // Plain, then with NumLock on.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      XTestFakeKeyEvent(d, num, True, 0);
      XTestFakeKeyEvent(d, num, False, 0);
    }
    XTestFakeKeyEvent(d, f7, True, 0);
    XTestFakeKeyEvent(d, f7, False, 0);
    XSync(d, False);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= 2u * (round + 1); }))
        << "round " << round;
  }
  XTestFakeKeyEvent(d, num, True, 0);
  XTestFakeKeyEvent(d, num, False, 0);
  XSync(d, False);
  XCloseDisplay(d);
  EXPECT_EQ(seen[0], std::make_pair(*id, GlobalHotkeys::Edge::pressed));
  EXPECT_EQ(seen[1], std::make_pair(*id, GlobalHotkeys::Edge::released));
  EXPECT_TRUE((*hk)->unregister(*id).ok());
  EXPECT_FALSE((*hk)->unregister(*id).ok());
}

TEST_F(Hotkeys, AKeyAnotherClientHoldsIsUnavailable) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  KeyCode f6 = XKeysymToKeycode(other, XK_F6);
  XGrabKey(other, f6, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto hk = GlobalHotkeys::open(handler());
  ASSERT_TRUE(hk.ok());
  auto taken = (*hk)->register_shortcut(parse_shortcut("Ctrl+F6").value());
  EXPECT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "unavailable");
  // Another combination of the same key is still free, and the failed one left no grab behind.
  EXPECT_TRUE((*hk)->register_shortcut(parse_shortcut("Shift+F6").value()).ok());
  XUngrabKey(other, f6, ControlMask, DefaultRootWindow(other));
  XSync(other, False);
  XCloseDisplay(other);
  EXPECT_TRUE((*hk)->register_shortcut(parse_shortcut("Ctrl+F6").value()).ok());
}

// The server goes away under open connections: nothing ends the process, the hotkeys' thread
// stops, every later call answers at once, and the connections close.
TEST(DisplayLoss, ConnectionsOutliveTheirServer) {
  testing::TempHome home;
  testing::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  home.set_env("DISPLAY", display.name());
  auto keys = GlobalHotkeys::open([](int, GlobalHotkeys::Edge) {});
  ASSERT_TRUE(keys.ok()) << keys.error();
  auto shortcut = parse_shortcut("Ctrl+Alt+F9");
  ASSERT_TRUE(shortcut.ok());
  ASSERT_TRUE((*keys)->register_shortcut(*shortcut).ok());
  Display* other = open_display(display.name().c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(display_reachable());
  EXPECT_FALSE(list_monitors().empty());

  display.kill();
  XSync(other, False);  // meets the broken connection on this thread
  EXPECT_TRUE(display_lost(other));
  EXPECT_FALSE(display_reachable());
  EXPECT_TRUE(list_monitors().empty());
  // The hotkeys' thread meets it on its own; registering answers without the server.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Result<int> again = error("not tried");
  while (std::chrono::steady_clock::now() < deadline) {
    again = (*keys)->register_shortcut(*shortcut);
    if (!again.ok()) break;
    (void)(*keys)->unregister(*again);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(again.ok());
  keys->reset();
  close_display(other);
}

}  // namespace
}  // namespace zentrova::platform
