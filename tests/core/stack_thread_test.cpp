// The stack thread runner: its own thread, the stack size asked for, the name, failures.
#include "core/stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

namespace zentrova {
namespace {

// Reads the calling thread's stack size through the glibc extension pthread_getattr_np. It returns
// 0 when the attributes cannot be read, so that failure shows up as a size mismatch in the check
// below.
std::size_t current_stack_bytes() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// Sixteen bytes because a Linux thread name holds at most 15 characters plus its terminator. The
// buffer is zero-filled so a failed read gives an empty name.
std::string current_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(StackThread, RunsOnANamedThreadWithTheStackAskedFor) {
  const pthread_t caller = pthread_self();
  const std::string caller_name = current_name();
  struct Seen {
    std::size_t stack = 0;
    std::string name;
    bool other_thread = false;
  };
  // The second name has 26 characters and comes back as its first 15, which is the thread-name
  // limit.
  const struct {
    std::size_t stack;
    std::string name;
    std::string expected_name;
  } cases[] = {
      {std::size_t{64} * 1024 * 1024, "demo-lines", "demo-lines"},
      {std::size_t{8} * 1024 * 1024, "a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const auto& c : cases) {
    Seen seen;
    const Status st = run_on_stack(
        c.stack,
        [&] {
          seen.stack = current_stack_bytes();
          seen.name = current_name();
          // The body records what it sees into `seen`, and the test reads it only after
          // run_on_stack has returned.
          seen.other_thread = !pthread_equal(pthread_self(), caller);
        },
        c.name);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(seen.stack, c.stack) << c.name;
    EXPECT_EQ(seen.name, c.expected_name);
    EXPECT_TRUE(seen.other_thread);
  }
  EXPECT_EQ(current_name(), caller_name);  // the caller keeps its own name
}

TEST(StackThread, AnExceptionAndAThreadThatCannotStartAreErrors) {
  const Status thrown = run_on_stack(std::size_t{1} << 20, [] { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error(), "boom");
  bool ran = false;
  // A stack of 2^62 bytes cannot be given, so creating the thread fails, the error begins
  // "threadCreate: " and the body never runs.
  const Status huge = run_on_stack(std::size_t{1} << 62, [&] { ran = true; });
  ASSERT_FALSE(huge.ok());
  // rfind from position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(huge.error().rfind("threadCreate: ", 0), 0u) << huge.error();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zentrova
