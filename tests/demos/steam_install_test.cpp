// Steam and the game from the Steam folder of a test home, the last signed-in account from
// loginusers.vdf, and the running-game check against a stand-in process.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/fs.h"
#include "demos/steam_install.h"
#include "demos/steam_tree.h"
#include "support/temp_home.h"

extern char** environ;

namespace zentrova::demos {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// With one extra library, the libraries are the Steam folder (index 0) and library1 (index 1). The
// game sits only in library1, so it can be found only through libraryfolders.vdf and not in the
// Steam folder itself.
TEST(FindSteamAndCs2, GameInTheSecondLibrary) {
  TempHome home;
  auto tree = testing::make_steam_tree(home);
  const fs::path exe = tree.install_game(1);
  auto found = find_steam_and_cs2();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->steam_exe, tree.steam / "steam.sh");
  EXPECT_EQ(found->content_dir, tree.content_dir(1));
  EXPECT_EQ(found->cs2_exe, exe);
}

// Two extra libraries: library1 holds an empty content folder and library2 holds the game. The
// search has to pass over a content folder with no executable and keep going.
TEST(FindSteamAndCs2, TheFirstContentFolderWithAnExecutableWins) {
  TempHome home;
  auto tree = testing::make_steam_tree(home, 2);
  tree.content_dir(1);  // a content folder without the game's executable
  const fs::path exe = tree.install_game(2, "bin/linuxsteamrt64/cs2");  // the Linux build only
  auto found = find_steam_and_cs2();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->cs2_exe, exe);
  // Both builds in one library: the Windows one, which the movie tools drive.
  const fs::path windows = tree.install_game(2);
  // Once both builds share library2, the Windows executable is chosen over the Linux one.
  EXPECT_EQ(find_steam_and_cs2()->cs2_exe, windows);
}

TEST(FindSteamAndCs2, TheFlatpakInstallWithItsExportedLauncher) {
  TempHome home;
  const fs::path steam = home.home() / ".var/app/com.valvesoftware.Steam/.local/share/Steam";
  const fs::path content = steam / "steamapps/common/Counter-Strike Global Offensive/game/csgo";
  testing::put_file(steam / "steam.sh", "#!/bin/sh\n");  // runs inside the sandbox only
  testing::put_file(content.parent_path() / "bin/win64/cs2.exe", "game");
  fs::create_directories(content);
  // Without the system-wide export, the launcher inside the sandboxed folder is not enough to
  // count as Steam.
  if (!fs::exists("/var/lib/flatpak/exports/bin/com.valvesoftware.Steam")) {
    EXPECT_EQ(find_steam_and_cs2().error(), DemoError::steam_missing);  // Flatpak no longer installed
  }
  // A launcher exported under the user's data folder makes the Flatpak install usable, and it is
  // then reported as steam_exe in place of steam.sh.
  const fs::path launcher = home.data() / "flatpak/exports/bin/com.valvesoftware.Steam";
  testing::put_file(launcher, "#!/bin/sh\n");
  auto found = find_steam_and_cs2();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->steam_exe, launcher);
  EXPECT_EQ(found->content_dir, content);
  EXPECT_EQ(found->cs2_exe, content.parent_path() / "bin/win64/cs2.exe");
}

// Each block uses a fresh TempHome so that one failure's files never reach the next.
TEST(FindSteamAndCs2, Failures) {
  {
    TempHome home;  // no Steam folder at all
    EXPECT_EQ(find_steam_and_cs2().error(), DemoError::steam_missing);
  }
  {
    TempHome home;
    auto tree = testing::make_steam_tree(home);
    tree.install_game(0);
    fs::remove(tree.steam / "steam.sh");
    fs::create_directory(tree.steam / "steam.sh");  // a folder is no launcher
    EXPECT_EQ(find_steam_and_cs2().error(), DemoError::steam_missing);
  }
  {
    TempHome home;
    auto tree = testing::make_steam_tree(home);
    tree.content_dir(1);  // the content folder exists, its parent holds no executable
    EXPECT_EQ(find_steam_and_cs2().error(), DemoError::cs2_missing);
    EXPECT_EQ(error_code(find_steam_and_cs2().error()), "cs2Missing");
  }
  EXPECT_EQ(cs2_exe_path({fs::path("/")}, "steam.sh"), std::nullopt);  // no parent
}

TEST(SteamAccounts, MostRecentElseFirstNumericBlock) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
  };
  // Builds "key", a newline, "{", the body and "}", so the cases below nest account blocks by
  // hand.
  auto block = [](const std::string& key, const std::string& body) { return "\"" + key + "\"\n{\n" + body + "}\n"; };
  const std::string plain = "\"AccountName\" \"x\"\n";
  // From these cases: a MostRecent key matches in any case but only with the exact value "1".
  // Block keys must be unsigned decimals that fit in 64 bits, with "+" allowed. A MostRecent mark
  // on a non-numeric block gives nothing instead of falling back. Only marks directly inside an
  // account block count, and text cut off mid-token still yields its id.
  const std::vector<Case> cases{
      {"\"users\"{" + block("1", plain) + block("2", "\"MostRecent\" \"1\"") + "}", 2},
      {"\"users\"{" + block("1", plain) + block("2", plain) + "}", 1},
      {"\"users\"{" + block("1", plain) + block("2", "\"mOsTrEcEnT\" \"1\"") + "}", 2},
      {"\"users\"{" + block("1", "\"MostRecent\" \"01\"") + block("2", "\"MostRecent\" \"true\"") + "}", 1},
      {"\"users\"{" + block("1", plain) + block("abc", "\"MostRecent\" \"1\"") + "}", std::nullopt},
      {"\"users\"{" + block("+5", plain) + "}", 5},
      {"\"users\"{" + block("-5", plain) + block("", plain) + block("18446744073709551616", plain) + "}", std::nullopt},
      {"\"users\"{" + block("18446744073709551615", plain) + "}", 18446744073709551615ull},
      {"\"MostRecent\" \"1\"\"users\"{" + block("3", plain) + "}", 3},           // depth 0: ignored
      {"\"users\"{" + block("4", block("deep", "\"MostRecent\" \"1\"")) + block("5", "\"MostRecent\" \"1\"") + "}", 5},
      {"\"users\"{" + block("6", "MostRecent 1") + block("7", plain) + "}", 6},  // unquoted words are invisible
      {"\"users\"{" + block("8", "\"Name\" \"a\\\"b\"\"MostRecent\" \"1\"") + "}", 8},  // escaped quote
      {"\"users\"{\"9\"{\"MostRecent\" \"1", 9},                                 // ends inside a token
      {"", std::nullopt},
  };
  // The input text is printed with any mismatch so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(most_recent_account(c.text), c.id) << c.text;
}

// The accounts are read from config/loginusers.vdf in the Steam folder. A missing folder or a
// missing file both give nullopt.
TEST(SteamAccounts, RealAccountListsThroughTheSteamFolder) {
  TempHome home;
  EXPECT_EQ(read_steam_accounts(), std::nullopt);  // no Steam folder
  auto tree = testing::make_steam_tree(home);
  EXPECT_EQ(read_steam_accounts(), std::nullopt);  // no file
  const fs::path real = testing::shared_dir() / "realdata/steam";
  tree.write_loginusers(read_file(real / "loginusers_four_users_mostrecent.vdf").value());
  EXPECT_EQ(read_steam_accounts(), 76561198000000001u);
  tree.write_loginusers(read_file(real / "loginusers_single_user.vdf").value());
  EXPECT_EQ(read_steam_accounts(), 76561198000000001u);
  // The id is a valid number, but the invalid UTF-8 byte makes the whole file unreadable.
  tree.write_loginusers("\"users\"{\"76561198000000009\"{\"AccountName\" \"\xff\"}}");
  EXPECT_EQ(read_steam_accounts(), std::nullopt);  // not UTF-8
}

// A stand-in process of the given name, killed and reaped at the end.
class StandIn {
 public:
  // Runs a copy of /bin/sleep under the given name, so the process shows that name and lives for
  // 30 seconds unless it is killed first.
  StandIn(const fs::path& folder, const std::string& name) {
    const fs::path exe = folder / name;
    // copy_file fails if the target already exists, which is why each StandIn gets its own fresh
    // TempDir.
    fs::copy_file("/bin/sleep", exe);
    const std::string path = exe.string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    // If the spawn fails, pid_ stays -1 so the destructor signals nothing.
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  // Killing and then reaping the child removes its process entry, so the check made after the
  // scope ends sees no game.
  ~StandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

TEST(GameRunning, FindsTheGameUnderItsProtonOrLinuxNameInAnyCase) {
  ASSERT_FALSE(cs2_running()) << "a game runs on this machine";
  // "CS2.EXE" tests that matching ignores case, and "cs2" is the Linux build's name.
  for (const std::string name : {"CS2.EXE", "cs2"}) {
    testing::TempDir dir;
    {
      StandIn game(dir.path(), name);
      bool seen = false;
      // The new process may not be visible right away, so the check is polled for up to 200 × 10
      // ms = 2 s.
      for (int i = 0; i < 200 && !seen; ++i) {
        seen = cs2_running();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(seen) << name;
    }
    EXPECT_FALSE(cs2_running()) << name;
  }
  testing::TempDir dir;
  // A name that only begins with the game's name must not match.
  StandIn other(dir.path(), "cs2.exe.bak");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cs2_running());
}

}  // namespace
}  // namespace zentrova::demos
