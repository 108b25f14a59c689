// Running one piece of work on a thread of its own with a chosen stack size, and joining it:
// for work that needs a deeper stack than the caller's (the application context's build, the
// demo reader of the movie planning).
//
// Threads: any thread; the caller waits for the new thread to end.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/result.h"

namespace zentrova {

// Runs fn on a new thread with the given stack size (and name, when one is given: at most 15
// bytes are kept) and joins it. Errors: "threadCreate: ..." when the thread cannot be made;
// "threadJoin: ..." when it cannot be joined; the text of an exception that ended fn.
Status run_on_stack(std::size_t stack_bytes, const std::function<void()>& fn, std::string_view name = {});

}  // namespace zentrova
