// The movie job: one registered demo becomes a movie, on a thread of its own, one job at a time.
//
// "demo_movie_start" (a round movie) and "demo_movie_film_movie" (a kill movie) check their
// arguments (planning.h) and call `start_job`, which answers at once: "busy" while a job runs,
// "jobNotStarted" when its thread cannot be started (the running flag is cleared again). The job
// reports every stage with "demo-movie://progress" and keeps the latest record for
// "demo_movie_status": checking (waiting), reading, preparing (skins), launching, recording,
// encoding, and at the end "done" (with the clip or the movie), "failed" (with the code and the
// stage it failed in) or "cancelled" (whenever the cancel flag was raised, whatever ended the
// job). A round movie's clip is announced with "recorder://clip-saved" before "done".
// "demo_movie_cancel" raises the current job's cancel flag.
//
// Threads: `start_job`, `cancel_job` and `job_status` on any thread (the commands); the job on
// its own thread, owned and joined by the `MovieState`.
#pragma once

#include <string>

#include "demos/demo_movie.h"
#include "host/app.h"
#include "movie/job_stages.h"
#include "movie/movie_state.h"
#include "movie/planning.h"

namespace zentrova::movie {

// Keeps the progress as the current one, then announces it (a failed emit is ignored).
void emit_movie_progress(const host::App& app, MovieState& state, const JobProgress& progress);

// Starts a job for a checked request. The inspected summary is handed over when the inspected
// demo is `demo_id`. Errors: busy, jobNotStarted.
JobStatus start_job(const host::App& app, MovieState& state, demos::DemoMovie& demos, const std::string& demo_id,
                    PreparedMovie prepared, const OutputOptions& output);

// Raises the cancel flag of the current (or last) job.
void cancel_job(MovieState& state);

// A copy of the latest progress.
JobProgress job_status(MovieState& state);

// The whole job on the calling thread: checking, reading, then preparing to encoding.
JobResult<MovieJobResult> run_movie_job(const MovieJob& request, const JobContext& job);

// The end record of a job's outcome: "done", "cancelled" (the flag raised), or "failed" at the
// stage reported last.
JobProgress end_progress(const JobResult<MovieJobResult>& result, bool cancelled, const std::string& last_stage);

}  // namespace zentrova::movie
