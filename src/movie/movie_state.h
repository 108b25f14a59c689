// MovieState: the movie maker's state object, registered at start-up beside the demo library's
// `DemoMovie` (whose `last_summary` the movie commands read) and reached through the application
// handle. Each field has a mutex of its own (`demos::Guarded`); none is held across a blocking step,
// except the kill-lines cache (below).
//
// The movie job's fields: its progress (what "demo_movie_status" answers), the cancel flag of the
// current (or last) job, the running flag, and the job's thread. The state owns that thread: a
// new job joins the finished one before it starts, and the state's end cancels a running job and
// joins it.
//
// Threads: any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demos/demo_movie.h"
#include "host/app.h"
#include "movie/job_environment.h"
#include "movie/lines.h"
#include "movie/records.h"

namespace zentrova::movie {

// The kill lines of the last demo a movie command asked for.
struct CachedKillLines {
  std::string demo_id;
  std::shared_ptr<const KillLines> lines;  // never changed once cached
};

class MovieState {
 public:
  MovieState() = default;
  ~MovieState();
  MovieState(const MovieState&) = delete;
  MovieState& operator=(const MovieState&) = delete;

  // One demo's kill lines. `load_demo_kills` holds this lock while it reads a new demo's lines
  // (the one lock of these states held across file work), so commands that ask for one demo at
  // the same time read it once.
  demos::Guarded<std::optional<CachedKillLines>> kill_lines;

  // The latest progress of the movie job ("stage" empty before the first job).
  demos::Guarded<JobProgress> progress;
  // The cancel flag of the current or last job; a fresh one for every job.
  demos::Guarded<std::shared_ptr<JobCancel>> job_cancel;
  // True from a job's start until its end has been reported.
  std::atomic<bool> running{false};
  // Steam clients that a job started; they stay after the job.
  demos::Guarded<std::vector<std::unique_ptr<platform::ChildProcess>>> steam_clients;

  // What jobs work with (tests hand in stand-ins); the real environment until set.
  void set_job_environment(JobEnvironment env);
  std::shared_ptr<const JobEnvironment> job_environment() const;

  // The job's thread, owned here (start_job, job.h).
  std::mutex thread_mu;
  std::thread job_thread;

 private:
  demos::Guarded<std::shared_ptr<const JobEnvironment>> environment_;
};

void register_movie_states(const host::App& app);

}  // namespace zentrova::movie
