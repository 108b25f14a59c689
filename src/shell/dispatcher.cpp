/*
 * Looks up a request's command by exact name in a command table and runs its body inline, on the
 * task runtime or on the blocking pool, according to the entry's `Runs`. Every path goes through
 * `run_body`, which turns any thrown exception into a failure answer. It responds to the request
 * only when the body did not take the responder for itself. The `answer` overloads convert a
 * `Result` or `Status` into an answer.
 */
#include "shell/dispatcher.h"

#include <exception>

namespace zentrova::shell {

namespace {

// A `ParameterFailure` keeps its own text, any other `std::exception` gives its `what()`, and
// anything else gives "internal error".
void run_body(const Command& cmd, const host::App& app, host::InvokeRequest& request) {
  host::Answer out;
  bool later = false;
  try {
    CommandCall call(app, request);
    out = cmd.body(call);
    later = call.answered_later();
  } catch (const ParameterFailure& f) {
    out = host::Answer::fail_text(f.text);
  } catch (const std::exception& e) {
    out = host::Answer::fail_text(e.what());
  } catch (...) {
    out = host::Answer::fail_text("internal error");
  }
  // When the body took the responder it answers by itself, and answering here as well would answer
  // the request twice.
  if (!later) request.responder.respond(std::move(out));
}

}  // namespace

const Command* find_in(std::span<const Command> table, std::string_view name) {
  for (const Command& c : table) {
    // Comparing the sizes first turns most mismatches away without comparing any characters.
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

const Command* find_command(std::string_view name) { return find_in(command_table(), name); }

bool dispatch_command(const host::App& app, host::InvokeRequest& request) {
  return dispatch_with(command_table(), app, request);
}

bool dispatch_with(std::span<const Command> table, const host::App& app, host::InvokeRequest& request) {
  const Command* cmd = find_in(table, request.command);
  if (!cmd) return false;
  switch (cmd->runs) {
    case Runs::sync: run_body(*cmd, app, request); break;
    case Runs::async:
      // The task holds the moved request, so the caller's request is emptied. `cmd` points into
      // `table`, which must outlive the task.
      app.tasks().spawn([cmd, app, req = std::move(request)]() mutable { run_body(*cmd, app, req); });
      break;
    case Runs::blocking:
      app.tasks().spawn_blocking([cmd, app, req = std::move(request)]() mutable { run_body(*cmd, app, req); });
      break;
  }
  return true;
}

host::Answer answer(Result<Json> result) {
  // A failed result answers its error text, and a successful one answers its JSON value.
  if (!result) return host::Answer::fail_text(result.error());
  return host::Answer::ok(std::move(result).value());
}

// A failed status answers its error text, and success answers JSON null.
host::Answer answer(Status status) {
  if (!status) return host::Answer::fail_text(status.error());
  return host::Answer::ok(nullptr);
}

}  // namespace zentrova::shell
