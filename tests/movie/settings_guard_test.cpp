// The guard of a movie job: the restore once the game has closed, the wait for a game that
// stays (the backup then waits for the next start), and the clean-up of the job's files.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "core/fs.h"
#include "demos/steam_tree.h"
#include "movie/settings_guard.h"
#include "movie/video_settings.h"
#include "support/temp_home.h"

namespace zentrova::movie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zentrova::testing::put_file;

struct Filmed {
  testing::TempHome home;
  testing::SteamTree tree = testing::make_steam_tree(home, 0);
  fs::path cfg = cs2_cfg_dir(kSteamId64Base + 7).value();
  fs::path backup = settings_backup_path().value();
  Filmed() {
    put_file(cfg / "cs2_video.txt", "original");
    EXPECT_TRUE(backup_cs2_settings(cfg, backup));
    put_file(cfg / "cs2_video.txt", "raised");
  }
  std::string video() const { return read_file(cfg / "cs2_video.txt").value(); }
};

TEST(SettingsGuard, RestoresOnceTheGameHasClosed) {
  Filmed f;
  std::atomic<int> checks{0};
  {
    SettingsGuard guard(GuardTimings{2000ms, 5ms}, [&] { return ++checks < 4; });  // closes at the 4th check
    guard.backup_path = f.backup;
    guard.finish_after_game();
    EXPECT_EQ(f.video(), "original");
    EXPECT_FALSE(fs::exists(f.backup));
    EXPECT_EQ(guard.backup_path, std::nullopt);
  }
  EXPECT_EQ(checks, 4);  // the guard's release does not wait again
}

TEST(SettingsGuard, AGameThatStaysLeavesTheBackupForTheNextStart) {
  Filmed f;
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  {
    SettingsGuard guard(GuardTimings{60ms, 5ms}, [] { return true; });
    guard.backup_path = f.backup;
  }  // released without finishing: the release finishes
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "demo movie: CS2 did not close; its settings are not put back yet\n");
  EXPECT_GE(waited, 60ms);
  EXPECT_EQ(f.video(), "raised");
  EXPECT_TRUE(fs::exists(f.backup));
  // The next start, the game closed.
  restore_left_over_settings(f.backup, [] { return false; });
  EXPECT_EQ(f.video(), "original");
}

TEST(SettingsGuard, AGuardWithoutABackupNeitherWaitsNorRestores) {
  Filmed f;
  bool asked = false;
  {
    SettingsGuard guard(GuardTimings{}, [&] { return asked = true; });
  }
  EXPECT_FALSE(asked);
  EXPECT_EQ(f.video(), "raised");
}

TEST(SettingsGuard, TheReleaseRemovesTheJobsFilesAndNothingElse) {
  testing::TempDir dir;
  const fs::path csgo = dir.path() / "csgo";
  put_file(csgo / "movie-1.dem", "demo");
  put_file(csgo / "movie-1/take0000/video.mp4", "take");
  put_file(csgo / "other.dem", "keep");
  put_file(dir.path() / "out.mp4.part", "half");
  put_file(dir.path() / "tmp/frame.png", "tmp");
  {
    SettingsGuard guard(GuardTimings{}, [] { return false; });
    guard.demo_dir = csgo;
    guard.movie_name = "movie-1";
    guard.demo_copied = guard.takes_created = true;
    guard.unfinished_output = dir.path() / "out.mp4.part";
    guard.temp_dir = dir.path() / "tmp";
  }
  EXPECT_FALSE(fs::exists(csgo / "movie-1.dem"));
  EXPECT_FALSE(fs::exists(csgo / "movie-1"));
  EXPECT_FALSE(fs::exists(dir.path() / "out.mp4.part"));
  EXPECT_FALSE(fs::exists(dir.path() / "tmp"));
  EXPECT_TRUE(fs::exists(csgo / "other.dem"));

  // A movie name that is no plain file name never reaches beyond the job's own files.
  for (const std::string name : {"", ".", "..", "../csgo"}) {
    {
      SettingsGuard guard(GuardTimings{}, [] { return false; });
      guard.demo_dir = csgo;
      guard.movie_name = name;
      guard.demo_copied = guard.takes_created = true;
    }
    EXPECT_TRUE(fs::exists(csgo / "other.dem")) << name;
  }
}

}  // namespace
}  // namespace zentrova::movie
