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
#include <optional>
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

// The folder of the shared temporary folder where a launch without XDG_RUNTIME_DIR used to keep
// its guard, planted for the test's length as another user would plant it first: owned by
// another user (when the test may give it away), else open to everyone. Left alone when it
// exists already (it is then not ours to plant or remove).
class PlantedSharedFolder {
 public:
  PlantedSharedFolder() : path_(fs::path("/tmp") / ("zentrova-" + std::to_string(::getuid()))) {
    if (::mkdir(path_.c_str(), 0777) != 0) return;
    planted_ = true;
    ::chmod(path_.c_str(), 0777);
    if (::getuid() == 0) (void)::chown(path_.c_str(), 65534, 65534);
  }
  ~PlantedSharedFolder() {
    if (planted_) ::rmdir(path_.c_str());
  }
  PlantedSharedFolder(const PlantedSharedFolder&) = delete;
  PlantedSharedFolder& operator=(const PlantedSharedFolder&) = delete;
  bool planted() const { return planted_; }

 private:
  fs::path path_;
  bool planted_ = false;
};

// Without XDG_RUNTIME_DIR the guard lives in a private folder of the user's cache folder, so a
// folder another user made first in the shared temporary folder no longer keeps the program
// from starting (nor takes its hand-over); the private folder is still checked.
TEST(SingleInstance, WithoutARuntimeFolderTheGuardLivesInTheUsersCache) {
  testing::TempHome home;
  home.set_env("XDG_RUNTIME_DIR", std::nullopt);
  const uid_t me = ::getuid();
  const fs::path cache = home.home() / ".cache";
  const fs::path mine = cache / ("zentrova-" + std::to_string(me));
  PlantedSharedFolder planted;

  auto dir = SingleInstance::default_runtime_dir();
  ASSERT_TRUE(dir) << dir.error() << (planted.planted() ? " (a folder of another user was planted in /tmp)" : "");
  EXPECT_EQ(*dir, mine);
  struct stat st {};
  ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, me);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The guard works there: a second launch hands over to the first.
  std::atomic<int> received{0};
  auto first = SingleInstance::acquire(*dir, "zentrova", HandOver{{"z"}, "/"}, [&](HandOver) { ++received; });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->guard);
  auto second = SingleInstance::acquire(*SingleInstance::default_runtime_dir(), "zentrova", HandOver{{"z"}, "/"},
                                        nullptr, 2000);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  first->guard->release();

  // A cache folder that is missing is made; XDG_CACHE_HOME is followed.
  const fs::path other_cache = home.root() / "elsewhere" / "cache";
  home.set_env("XDG_CACHE_HOME", other_cache.string());
  auto made = SingleInstance::default_runtime_dir();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, other_cache / ("zentrova-" + std::to_string(me)));

  // The checks stay: a link in the folder's place is refused.
  const fs::path linked_cache = home.root() / "linked";
  fs::create_directories(linked_cache);
  fs::create_directory_symlink(*made, linked_cache / ("zentrova-" + std::to_string(me)));
  home.set_env("XDG_CACHE_HOME", linked_cache.string());
  auto refused = SingleInstance::default_runtime_dir();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not a private folder"), std::string::npos) << refused.error();

  // XDG_RUNTIME_DIR, when set, is used as it is.
  home.set_env("XDG_RUNTIME_DIR", (home.root() / "run").string());
  EXPECT_EQ(SingleInstance::default_runtime_dir().value(), home.root() / "run");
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
  // The guard may have closed the connection already (it checks the peer as it accepts), so the
  // send may fail: either way nothing is heard.
  (void)send_all(c->get(), "{\"args\":[\"z\"],\"cwd\":\"/\"}\n");
  std::string reply;
  char buf[16];
  ssize_t n;
  while ((n = ::recv(c->get(), buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(reply, "");
  EXPECT_EQ(received, 0);
}

}  // namespace
}  // namespace zentrova::platform
