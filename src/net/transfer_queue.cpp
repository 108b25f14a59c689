#include "net/transfer_queue.h"

#include <algorithm>
#include <utility>

namespace zentrova::net {

TransferQueue::TransferQueue(std::size_t limit, std::size_t max_waiting) : state_(std::make_shared<State>()) {
  state_->limit = std::max<std::size_t>(limit, 1);
  state_->max_waiting = max_waiting;
}

bool TransferQueue::submit(Starter start, Job job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->running >= state_->limit) {
      if (state_->waiting.size() >= state_->max_waiting) return false;
      state_->waiting.emplace_back(std::move(start), std::move(job));
      return true;
    }
    ++state_->running;
  }
  try {
    launch(state_, std::move(start), std::move(job));
  } catch (...) {
    std::lock_guard lock(state_->mu);
    --state_->running;
    throw;
  }
  return true;
}

std::size_t TransferQueue::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::size_t TransferQueue::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.size();
}

void TransferQueue::launch(const std::shared_ptr<State>& state, Starter start, Job job) {
  start([state, job = std::move(job)] {
    try {
      job();
    } catch (...) {
      // A job reports its own failures; the slot is given back all the same.
    }
    job_ended(state);
  });
}

void TransferQueue::job_ended(const std::shared_ptr<State>& state) {
  for (;;) {
    std::pair<Starter, Job> next;
    {
      std::lock_guard lock(state->mu);
      if (state->waiting.empty()) {
        --state->running;
        return;
      }
      next = std::move(state->waiting.front());  // the slot passes to it
      state->waiting.pop_front();
    }
    try {
      launch(state, std::move(next.first), next.second);
      return;
    } catch (...) {
      // It could not be started where it asked to be: it runs here, on the thread this slot
      // already holds, rather than being lost.
    }
    try {
      next.second();
    } catch (...) {
    }
  }
}

}  // namespace zentrova::net
