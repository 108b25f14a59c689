#include "host/tasks.h"

namespace zentrova::host {

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads) : max_threads_(max_threads) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < min_threads; ++i) {
    threads_.emplace_back([this] { worker(); });
    ++alive_;
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A job that runs while the pool drains may post more work (and so start a thread): join
  // until no thread is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::unique_lock lock(mu_);
    if (stopping_ && alive_ == 0) {
      // Shut down: nobody would take the job, so it runs here rather than being lost.
      lock.unlock();
      job();
      return;
    }
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && alive_ < max_threads_) {
      threads_.emplace_back([this] { worker(); });
      ++alive_;
    }
  }
  cv_.notify_one();
}

void ThreadPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) {  // stopping, nothing left
      --alive_;
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t max_blocking)
    : workers_(workers, workers),
      blocking_(0, max_blocking),
      timers_([this](std::function<void()> job) { blocking_.post(std::move(job)); }) {}

void TaskRuntime::spawn(std::function<void()> task) { workers_.post(std::move(task)); }

void TaskRuntime::spawn_blocking(std::function<void()> work) { blocking_.post(std::move(work)); }

std::uint64_t TaskRuntime::run_after(std::chrono::milliseconds delay, std::function<void()> work) {
  return timers_.run_after(delay, std::move(work));
}

void TaskRuntime::shutdown() {
  timers_.stop();
  stop_.request_stop();
  workers_.shutdown();
  blocking_.shutdown();
}

}  // namespace zentrova::host
