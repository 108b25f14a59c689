// Cancellation tokens: a shared flag that is set once and never cleared, with child tokens
// (setting a parent sets its children; setting a child leaves the parent alone), waits that end
// early when the token is set, and callbacks run when it is set (to wake a poll loop, say).
//
// Threads: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zentrova {

class CancelToken {
 public:
  // Removes its callback when it ends; once it has ended the callback is not running and
  // will not run.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void reset();

   private:
    friend class CancelToken;
    Subscription(std::weak_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<void> state_;
    std::uint64_t id_ = 0;
  };

  // A fresh, unset token.
  CancelToken();

  // A new token that is set when this one is (at once when this one already is).
  CancelToken child() const;

  void cancel() const;
  bool cancelled() const;

  // Waits until the token is set or the time has passed; true when it is set.
  bool wait_for(std::chrono::nanoseconds duration) const;

  // Runs `fn` once when the token is set: at once, on this thread, when it already is;
  // otherwise on the thread that sets it. `fn` must not wait for this token's subscribers.
  [[nodiscard]] Subscription on_cancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace zentrova
