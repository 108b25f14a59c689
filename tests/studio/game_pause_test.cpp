// The proxy worker steps aside while a game runs: the real game detection finds a stand-in
// game process, the waiting job is reported "paused", and it is made once the game has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/folders.h"
#include "studio/proxy_cache.h"
#include "studio_support.h"
#include "support/temp_home.h"

extern char** environ;

namespace zentrova::studio {
namespace {

using testing::call;
using testing::EventLog;

// A copy of `sleep` named like the game's Linux executable.
class StandInGame {
 public:
  explicit StandInGame(const fs::path& dir) {
    fs::path exe = dir / "cs2";
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    std::string argv0 = exe.string(), secs = "120";
    char* argv[] = {argv0.data(), secs.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~StandInGame() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(GamePause, TheWorkerWaitsForTheGameToEnd) {
  zentrova::testing::TempHome home;
  home.set_env("ZENTROVA_FFMPEG", std::nullopt);
  host::App app = host::App::create(host::App::Options{4, 16});
  app.set_command_handler([app](host::InvokeRequest& r) { return shell::dispatch_command(app, r); });
  ProxyTuning t;  // the real game detection, with a short check interval
  t.game_check_interval = std::chrono::milliseconds(100);
  t.probe_encoders = [](const std::string&) -> Result<std::string> { return std::string("libx264"); };
  auto proxies = std::make_shared<Proxies>(t);
  app.manage(proxies);
  fs::path source = testing::make_video(*clips_root() / "match.mp4", 2560, 1440, 60, 1.0);
  const std::string path = source.string();
  EventLog log(app, {"studio://proxy"});

  StandInGame game(home.root());
  ASSERT_EQ(call(app, "studio_proxy_prepare", Json{{"path", path}}).json["state"], "queued");
  ASSERT_TRUE(log.wait_state(path, "paused", std::chrono::milliseconds(20000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // five more checks: still waiting
  auto states = log.states_of(path);
  EXPECT_EQ(std::count(states.begin(), states.end(), "preparing"), 0);
  EXPECT_EQ(std::count(states.begin(), states.end(), "paused"), 1);

  game.end();
  ASSERT_TRUE(log.wait_state(path, "ready"));
  states = log.states_of(path);
  auto paused = std::find(states.begin(), states.end(), "paused");
  ASSERT_NE(paused, states.end());
  EXPECT_EQ(*(paused + 1), "queued");
  EXPECT_EQ(*(paused + 2), "preparing");
  EXPECT_EQ(testing::probe_video(*proxy_path(fs::canonical(source))), "1280,720");
  proxies->shutdown();
}

}  // namespace
}  // namespace zentrova::studio
