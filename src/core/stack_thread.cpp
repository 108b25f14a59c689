/*
 * Runs a function on a new pthread with a chosen stack size, then waits for that thread to end.
 * The job record sits on the caller's stack. The thread names itself, runs the function and keeps
 * the text of any exception it throws. That text becomes the returned error once the join has
 * succeeded.
 */
#include "core/stack_thread.h"

#include <pthread.h>

#include <exception>
#include <optional>
#include <string>

#include "core/fs.h"

namespace zentrova {

namespace {

struct ThreadJob {
  const std::function<void()>* fn = nullptr;
  std::string name;
  std::optional<std::string> failure;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  if (!job->name.empty()) pthread_setname_np(pthread_self(), job->name.c_str());
  try {
    (*job->fn)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Status run_on_stack(std::size_t stack_bytes, const std::function<void()>& fn, std::string_view name) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return error("threadCreate: " + errno_text(rc));
  // The kernel's limit for a thread name is 16 bytes with the terminating zero.
  ThreadJob job{&fn, std::string(name.substr(0, 15)), std::nullopt};
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &job);
  // Destroying the attributes after pthread_create does not affect a thread that was already made.
  pthread_attr_destroy(&attr);
  if (rc != 0) return error("threadCreate: " + errno_text(rc));
  if (int j = pthread_join(thread, nullptr); j != 0) return error("threadJoin: " + errno_text(j));
  if (job.failure) return error(*job.failure);
  return {};
}

}  // namespace zentrova
