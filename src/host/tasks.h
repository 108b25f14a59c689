// The task runtime: a fixed set of worker threads for asynchronous commands and other short
// tasks, a growing pool for blocking work (files, processes, dialogs, downloads) and the timer
// queue for delayed work. A task that must wait for blocking work calls `blocking`, which runs
// the work on the blocking pool and waits for its result, so the worker's wait never starves
// the blocking pool. Work that waits for the outside world (a connection, a device) watches
// `stop_token` and ends when the runtime shuts down.
//
// Threads: every method may be called from any thread; `shutdown` (or the destructor) stops
// the timer queue, then waits for the workers and the blocking pool to finish what they hold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/timer_queue.h"

namespace zentrova::host {

class ThreadPool {
 public:
  ThreadPool(std::size_t min_threads, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);

  // Runs what is queued, then joins every thread; later jobs run on the calling thread.
  void shutdown();

 private:
  void worker();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t alive_ = 0;  // threads that have not returned
  std::size_t max_threads_;
  bool stopping_ = false;
};

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t workers = 4, std::size_t max_blocking = 64);
  ~TaskRuntime() { shutdown(); }

  // Starts a task on a worker thread.
  void spawn(std::function<void()> task);

  // Starts blocking work on the blocking pool.
  void spawn_blocking(std::function<void()> work);

  // Starts `work` on the blocking pool once `delay` has passed (the timer queue's one thread
  // waits, nobody sleeps). Answers an id for `cancel_timer`, 0 after shutdown.
  std::uint64_t run_after(std::chrono::milliseconds delay, std::function<void()> work);
  bool cancel_timer(std::uint64_t id) { return timers_.cancel(id); }

  // Set once the runtime shuts down.
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Stops the timer queue (waiting jobs are dropped), asks waiting work to end, and joins the
  // workers and then the blocking pool. Idempotent.
  void shutdown();

  // Runs blocking work on the blocking pool and waits for its result.
  template <class F>
  auto blocking(F&& work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    std::future<R> fut = task->get_future();
    blocking_.post([task] { (*task)(); });
    return fut.get();
  }

 private:
  std::stop_source stop_;
  ThreadPool workers_;
  ThreadPool blocking_;
  // Last: stopped first, so no job falls due into pools that are gone.
  TimerQueue timers_;
};

}  // namespace zentrova::host
