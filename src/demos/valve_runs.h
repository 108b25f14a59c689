// The match-list requests' one helper run at a time. Runs go on a thread of the queue's own,
// never on a task worker or a blocking-pool thread: a run waits up to a minute for the helper,
// and a worker held that long (let alone one per request) is a command the page does not get
// answered meanwhile. A request that comes while a run is in progress waits, holding no thread,
// for the next run, and that one run answers every request that waited for it: each answer comes
// from a helper started after its request, and a burst of requests costs at most two runs.
//
// Threads: `request` may be called from any thread and never waits. Replies run on the queue's
// thread. The destructor stops the run in progress (its requests are still answered, with what a
// stopped run gives), answers the waiting ones "cancelled" without starting another run, and joins
// the thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "demos/errors.h"
#include "demos/valve_records.h"

namespace zentrova::demos {

class ValveListRuns {
 public:
  using Listed = DemoResult<std::vector<ValveMatch>>;
  // One helper run; it must end soon once `stop` is set.
  using Run = std::function<Listed(const CancelToken& stop)>;
  using Reply = std::function<void(const Listed& listed)>;

  ValveListRuns() = default;
  ~ValveListRuns();
  ValveListRuns(const ValveListRuns&) = delete;
  ValveListRuns& operator=(const ValveListRuns&) = delete;

  // Answers `reply` with the result of the next run to start (`run`, the newest request's, is
  // what that run does).
  void request(Run run, Reply reply);

  std::size_t runs_started() const;  // helper runs begun so far
  std::size_t waiting() const;       // requests waiting for the next run

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Run next_;
  std::vector<Reply> waiting_;
  std::size_t runs_ = 0;
  bool closing_ = false;
  CancelToken closed_;
  std::thread thread_;
};

}  // namespace zentrova::demos
