#include "config/context_thread.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "core/fs.h"
#include "core/log.h"

namespace zentrova::config {

namespace {

struct ThreadJob {
  const std::function<void()>* fn = nullptr;
  std::optional<std::string> failure;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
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

Status run_on_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return error("threadCreate: " + errno_text(rc));
  ThreadJob job{&fn, std::nullopt};
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return error("threadCreate: " + errno_text(rc));
  if (int j = pthread_join(thread, nullptr); j != 0) return error("threadJoin: " + errno_text(j));
  if (job.failure) return error(*job.failure);
  return {};
}

Result<AppContext> build_context_on_thread(AssetMap assets, const ContextBuilder& builder, std::size_t stack_bytes) {
  std::optional<AppContext> ctx;
  Status st = run_on_stack(stack_bytes, [&] {
    ctx = builder ? builder(assets) : build_context(assets);
  });
  if (!st) {
    if (st.error().rfind("threadCreate:", 0) == 0) return error(kContextThreadError);
    return error(std::string(kContextPanicked) + ": " + st.error());
  }
  if (!ctx) return error(kContextPanicked);
  return std::move(*ctx);
}

AppContext build_context_or_exit(AssetMap assets, const ContextBuilder& builder) {
  auto ctx = build_context_on_thread(assets, builder);
  if (!ctx) {
    log_line("zentrova", ctx.error());
    std::exit(kContextFailedExitCode);
  }
  return std::move(ctx).value();
}

}  // namespace zentrova::config
