// A processor kept busy, as a game keeps one: the last processor this process may run on, and
// the command of a busy loop pinned to it.
#pragma once

#include <sched.h>

#include <string>
#include <vector>

namespace zentrova::testing {

inline int last_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int last = 0;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) last = i;
  }
  return last;
}

inline std::vector<std::string> busy_loop_argv(int core) {
  return {"taskset", "-c", std::to_string(core), "sh", "-c", "while :; do :; done"};
}

}  // namespace zentrova::testing
