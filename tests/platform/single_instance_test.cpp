// The single-instance guard: lock file and unix socket in the runtime folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/single_instance.h"
#include "support/temp_home.h"

namespace zentrova::platform {
namespace {

namespace fs = std::filesystem;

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

// The folder used when XDG_RUNTIME_DIR is unset: made private, and refused when someone else
// could have prepared it.
TEST(SingleInstance, ThePrivateFolderIsMadeOrCheckedAndRefusedWhenNotOurs) {
  testing::TempDir base;
  const uid_t me = ::getuid();
  const fs::path mine = base.path() / ("zentrova-" + std::to_string(me));

  auto made = SingleInstance::private_runtime_dir(base.path(), me);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, mine);
  struct stat st {};
  ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(SingleInstance::private_runtime_dir(base.path(), me)) << "an existing private folder is used";

  // Another user's launch would look for "zentrova-<their uid>": a folder of that name that we
  // (here: someone else) made is not theirs.
  const uid_t other = me + 1;
  const fs::path theirs = base.path() / ("zentrova-" + std::to_string(other));
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::owner_all);
  auto refused = SingleInstance::private_runtime_dir(base.path(), other);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not a private folder"), std::string::npos) << refused.error();

  struct Row {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  const Row rows[] = {
      {"open to the group and others", [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
       }},
      {"writable by others", [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all | fs::perms::others_all);
       }},
      {"a link to a private folder", [](const fs::path& p) {
         fs::path target = p.parent_path() / "elsewhere";
         fs::create_directory(target);
         fs::permissions(target, fs::perms::owner_all);
         fs::create_directory_symlink(target, p);
       }},
      {"a plain file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir b;
    row.prepare(b.path() / ("zentrova-" + std::to_string(me)));
    EXPECT_FALSE(SingleInstance::private_runtime_dir(b.path(), me));
  }
  // The folder cannot be made at all.
  auto missing_base = SingleInstance::private_runtime_dir(base.path() / "no" / "such", me);
  ASSERT_FALSE(missing_base);
  EXPECT_NE(missing_base.error().find("cannot make"), std::string::npos) << missing_base.error();
}

TEST(SingleInstance, APreparedFolderOfAnotherUserGetsNoHandOver) {
  testing::TempDir base;
  // Someone prepared an open folder under the name our launch uses and listens in it.
  const fs::path trap = base.path() / ("zentrova-" + std::to_string(::getuid()));
  fs::create_directory(trap);
  fs::permissions(trap, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  std::atomic<int> received{0};
  auto squatter = SingleInstance::acquire(trap, "zentrova", HandOver{}, [&](HandOver) { ++received; });
  ASSERT_TRUE(squatter);
  ASSERT_TRUE(squatter->guard);
  // Our launch refuses the folder instead of handing its arguments over.
  auto dir = SingleInstance::private_runtime_dir(base.path(), ::getuid());
  EXPECT_FALSE(dir);
  EXPECT_EQ(received, 0);
}

TEST(SingleInstance, TheListenersUserIsCheckedBeforeAnythingIsSent) {
  testing::TempDir dir;
  // A listener that is not a guard, standing in for another user's process.
  auto fake = listen_local(dir.path() / "z.sock", 4);
  ASSERT_TRUE(fake) << fake.error();
  UniqueFd lock(::open((dir.path() / "z.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

  std::string seen = "<nothing accepted>";
  std::jthread peer([&] {
    UniqueFd c = accept_connection(fake->get(), Blocking::yes);
    if (!c) return;
    seen.clear();
    char buf[256];
    ssize_t n;
    while ((n = ::recv(c.get(), buf, sizeof buf, 0)) > 0) seen.append(buf, static_cast<std::size_t>(n));
  });
  // This launch runs as a user other than the listener's.
  auto second = SingleInstance::acquire(dir.path(), "z", HandOver{{"z", "secret-arg"}, "/home/me"}, nullptr, 500,
                                        ::getuid() + 1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the running instance belongs to another user");
  peer.join();
  EXPECT_EQ(seen, "");  // connected, then closed without a byte
}

TEST(SingleInstance, APeerOfAnotherUserIsNotHeard) {
  testing::TempDir dir;
  std::atomic<int> received{0};
  // The guard expects its peers to run as another user than this test.
  auto guard = SingleInstance::acquire(dir.path(), "z", HandOver{}, [&](HandOver) { ++received; }, 5000,
                                       ::getuid() + 1);
  ASSERT_TRUE(guard);
  auto c = connect_local(dir.path() / "z.sock");
  ASSERT_TRUE(c);
  ASSERT_TRUE(send_all(c->get(), "{\"args\":[\"z\"],\"cwd\":\"/\"}\n"));
  std::string reply;
  char buf[16];
  ssize_t n;
  while ((n = ::recv(c->get(), buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(reply, "");
  EXPECT_EQ(received, 0);
}

}  // namespace
}  // namespace zentrova::platform
