#include "demos/valve_runs.h"

#include <exception>
#include <system_error>

#include "core/log.h"

namespace zentrova::demos {

ValveListRuns::~ValveListRuns() {
  closed_.cancel();
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
}

void ValveListRuns::request(Run run, Reply reply) {
  std::unique_lock lock(mu_);
  if (closing_) {
    // The queue is going: no helper is started only to be stopped.
    lock.unlock();
    reply(Listed(DemoError::cancelled));
    return;
  }
  next_ = std::move(run);
  waiting_.push_back(std::move(reply));
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      log_line("valve", std::string("could not start the match list thread: ") + e.what());
      // Nobody would run it: answered as a helper that gave no result.
      auto replies = std::move(waiting_);
      waiting_.clear();
      lock.unlock();
      for (auto& r : replies) r(Listed(DemoError::gc_timeout));
      return;
    }
  }
  lock.unlock();
  cv_.notify_all();
}

void ValveListRuns::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
    if (closing_) {
      // Requests that waited for a run the queue's end will not start are answered at once.
      std::vector<Reply> replies = std::move(waiting_);
      waiting_.clear();
      next_ = nullptr;
      lock.unlock();
      for (auto& r : replies) r(Listed(DemoError::cancelled));
      return;
    }
    Run run = std::move(next_);
    next_ = nullptr;
    std::vector<Reply> replies = std::move(waiting_);
    waiting_.clear();
    ++runs_;
    lock.unlock();
    // Closing stops the run at once: its requests are answered with what a stopped run gives.
    Listed listed(DemoError::gc_timeout);
    try {
      listed = run(closed_);
    } catch (const std::exception& e) {
      log_line("valve", std::string("the match list run failed: ") + e.what());
    }
    for (auto& r : replies) r(listed);
    replies.clear();
    lock.lock();
  }
}

std::size_t ValveListRuns::runs_started() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::size_t ValveListRuns::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace zentrova::demos
