// The task runtime: a fixed set of worker threads for asynchronous commands and other short
// tasks, and a growing pool for blocking work (files, processes, dialogs, downloads). A task
// that must wait for blocking work calls `blocking`, which runs the work on the blocking pool
// and waits for its result, so the worker's wait never starves the blocking pool.
//
// Threads: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace zentrova::host {

class ThreadPool {
 public:
  ThreadPool(std::size_t min_threads, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);

 private:
  void worker();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t workers = 4, std::size_t max_blocking = 64);

  // Starts a task on a worker thread; nobody joins it.
  void spawn(std::function<void()> task);

  // Starts blocking work on the blocking pool; nobody joins it.
  void spawn_blocking(std::function<void()> work);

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
  ThreadPool workers_;
  ThreadPool blocking_;
};

}  // namespace zentrova::host
