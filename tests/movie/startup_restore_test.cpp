// A movie that never finished (the application died while the game ran with raised settings)
// leaves its backup behind; the next start of the real application puts the files back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/fs.h"
#include "demos/steam_tree.h"
#include "movie/video_raise.h"
#include "movie/video_settings.h"
#include "support/temp_home.h"

namespace zentrova::movie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The application, its output in a log file; stopped (by its id) at the end.
class Application {
 public:
  explicit Application(const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string exe = (testing::build_dir() / "app" / "zentrova").string();
      ::execl(exe.c_str(), exe.c_str(), "--minimized", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Application() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(StartupRestore, TheNextStartPutsTheSettingsOfAnUnfinishedMovieBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  testing::TempHome home;
  testing::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  home.set_env("XDG_RUNTIME_DIR", runtime.path().string());
  fs::create_directories(home.config() / "com.quillbrook.zentrova");
  std::ofstream(home.config() / "com.quillbrook.zentrova" / "recorder.json") << R"({"startOnLaunch": false})";

  // The movie's first half: backup and raise, as the job does before it starts the game.
  testing::SteamTree tree = testing::make_steam_tree(home, 0);
  const fs::path cfg = cs2_cfg_dir(kSteamId64Base + 42).value();
  fs::create_directories(cfg);
  const std::string original = read_file(testing::shared_dir() / "realdata/cs2_video/cs2_video_v15_nvidia.txt").value();
  std::ofstream(cfg / "cs2_video.txt", std::ios::binary) << original;
  std::ofstream(cfg / "cs2_user_convars_0_slot0.vcfg", std::ios::binary) << "\"config\"\r\n{\r\n}\r\n";
  const fs::path backup = settings_backup_path().value();
  ASSERT_TRUE(backup_cs2_settings(cfg, backup));
  ASSERT_TRUE(write_raised_video_config(cfg));
  std::ofstream(cfg / "cs2_written_by_the_game.txt") << "x";
  ASSERT_NE(read_file(cfg / "cs2_video.txt").value(), original);
  // ... and then the application died: no restore.

  Application app(runtime.path() / "app.log");
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(backup) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  auto log = read_file(runtime.path() / "app.log");
  EXPECT_FALSE(fs::exists(backup)) << (log ? *log : log.error());
  EXPECT_EQ(read_file(cfg / "cs2_video.txt").value(), original);
  EXPECT_EQ(read_file(cfg / "cs2_user_convars_0_slot0.vcfg").value(), "\"config\"\r\n{\r\n}\r\n");
  EXPECT_FALSE(fs::exists(cfg / "cs2_written_by_the_game.txt"));
}

}  // namespace
}  // namespace zentrova::movie
