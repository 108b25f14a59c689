// A bound on transfers in flight: at most `limit` jobs of one queue run at once; the others wait
// their turn, in the order they came, without holding a thread, and at most `max_waiting` of them
// (a job past that is refused). A job that ends starts the next one. Each job brings the way it
// is started (the task runtime's blocking pool, say), so the queue needs no runtime of its own
// and may outlive the one that started its first job.
//
// Threads: `submit` may be called from any thread; jobs run wherever their starter puts them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zentrova::net {

class TransferQueue {
 public:
  using Job = std::function<void()>;
  // Runs a job somewhere else (it must not run it on the calling thread while it holds a lock).
  using Starter = std::function<void(Job)>;

  TransferQueue(std::size_t limit, std::size_t max_waiting);
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Starts the job now when fewer than `limit` run, else queues it; false (and the job is
  // dropped) when `max_waiting` jobs already wait. A starter that throws gives its slot back and
  // the exception to the caller.
  bool submit(Starter start, Job job);

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct State {
    std::mutex mu;
    std::size_t limit = 1;
    std::size_t max_waiting = 0;
    std::size_t running = 0;
    std::deque<std::pair<Starter, Job>> waiting;
  };
  static void launch(const std::shared_ptr<State>& state, Starter start, Job job);
  static void job_ended(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace zentrova::net
