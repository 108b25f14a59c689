// The GTK main loop under Xvfb: work dispatched from another thread runs on the main thread,
// also when the main thread is not iterating at that moment.
#include <gtest/gtest.h>

#include <thread>

#include "host/gtk_main_loop.h"

namespace zentrova::host {
namespace {

TEST(GtkMainLoop, DispatchFromAWorkerAlwaysRunsOnTheMainThread) {
  auto created = GtkMainLoop::create();
  if (!created) GTEST_SKIP() << "no display";
  auto loop = std::move(created).value();
  for (int round = 0; round < 20; ++round) {
    std::thread::id ran_on;
    bool ran = false;
    // The main thread is busy here, not iterating: the job must wait for it.
    std::thread worker([&] { loop->dispatch([&] { ran_on = std::this_thread::get_id(), ran = true; }); });
    worker.join();
    ASSERT_TRUE(loop->run_until([&] { return ran; }, 5000));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  }
  // On the main thread itself the job runs at once.
  bool direct = false;
  loop->dispatch([&] { direct = true; });
  EXPECT_TRUE(direct);
}

}  // namespace
}  // namespace zentrova::host
