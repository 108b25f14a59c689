/*
 * Runs the context builder on a dedicated large-stack thread and turns its failure into an error,
 * or into a process exit.
 */
#include "config/context_thread.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/fs.h"
#include "core/log.h"

namespace zentrova::config {

Result<AppContext> build_context_on_thread(AssetMap assets, const ContextBuilder& builder, std::size_t stack_bytes) {
  std::optional<AppContext> ctx;
  Status st = run_on_stack(stack_bytes, [&] {
    // An empty builder means build_context. run_on_stack joins the thread, so ctx is complete when
    // it is read below.
    ctx = builder ? builder(assets) : build_context(assets);
  });
  if (!st) {
    // A failure to create the thread is recognised by the runner's "threadCreate:" message prefix.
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
