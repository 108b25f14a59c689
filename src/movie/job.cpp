/*
 * Runs one movie job at a time on its own thread and publishes its progress. `start_job` claims
 * the running flag, publishes a fresh cancel flag and starts the thread. The thread runs the
 * checking, reading and filming stages, then turns the outcome into an end record. It clears the
 * running flag only after that record is announced. Each progress record is both stored in the
 * state for `job_status` and emitted as an event.
 */
#include "movie/job.h"

#include <utility>

#include "core/log.h"

namespace zentrova::movie {

namespace {

constexpr const char* kProgressEvent = "demo-movie://progress";

// The body of the job's thread: the job, its end record, then the running flag cleared.
void movie_job_thread(const host::App& app, MovieState& state, const MovieJob& request, JobCancel& cancel,
                      const JobEnvironment& env) {
  // The progress callback stores and emits each stage record. The Steam callback moves a started
  // Steam client into the state, so the client outlives the job.
  JobContext job{env, cancel, [&](const JobProgress& p) { emit_movie_progress(app, state, p); },
                 [&](std::unique_ptr<platform::ChildProcess> steam) {
                   state.steam_clients.with([&](auto& list) { list.push_back(std::move(steam)); });
                 }};
  const auto result = run_movie_job(request, job);
  // Read before the end record overwrites the progress, so a failure names the stage reported
  // last.
  const std::string last_stage = state.progress.with([](const JobProgress& p) { return p.stage; });
  const JobProgress end = end_progress(result, cancel.cancelled(), last_stage);
  if (end.stage == "failed") log_line("demo movie", "failed while " + last_stage + ": " + *end.error);
  if (end.clip) app.emit("recorder://clip-saved", end.clip->to_json());
  emit_movie_progress(app, state, end);
  // Cleared last: a new `start_job` can claim the flag only after this job's end record is out.
  state.running = false;
}

}  // namespace

void emit_movie_progress(const host::App& app, MovieState& state, const JobProgress& progress) {
  state.progress.with([&](JobProgress& p) { p = progress; });
  app.emit(kProgressEvent, progress.to_json());
}

JobProgress end_progress(const JobResult<MovieJobResult>& result, bool cancelled, const std::string& last_stage) {
  JobProgress end;
  // A successful result gives "done" even when the cancel flag was raised. "cancelled" applies
  // only to a failed result.
  if (result) {
    end.stage = "done";
    end.clip = result->clip;
    end.movie = result->movie;
    end.warning = result->warning;
  } else if (cancelled) {
    end.stage = "cancelled";
  } else {
    end.stage = "failed";
    end.error = std::string(result.error().code);
    end.failed_at = last_stage;
  }
  return end;
}

JobResult<MovieJobResult> run_movie_job(const MovieJob& request, const JobContext& job) {
  auto install = check_machine(job);
  if (!install) return install.error();
  auto read = read_movie(request, *install, job);
  if (!read) return read.error();
  return film_movie(request, *install, *read, job);
}

JobStatus start_job(const host::App& app, MovieState& state, demos::DemoMovie& demos, const std::string& demo_id,
                    PreparedMovie prepared, const OutputOptions& output) {
  std::shared_ptr<const demos::DemoSummary> summary = demos.last_summary.with(
      [&](const std::optional<demos::InspectedDemo>& d) -> std::shared_ptr<const demos::DemoSummary> {
        return d && d->demo_id == demo_id ? d->summary : nullptr;
      });
  // The exchange claims the flag atomically, so of two concurrent starts only one proceeds.
  if (state.running.exchange(true)) return JobError(kBusy);
  auto cancel = std::make_shared<JobCancel>();
  // Published before the thread starts, so `cancel_job` reaches this job from its first step.
  state.job_cancel.with([&](auto& c) { c = cancel; });
  auto env = state.job_environment();
  MovieJob request{std::move(prepared.demo_path), output, std::move(prepared.request), std::move(summary)};

  std::lock_guard lock(state.thread_mu);
  // The previous job has reported its end; its thread is at its last step.
  if (state.job_thread.joinable()) state.job_thread.join();
  const bool started = env->start_thread(
      state.job_thread, [app, &state, request = std::move(request), cancel, env] {
        movie_job_thread(app, state, request, *cancel, *env);
      });
  if (!started) {
    log_line("demo movie", "failed to spawn thread");
    state.running = false;
    return JobError(kJobNotStarted);
  }
  return {};
}

void cancel_job(MovieState& state) {
  if (auto cancel = state.job_cancel.with([](const auto& c) { return c; })) cancel->cancel();
}

JobProgress job_status(MovieState& state) {
  return state.progress.with([](const JobProgress& p) { return p; });
}

}  // namespace zentrova::movie
