/*
 * Plans delayed jobs in a map ordered by due time and then id, so the first entry is always the
 * next job. A single thread, started with the first job, sleeps until that entry falls due and
 * hands its work to the executor outside the lock. Stop marks the queue stopped, empties the map
 * and joins the thread, after which run_after refuses new work.
 */
#include "host/timer_queue.h"

#include <system_error>

#include "core/log.h"

namespace zentrova::host {

std::uint64_t TimerQueue::run_after(std::chrono::milliseconds delay, std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (stopped_) return 0;
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token st) { loop(std::move(st)); });
    } catch (const std::system_error& e) {
      log_line("tasks", std::string("could not start the timer thread: ") + e.what());
      return 0;
    }
  }
  const std::uint64_t id = next_id_++;
  // A negative delay counts as zero: -5 ms makes the job due now.
  const auto due = Clock::now() + (delay.count() > 0 ? delay : std::chrono::milliseconds(0));
  // Only a job earlier than the current head wakes the thread, which may be sleeping until the
  // head's time.
  const bool earliest = jobs_.empty() || due < jobs_.begin()->first.first;
  jobs_.emplace(std::make_pair(due, id), std::move(work));
  if (earliest) cv_.notify_all();
  return id;
}

bool TimerQueue::cancel(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // A linear scan: the map is keyed by time first, so an id alone cannot be looked up.
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (it->first.second == id) {
      jobs_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t TimerQueue::pending() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void TimerQueue::stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    jobs_.clear();
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

void TimerQueue::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (jobs_.empty()) {
      cv_.wait(lock, stop, [this] { return !jobs_.empty(); });
      continue;
    }
    const auto due = jobs_.begin()->first.first;
    if (Clock::now() < due) {
      // Wakes early when an earlier job arrives or the queue stops.
      cv_.wait_until(lock, stop, due, [this, due] { return jobs_.empty() || jobs_.begin()->first.first < due; });
      continue;
    }
    auto work = std::move(jobs_.begin()->second);
    jobs_.erase(jobs_.begin());
    lock.unlock();
    executor_(std::move(work));
    lock.lock();
  }
}

}  // namespace zentrova::host
