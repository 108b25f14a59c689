// The avatar lookups of every "demo_movie_avatars" call. A fixed set of threads of their own
// (never the task runtime's: a call holds no worker and no blocking thread, and waits for none)
// runs at most `slots` lookups at once; the others wait their turn in order, at most
// `max_waiting` of them (an id past that is not looked up). Each call is answered exactly once:
// when its last lookup has ended, or when its time limit has passed, whichever comes first. At
// that moment its lookups still running are cancelled and those still waiting are dropped, so a
// call's answer never waits for a slot, and however many calls come, the threads, the waiting
// lookups and the answer times stay bounded.
//
// Threads: `start` may be called from any thread and never waits for a lookup. A reply runs on a
// lookup thread (the call's last lookup ended), on the lookups' timer thread (its time ran out)
// or on the caller's (nothing to look up); it must not wait for other lookups. The destructor
// cancels every call, answers those still open with what they found, and joins the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "host/timer_queue.h"

namespace zentrova::demos {

class AvatarLookups {
 public:
  // One id's lookup: the avatar URL, or nothing. It must end soon once `stop` is set.
  using Lookup = std::function<std::optional<std::string>(const std::string& id, const CancelToken& stop)>;
  // A call's answer: id -> URL for every lookup that found one in time.
  using Reply = std::function<void(std::map<std::string, std::string> found)>;

  AvatarLookups(std::size_t slots, std::size_t max_waiting);
  ~AvatarLookups();
  AvatarLookups(const AvatarLookups&) = delete;
  AvatarLookups& operator=(const AvatarLookups&) = delete;

  // Looks every id up (duplicates included) and replies once, within `limit`.
  void start(const std::vector<std::string>& ids, Lookup lookup, std::chrono::milliseconds limit, Reply reply);

  std::size_t running() const;  // lookups in progress
  std::size_t waiting() const;  // lookups waiting for a slot
  std::size_t threads() const;  // lookup threads started (at most `slots`)

 private:
  struct Call;
  struct Job {
    std::shared_ptr<Call> call;
    std::string id;
  };

  void worker();
  // Runs the job's lookup unless told not to (closing) or its call has ended, then counts it.
  void run(const Job& job, bool start_lookup);
  // Answers the call with what it has found (once), cancels its running lookups and drops its
  // waiting ones.
  void finish(const std::shared_ptr<Call>& call);

  const std::size_t slots_;
  const std::size_t max_waiting_;
  CancelToken closed_;  // every call's token is a child of it
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> waiting_;
  std::size_t running_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
  // The calls' time limits; a due one is handled on the queue's own thread (it only answers).
  host::TimerQueue timers_{[](std::function<void()> job) { job(); }};
};

}  // namespace zentrova::demos
