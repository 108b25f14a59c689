// The timer queue and the task runtime's delayed work: order, cancelling, one waiting thread
// for many jobs, and a stop that drops what waits and joins.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "host/tasks.h"
#include "host/timer_queue.h"
#include "support/wait.h"

namespace zentrova::host {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count to compare with after threads of our own came and went. A runtime helper may start
// a thread of its own at the process's first thread start (the thread sanitizer does) and keep
// it: one thread started and joined first, so that such a thread is in this count too.
std::size_t baseline_thread_count() {
  std::thread([] {}).join();
  return thread_count();
}

// An executor that runs each due job on the queue's thread and records the order.
struct Recorder {
  std::mutex mu;
  std::vector<int> order;
  void add(int v) {
    std::lock_guard lock(mu);
    order.push_back(v);
  }
  std::vector<int> get() {
    std::lock_guard lock(mu);
    return order;
  }
};

TEST(TimerQueue, JobsRunByDueTimeThenByPlanningOrder) {
  Recorder rec;
  TimerQueue q([](std::function<void()> job) { job(); });
  q.run_after(120ms, [&] { rec.add(3); });
  q.run_after(0ms, [&] { rec.add(1); });
  q.run_after(60ms, [&] { rec.add(2); });
  q.run_after(120ms, [&] { rec.add(4); });
  ASSERT_TRUE(zentrova::testing::wait_until([&] { return rec.get().size() == 4; }));
  EXPECT_EQ(rec.get(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(TimerQueue, AnEarlierJobWakesTheWaitingThread) {
  Recorder rec;
  TimerQueue q([](std::function<void()> job) { job(); });
  q.run_after(60s, [&] { rec.add(9); });
  const auto start = std::chrono::steady_clock::now();
  q.run_after(20ms, [&] { rec.add(1); });
  ASSERT_TRUE(zentrova::testing::wait_until([&] { return !rec.get().empty(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(rec.get(), std::vector<int>{1});
  EXPECT_EQ(q.pending(), 1u);
}

TEST(TimerQueue, CancelTakesAJobBackAndStopDropsTheRest) {
  std::atomic<int> ran{0};
  TimerQueue q([](std::function<void()> job) { job(); });
  auto id = q.run_after(50ms, [&] { ++ran; });
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(q.cancel(id));
  EXPECT_FALSE(q.cancel(id));
  q.run_after(30s, [&] { ++ran; });
  EXPECT_EQ(q.pending(), 1u);
  const auto start = std::chrono::steady_clock::now();
  q.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(q.pending(), 0u);
  EXPECT_EQ(q.run_after(0ms, [&] { ++ran; }), 0u);
  EXPECT_EQ(ran, 0);
}

TEST(TaskRuntime, ManyPlannedJobsShareOneWaitingThread) {
  TaskRuntime rt(1, 8);
  const std::size_t before = thread_count();
  for (int i = 0; i < 50; ++i) rt.run_after(30s, [] {});
  EXPECT_EQ(thread_count(), before + 1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) rt.run_after(std::chrono::milliseconds(i), [&] { ++ran; });
  EXPECT_TRUE(zentrova::testing::wait_until([&] { return ran == 20; }));
}

TEST(TaskRuntime, ShutdownEndsWaitingWorkAndJoinsEveryThread) {
  const std::size_t before = baseline_thread_count();
  std::atomic<bool> saw_stop{false};
  {
    TaskRuntime rt(2, 4);
    rt.run_after(30s, [] {});
    rt.spawn_blocking([&, token = rt.stop_token()] {
      while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
      saw_stop = true;
    });
    rt.shutdown();
    EXPECT_TRUE(saw_stop);
    EXPECT_EQ(thread_count(), before);
    // After shutdown a job still runs (here) instead of being lost.
    bool ran = false;
    rt.spawn([&] { ran = true; });
    EXPECT_TRUE(ran);
  }
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace zentrova::host
