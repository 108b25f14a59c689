// Building the application context on a thread of its own with an 8 MiB stack, joined before
// anything else starts.
//
// Threads: call from the process's main thread during start-up.
#pragma once

#include <cstddef>
#include <functional>

#include "config/app_config.h"
#include "config/asset_map.h"
#include "core/result.h"
#include "core/stack_thread.h"

namespace zentrova::config {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
inline constexpr int kContextFailedExitCode = 101;

inline constexpr const char* kContextThreadError = "unable to create thread with 8MiB stack";
inline constexpr const char* kContextPanicked = "the generated context panicked during its creation";

// The shared runner (core/stack_thread.h): fn on a new thread with the given stack, joined.
using zentrova::run_on_stack;

using ContextBuilder = std::function<AppContext(AssetMap)>;

// build_context (or the given builder) on the 8 MiB thread (tests may ask for another stack
// size). Errors: kContextThreadError, or kContextPanicked followed by ": " and the cause.
Result<AppContext> build_context_on_thread(AssetMap assets, const ContextBuilder& builder = {},
                                           std::size_t stack_bytes = kContextStackBytes);

// The start-up form: on failure writes one line to standard error and ends the process with
// exit code 101.
AppContext build_context_or_exit(AssetMap assets, const ContextBuilder& builder = {});

}  // namespace zentrova::config
