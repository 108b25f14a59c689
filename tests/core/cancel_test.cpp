/*
 * Tests CancelToken. Cancelling a token also cancels every child made from it, but never its
 * parent. wait_for returns true once the token is cancelled. An on_cancel callback runs once, does
 * not run after its handle is destroyed, and runs at once if it is registered after cancelling.
 */
#include "core/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zentrova {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, ChildrenFollowTheirParentButNotTheOtherWay) {
  CancelToken parent;
  CancelToken child = parent.child();
  CancelToken grandchild = child.child();
  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_FALSE(parent.cancelled());

  CancelToken other = parent.child();
  parent.cancel();
  EXPECT_TRUE(other.cancelled());
  EXPECT_TRUE(parent.child().cancelled());  // a child of a set token starts set
}

TEST(CancelToken, WaitEndsEarlyWhenSet) {
  CancelToken t;
  // Not cancelled yet, so the wait lasts the full 20 ms and returns false.
  EXPECT_FALSE(t.wait_for(20ms));
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    t.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.child().wait_for(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  setter.join();
  EXPECT_TRUE(t.wait_for(0ms));
}

TEST(CancelToken, CallbacksRunOnceAndNotAfterUnsubscribing) {
  CancelToken t;
  std::atomic<int> runs{0}, removed_runs{0};
  auto keep = t.on_cancel([&] { ++runs; });
  {
    // The handle leaves scope here, which unsubscribes the callback before cancel is called.
    auto gone = t.on_cancel([&] { ++removed_runs; });
  }
  t.cancel();
  t.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  int late = 0;
  auto at_once = t.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace zentrova
