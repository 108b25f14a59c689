/*
 * Keeps one process-wide set of test hooks behind a mutex; a guard swaps in a new set and restores
 * the old one when it ends.
 */
#include "net/test_hooks.h"

#include <mutex>

namespace zentrova::net {

namespace {

std::mutex& hooks_mutex() {
  static std::mutex mu;
  return mu;
}

TestHooks& hooks() {
  static TestHooks h;
  return h;
}

}  // namespace

ScopedTestHooks::ScopedTestHooks(TestHooks next) {
  std::lock_guard lock(hooks_mutex());
  // The old set is saved first so that the destructor can restore it.
  previous_ = std::move(hooks());
  hooks() = std::move(next);
}

ScopedTestHooks::~ScopedTestHooks() {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(previous_);
}

TestHooks current_test_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks();
}

}  // namespace zentrova::net
