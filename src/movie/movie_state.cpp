/*
 * Cancels and joins the job thread when the state ends, and keeps the job environment as a shared
 * immutable value copied out under its guard.
 */
#include "movie/movie_state.h"

namespace zentrova::movie {

MovieState::~MovieState() {
  // The cancel flag is copied out so cancel() runs without the guard held, and the join then
  // happens under thread_mu.
  if (auto cancel = job_cancel.with([](const auto& c) { return c; })) cancel->cancel();
  std::lock_guard lock(thread_mu);
  if (job_thread.joinable()) job_thread.join();
}

void MovieState::set_job_environment(JobEnvironment env) {
  auto shared = std::make_shared<const JobEnvironment>(std::move(env));
  environment_.with([&](auto& e) { e = std::move(shared); });
}

std::shared_ptr<const JobEnvironment> MovieState::job_environment() const {
  auto env = environment_.with([](const auto& e) { return e; });
  // Until an environment is set, each call builds a fresh default one.
  return env ? env : std::make_shared<const JobEnvironment>(default_job_environment());
}

void register_movie_states(const host::App& app) { app.manage(std::make_shared<MovieState>()); }

}  // namespace zentrova::movie
