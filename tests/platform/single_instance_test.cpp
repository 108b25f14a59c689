// The single-instance guard: lock file and unix socket in the runtime folder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/single_instance.h"
#include "support/temp_home.h"

namespace zentrova::platform {
namespace {

TEST(SingleInstance, SecondAcquireHandsOverArgumentsAndFolder) {
  testing::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<HandOver> got;
  auto first = SingleInstance::acquire(dir.path(), "z", HandOver{{"z"}, "/"}, [&](HandOver h) {
    std::lock_guard lock(mu);
    got.push_back(std::move(h));
    cv.notify_all();
  });
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->guard);
  EXPECT_FALSE(first->handed_over);

  HandOver mine{{"/usr/bin/z", "zentrova://demo?a=1&b=\"x\"", "--minimized", "ü"}, "/tmp/some folder"};
  auto second = SingleInstance::acquire(dir.path(), "z", mine, nullptr, 2000);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->guard);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].args, mine.args);
  EXPECT_EQ(got[0].working_folder, mine.working_folder);
}

TEST(SingleInstance, ReleaseLetsTheNextProcessBecomeTheRunningOne) {
  testing::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "z", HandOver{}, nullptr);
  ASSERT_TRUE(first.ok());
  first->guard->release();
  auto next = SingleInstance::acquire(dir.path(), "z", HandOver{}, nullptr);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next->guard);
}

TEST(SingleInstance, LockHeldButNobodyListeningFailsInsteadOfHanging) {
  testing::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "z", HandOver{}, nullptr);
  ASSERT_TRUE(first.ok());
  std::filesystem::remove(dir.path() / "z.sock");
  auto second = SingleInstance::acquire(dir.path(), "z", HandOver{{"z"}, "/"}, nullptr, 200);
  EXPECT_FALSE(second.ok());
}

}  // namespace
}  // namespace zentrova::platform
