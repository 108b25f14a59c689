// The timer queue: one thread that waits for the earliest planned job and, when it falls due,
// hands it to an executor (the task runtime's blocking pool), so a long job never holds up the
// ones behind it. Planned automatic clips and every other piece of delayed work go through it
// instead of a sleeping thread per job.
//
// Threads: every method may be called from any thread; the thread starts with the first job
// and is joined by `stop` (or the destructor). Jobs still waiting at `stop` are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zentrova::host {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Executor = std::function<void(std::function<void()>)>;

  explicit TimerQueue(Executor executor) : executor_(std::move(executor)) {}
  ~TimerQueue() { stop(); }
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Plans `work` for `delay` from now (at once for zero or less); answers the job's id, or 0
  // when the queue is stopped (the job is dropped). Jobs due at the same time run in the order
  // they were planned.
  std::uint64_t run_after(std::chrono::milliseconds delay, std::function<void()> work);

  // Takes a job back before it falls due; false when it already ran or never existed.
  bool cancel(std::uint64_t id);

  // Jobs waiting for their time.
  std::size_t pending() const;

  // Drops the waiting jobs and joins the thread; later jobs are refused.
  void stop();

 private:
  void loop(std::stop_token stop);

  Executor executor_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // Keyed by (due time, id): the first entry is the next job.
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> jobs_;
  std::uint64_t next_id_ = 1;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace zentrova::host
