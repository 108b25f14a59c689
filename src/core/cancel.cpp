/*
 * Holds the cancellation state shared by CancelToken copies: a flag, a condition variable for
 * waiters, callbacks keyed by increasing ids and weak links to children. cancel takes effect once,
 * runs the callbacks outside the lock in id order and then cancels the children that still exist.
 */
#include "core/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zentrova {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // Callbacks are being run by `runner`; unsubscribing from another thread waits for them.
  bool running = false;
  std::thread::id runner;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;

  void cancel() {
    std::map<std::uint64_t, std::function<void()>> run;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      running = true;
      runner = std::this_thread::get_id();
      run.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    // Callbacks run unlocked so they may call back into the token. A callback that unsubscribes is
    // recognised through runner and does not wait on itself.
    for (auto& [id, fn] : run) fn();
    {
      std::lock_guard lock(mu);
      running = false;
    }
    cv.notify_all();
    // Children are cancelled only after this token's own callbacks have run, and expired children
    // are skipped.
    for (auto& k : kids) {
      if (auto child = k.lock()) child->cancel();
    }
  }

  void unsubscribe(std::uint64_t id) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    // Once this returns, the callback is neither registered nor running on another thread, so its
    // captures may be destroyed.
    cv.wait(lock, [&] { return !running || runner == std::this_thread::get_id(); });
  }
};

CancelToken::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  // An id of 0 marks an empty subscription; real ids start at 1.
  other.id_ = 0;
}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelToken::Subscription::~Subscription() { reset(); }

void CancelToken::Subscription::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) static_cast<CancelToken::State*>(s.get())->unsubscribe(id_);
  state_.reset();
  id_ = 0;
}

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto c = std::make_shared<State>();
  bool parent_set = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) {
      parent_set = true;
    } else {
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(c);
    }
  }
  // A child of an already cancelled token is cancelled at once, outside the parent's lock.
  if (parent_set) c->cancel();
  return CancelToken(c);
}

void CancelToken::cancel() const { s_->cancel(); }

bool CancelToken::cancelled() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

bool CancelToken::wait_for(std::chrono::nanoseconds duration) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, duration, [&] { return s_->cancelled; });
}

CancelToken::Subscription CancelToken::on_cancel(std::function<void()> fn) const {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
    }
  }
  // If the token is already cancelled, fn runs now on the caller's thread and the returned
  // subscription is empty.
  if (id == 0) {
    fn();
    return Subscription();
  }
  return Subscription(std::weak_ptr<void>(std::static_pointer_cast<void>(s_)), id);
}

}  // namespace zentrova
