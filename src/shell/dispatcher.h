// The command dispatcher: matches a request's command name against the application's command
// table, takes the command's parameters and runs its body, at once on the calling thread (sync),
// as a task on the runtime's workers (async) or on its blocking pool (blocking), and answers the
// request exactly once: with what the body returns, or, when the body took the responder
// (`CommandCall::later`), from wherever the body handed it to. The main loop only dispatches: a body that can wait (disk, child
// processes, a lock another thread holds across work) is `blocking`; `sync` is kept for bodies
// that only read or write memory.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "host/app.h"
#include "host/bridge.h"
#include "shell/command_call.h"

namespace zentrova::shell {

enum class Runs { sync, async, blocking };

struct Command {
  std::string_view name;
  Runs runs;
  // Takes the parameters from the call and runs the body; the answer is JSON, raw bytes or an
  // error value.
  host::Answer (*body)(CommandCall& call);
};

// The application's command table (commands.cpp).
std::span<const Command> command_table();

// The entry of that name, or null. Exact, case-sensitive, allocation-free.
const Command* find_command(std::string_view name);

// Handles one request; false (the request untouched) when no command has its name. Called by
// the command bridge on the main thread.
bool dispatch_command(const host::App& app, host::InvokeRequest& request);

// The same over any table (tests use their own).
bool dispatch_with(std::span<const Command> table, const host::App& app, host::InvokeRequest& request);
const Command* find_in(std::span<const Command> table, std::string_view name);

// Answer helpers for bodies.
host::Answer answer(Result<Json> result);
host::Answer answer(Status status);  // null on success

}  // namespace zentrova::shell
