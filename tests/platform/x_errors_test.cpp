// Xlib's process-wide error handler behind one lock: traps on two connections that overlap
// in time each see exactly their own errors, and an error of a connection without a trap goes
// to the handler that was there before, never swallowed by someone else's trap.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// After the test framework: Xlib's macros (None, Status, ...) would clash with its names.
#include <X11/Xlib.h>

#include "platform/x_errors.h"

namespace zentrova::platform {
namespace {

// A window id that existed once and is gone: requests on it fail with BadWindow.
Window gone_window(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(d, w);
  XSync(d, False);
  return w;
}

struct Connection {
  Display* d = XOpenDisplay(nullptr);
  ~Connection() {
    if (d) XCloseDisplay(d);
  }
};

TEST(XErrorTrap, OverlappingTrapsEachSeeTheirOwnConnectionsErrors) {
  Connection a, b;
  if (!a.d || !b.d) GTEST_SKIP() << "no X display";
  const Window gone_a = gone_window(a.d);
  std::atomic<int> wrong{0};
  auto run = [&wrong](Display* d, Window gone, bool provoke) {
    for (int i = 0; i < 300; ++i) {
      XErrorTrap trap(d);
      if (provoke) XMapWindow(d, gone);
      const int got = trap.sync();
      if (got != (provoke ? BadWindow : 0)) ++wrong;
    }
  };
  // One connection fails every request while the other never does: with a handler shared
  // between traps without one lock, an error lands in the other trap or is lost.
  std::thread failing(run, a.d, gone_a, true);
  std::thread clean(run, b.d, None, false);
  failing.join();
  clean.join();
  EXPECT_EQ(wrong, 0);
}

std::atomic<int> g_before_handler_errors{0};
int before_handler(Display*, XErrorEvent*) {
  ++g_before_handler_errors;
  return 0;
}

TEST(XErrorTrap, AnErrorOfAnotherConnectionGoesToTheHandlerBefore) {
  Connection trapped, other;
  if (!trapped.d || !other.d) GTEST_SKIP() << "no X display";
  XErrorHandler original;
  {
    auto lock = lock_x_handlers();
    original = XSetErrorHandler(before_handler);  // as a toolkit installs its own at start
  }
  const Window gone = gone_window(other.d);
  std::mutex mu;
  std::condition_variable cv;
  bool trap_open = false, done = false;
  std::thread holder([&] {
    XErrorTrap trap(trapped.d);
    std::unique_lock lock(mu);
    trap_open = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
    EXPECT_EQ(trap.sync(), 0);  // the other connection's error is not this trap's
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return trap_open; });
  }
  XMapWindow(other.d, gone);
  XSync(other.d, False);
  EXPECT_EQ(g_before_handler_errors, 1);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  holder.join();
  auto lock = lock_x_handlers();
  XSetErrorHandler(original);
}

}  // namespace
}  // namespace zentrova::platform
