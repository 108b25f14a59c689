// The bound on transfers in flight: at most `limit` jobs run, the others wait in order without a
// thread, a full waiting list refuses, an ended job (even one that threw) starts the next, and a
// starter that fails gives its slot back.
#include "net/transfer_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace zentrova::net {
namespace {

// Jobs that wait for the test to let them end, each on a thread the test owns and joins.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;  // how many jobs may end
  int running = 0;
  int most = 0;
  std::vector<int> started;
  std::vector<std::jthread> threads;

  TransferQueue::Starter starter() {
    return [this](TransferQueue::Job job) {
      std::lock_guard lock(mu);
      threads.emplace_back(std::move(job));
    };
  }
  TransferQueue::Job job(int n) {
    return [this, n] {
      std::unique_lock lock(mu);
      started.push_back(n);
      most = std::max(most, ++running);
      cv.wait(lock, [&] { return open > 0; });
      --open;
      --running;
    };
  }
  void let_end(int n) {
    {
      std::lock_guard lock(mu);
      open += n;
    }
    cv.notify_all();
  }
  std::size_t started_count() {
    std::lock_guard lock(mu);
    return started.size();
  }
  void join() {
    std::vector<std::jthread> all;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (threads.empty()) return;
        all.swap(threads);
      }
      all.clear();  // joins; an ending job may have started another thread meanwhile
    }
  }
};

TEST(TransferQueue, RunsAtMostItsLimitAndTheRestInOrder) {
  Gate gate;
  TransferQueue queue(2, 3);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(queue.submit(gate.starter(), gate.job(i)));
  EXPECT_FALSE(queue.submit(gate.starter(), gate.job(6)));  // three wait already
  EXPECT_EQ(queue.running(), 2u);
  EXPECT_EQ(queue.waiting(), 3u);
  ASSERT_TRUE(testing::wait_until([&] { return gate.started_count() == 2; }));
  // One job ends at a time: each end starts the job that waited longest.
  for (std::size_t started = 3; started <= 5; ++started) {
    gate.let_end(1);
    ASSERT_TRUE(testing::wait_until([&] { return gate.started_count() == started; }));
    EXPECT_EQ(queue.running(), 2u);
    EXPECT_EQ(queue.waiting(), 5 - started);
  }
  gate.let_end(2);
  ASSERT_TRUE(testing::wait_until([&] { return queue.running() == 0; }));
  gate.join();
  EXPECT_EQ(gate.most, 2);
  EXPECT_EQ(std::vector<int>(gate.started.begin() + 2, gate.started.end()), (std::vector<int>{3, 4, 5}));
}

TEST(TransferQueue, AJobThatThrowsOrAStarterThatFailsGivesItsSlotBack) {
  Gate gate;
  TransferQueue queue(1, 10);
  ASSERT_TRUE(queue.submit(gate.starter(), [] { throw std::runtime_error("job failed"); }));
  ASSERT_TRUE(testing::wait_until([&] { return queue.running() == 0; }));
  EXPECT_THROW(queue.submit([](TransferQueue::Job) { throw std::runtime_error("no thread"); }, gate.job(1)),
               std::runtime_error);
  EXPECT_EQ(queue.running(), 0u);
  // A waiting job whose starter fails runs on the thread of the job that ended before it.
  ASSERT_TRUE(queue.submit(gate.starter(), gate.job(2)));
  ASSERT_TRUE(queue.submit([](TransferQueue::Job) { throw std::runtime_error("no thread"); }, gate.job(3)));
  gate.let_end(2);
  ASSERT_TRUE(testing::wait_until([&] { return queue.running() == 0; }));
  gate.join();
  EXPECT_EQ(gate.started, (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace zentrova::net
