#include "host/tasks.h"

namespace zentrova::host {

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads) : max_threads_(max_threads) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < min_threads; ++i) threads_.emplace_back([this] { worker(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { worker(); });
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
    if (jobs_.empty()) return;  // stopping, nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t max_blocking)
    : workers_(workers, workers), blocking_(0, max_blocking) {}

void TaskRuntime::spawn(std::function<void()> task) { workers_.post(std::move(task)); }

void TaskRuntime::spawn_blocking(std::function<void()> work) { blocking_.post(std::move(work)); }

}  // namespace zentrova::host
