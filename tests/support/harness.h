// Starting the headless harness (zentrova-invoke, built beside the tests) as a child process,
// its standard input and output on pipes.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "platform/child_process.h"
#include "support/temp_home.h"

namespace zentrova::testing {

// `timeout_s` bounds the harness's wait for outstanding answers at the end of its input.
inline Result<std::unique_ptr<platform::ChildProcess>> start_harness(int timeout_s) {
  platform::SpawnOptions options;
  options.argv = {(build_dir() / "zentrova-invoke").string(), "--timeout", std::to_string(timeout_s)};
  options.stdin_pipe = true;
  options.stdout_pipe = true;
  return platform::spawn_child(options);
}

}  // namespace zentrova::testing
