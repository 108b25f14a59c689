// HLAE's launch with the stand-in release: the arguments and working folder the launcher gets,
// the runner prefix, the check of the unpacked files before every launch, the process group
// that ends with the guard or the application, and /proc afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "demos/steam_tree.h"
#include "host/app.h"
#include "movie/game_launch.h"
#include "movie/hlae_fixture.h"
#include "movie/host_register.h"
#include "movie/settings_guard.h"
#include "movie/video_settings.h"
#include "platform/processes.h"

namespace zentrova::movie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A name longer than the 15 characters that /proc/<pid>/comm keeps.
constexpr const char* kGameName = "Game-Stand-In-For-The-Launch.exe";

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits for a process to end; reaps it when it became this process's child.
bool ended(pid_t pid, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    ::waitpid(pid, nullptr, WNOHANG);
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The processes whose command line mentions the text.
std::vector<int> processes_mentioning(const std::string& text) {
  std::vector<int> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos && std::stoi(name) != ::getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

Json wait_record(const fs::path& path, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto text = read_file(path)) {
      if (auto j = parse_json(*text)) return *j;
    }
    std::this_thread::sleep_for(5ms);
  }
  return nullptr;
}

struct Installed : testing::ReleaseServer {
  HlaePaths paths;
  fs::path game_exe = home.root() / "library/steamapps/common/game/bin/win64" / kGameName;
  fs::path launch_record = home.root() / "launch.json";
  fs::path game_record = home.root() / "game.json";
  GameGroups groups;

  Installed() {
    // Orphans of the stand-ins come to this process, so each one's end can be seen and reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    CancelToken token;
    auto installed = install_hlae_into(data, pin(), token);
    EXPECT_TRUE(installed);
    if (installed) paths = *installed;
    fs::create_directories(game_exe.parent_path());
    fs::copy_file(testing::stand_in_program_path(), game_exe);
    home.set_env("ZENTROVA_STAND_IN_RECORD", launch_record.string());
    home.set_env("ZENTROVA_STAND_IN_GAME_RECORD", game_record.string());
  }
  // A test that failed may leave stand-ins behind: they end here, by id.
  ~Installed() {
    for (int pid : processes_mentioning(home.root().string())) ::kill(pid, SIGKILL);
  }
  LaunchOptions options(std::vector<std::string> runner = {}) {
    LaunchOptions o;
    o.windows_runner = std::move(runner);
    o.groups = &groups;
    return o;
  }
};

TEST(GameLaunch, TheGameCommandLineAndWindowSizes) {
  EXPECT_EQ(hlae_game_command_line(2560, 1440, 29001, "zentrova_movie_7"),
            "-steam -insecure -novid -console -windowed -noborder -w 2560 -h 1440 -afxFixNetCon "
            "-afxDisableSteamStorage -netconport 29001 +playdemo zentrova_movie_7");
  EXPECT_EQ(hlae_window_size(1080, false).width, 1920u);
  EXPECT_EQ(hlae_window_size(1440, false).width, 2560u);
  EXPECT_EQ(hlae_window_size(1080, true).width, 1440u);
  EXPECT_EQ(hlae_window_size(1440, true).width, 1920u);
  EXPECT_EQ(short_path("/no/short/names/here.dll"), fs::path("/no/short/names/here.dll"));
}

// The launcher gets exactly its arguments, in its install folder, in a process group of its
// own; the game it starts stays in that group, and the guard's finish ends all of them and
// puts the settings back.
TEST(GameLaunch, RunsTheLauncherWithItsArgumentsAndEndsTheWholeGroup) {
  Installed f;
  ASSERT_FALSE(f.paths.hlae_exe.empty());
  auto game = launch_hlae(f.paths, f.game_exe, "zentrova_movie_1", 27015, {1920, 1080}, f.options());
  ASSERT_TRUE(game) << hlae_error_code(game.error());
  const Json launched = wait_record(f.launch_record);
  ASSERT_TRUE(launched.is_object());
  const std::string cmdline =
      "-steam -insecure -novid -console -windowed -noborder -w 1920 -h 1080 -afxFixNetCon -afxDisableSteamStorage "
      "-netconport 27015 +playdemo zentrova_movie_1";
  EXPECT_EQ(launched["argv"], Json({f.paths.hlae_exe.string(), "-customLoader", "-noGui", "-autoStart", "-hookDllPath",
                                    f.paths.hook_dll.string(), "-programPath", f.game_exe.string(), "-cmdLine", cmdline}));
  EXPECT_EQ(fs::canonical(launched["cwd"].get<std::string>()), fs::canonical(f.install_dir()));
  const pid_t launcher = launched["pid"].get<pid_t>();
  EXPECT_EQ(launcher, (*game)->launcher_pid());
  EXPECT_EQ(launched["pgid"].get<pid_t>(), launcher);  // a group of its own
  EXPECT_EQ(launched["runnerMark"], "");

  const Json played = wait_record(f.game_record);
  ASSERT_TRUE(played.is_object());
  EXPECT_EQ(played["argv"], Json({f.game_exe.string(), cmdline}));
  EXPECT_EQ(played["pgid"].get<pid_t>(), launcher);
  const pid_t game_pid = played["pid"].get<pid_t>();
  const pid_t game_child = played["child"].get<pid_t>();
  EXPECT_TRUE(alive(game_pid) && alive(game_child));
  EXPECT_FALSE((*game)->launcher_exited());
  EXPECT_EQ(f.groups.size(), 1u);

  // The process check by the whole file name, letter case ignored, past comm's 15 characters.
  EXPECT_TRUE(platform::process_running("game-stand-in-for-the-launch.EXE"));
  EXPECT_FALSE(platform::process_running("stand-in-for-the-launch.exe"));
  EXPECT_TRUE(platform::process_running("hlae.exe"));

  // The guard's finish: the group ends, then the settings come back once the game is gone.
  testing::SteamTree tree = testing::make_steam_tree(f.home, 0);
  const fs::path cfg = cs2_cfg_dir(kSteamId64Base + 3).value();
  fs::create_directories(cfg);
  std::ofstream(cfg / "cs2_video.txt") << "original";
  const fs::path backup = settings_backup_path().value();
  ASSERT_TRUE(backup_cs2_settings(cfg, backup));
  std::ofstream(cfg / "cs2_video.txt") << "raised";
  {
    SettingsGuard guard(GuardTimings{5s, 5ms}, [&] { return alive(game_pid); });
    guard.game = std::move(game).value();
    guard.backup_path = backup;
    guard.finish_after_game();
    EXPECT_EQ(read_file(cfg / "cs2_video.txt").value(), "original");
  }
  for (pid_t pid : {launcher, game_pid, game_child}) EXPECT_TRUE(ended(pid)) << pid;
  EXPECT_EQ(processes_mentioning(f.home.root().string()), std::vector<int>{});
  EXPECT_FALSE(platform::process_running(kGameName));
  EXPECT_EQ(f.groups.size(), 0u);
}

// A game that has ended but was not reaped yet (its parent has not looked) no longer runs.
TEST(GameLaunch, AnEndedGameIsNotRunningBeforeItIsReaped) {
  testing::TempHome home;
  const fs::path exe = home.root() / "ended-game.exe";  // short enough for comm, which a zombie keeps
  fs::copy_file("/bin/true", exe);
  platform::SpawnOptions o;
  o.argv = {exe.string()};
  auto child = platform::spawn_child(o);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = (*child)->pid();
  for (int i = 0; i < 4000 && !platform::process_ended(pid); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(platform::process_ended(pid));
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));  // not reaped
  EXPECT_EQ(platform::process_name(pid), "ended-game.exe");
  EXPECT_FALSE(platform::process_running("ended-game.exe"));
  EXPECT_EQ((*child)->wait(), 0);
}

TEST(GameLaunch, TheRunnerPrefixComesFirst) {
  Installed f;
  auto game = launch_hlae(f.paths, f.game_exe, "m", 1, {4, 3}, f.options({"/usr/bin/env", "ZENTROVA_RUNNER_MARK=runner"}));
  ASSERT_TRUE(game);
  const Json launched = wait_record(f.launch_record);
  ASSERT_TRUE(launched.is_object());
  EXPECT_EQ(launched["runnerMark"], "runner");
  EXPECT_EQ(launched["argv"][0], f.paths.hlae_exe.string());
  EXPECT_EQ(launched["pgid"].get<pid_t>(), (*game)->launcher_pid());
  const Json played = wait_record(f.game_record);
  ASSERT_TRUE(played.is_object());
  (*game)->stop();
  for (const char* key : {"pid", "child"}) EXPECT_TRUE(ended(played[key].get<pid_t>()));
  EXPECT_EQ(processes_mentioning(f.home.root().string()), std::vector<int>{});
}

// Before every launch the kept archive and every unpacked file are checked; a change refuses
// the launch and starts nothing.
TEST(GameLaunch, AnAlteredReleaseIsNotStarted) {
  struct Case {
    std::string file;
    std::string log;
  };
  const std::vector<Case> cases{
      {"app/HLAE.exe", "hlae: the unpacked release differs from what was unpacked; not started\n"},
      {"app/x64/AfxHookSource2.dll", "hlae: the unpacked release differs from what was unpacked; not started\n"},
      {"app/readme.txt", "hlae: the unpacked release differs from what was unpacked; not started\n"},
      {"app.sha256", "hlae: the unpacked release differs from what was unpacked; not started\n"},
      {"hlae.zip", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Installed f;
    {
      std::ofstream(f.install_dir() / c.file, std::ios::binary | std::ios::app) << "#!/bin/sh\n";
    }
    ::testing::internal::CaptureStderr();
    auto game = launch_hlae(f.paths, f.game_exe, "m", 1, {1920, 1080}, f.options());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    ASSERT_FALSE(game);
    EXPECT_EQ(game.error(), HlaeError::hash_mismatch);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(f.launch_record));
    EXPECT_EQ(f.groups.size(), 0u);
  }
  // A launcher that was removed, and a manifest that lost the launcher, are refused too.
  Installed f;
  fs::remove(f.paths.hlae_exe);
  EXPECT_FALSE(launch_hlae(f.paths, f.game_exe, "m", 1, {1920, 1080}, f.options()));
  Installed g;
  std::ofstream(g.install_dir() / "app.sha256") << testing::sha256_hex("hook library bytes") + "  x64/AfxHookSource2.dll\n";
  EXPECT_FALSE(launch_hlae(g.paths, g.game_exe, "m", 1, {1920, 1080}, g.options()));
}

TEST(GameLaunch, TheApplicationsExitEndsARunningGame) {
  Installed f;
  host::App app = host::App::create();
  register_movie_host(app);
  LaunchOptions options = f.options();
  options.groups = &GameGroups::process();
  auto game = launch_hlae(f.paths, f.game_exe, "m", 1, {1920, 1080}, options);
  ASSERT_TRUE(game);
  const Json played = wait_record(f.game_record);
  ASSERT_TRUE(played.is_object());
  app.run_exit_handlers(0);
  for (const char* key : {"pid", "child"}) EXPECT_TRUE(ended(played[key].get<pid_t>()));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!(*game)->launcher_exited() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE((*game)->launcher_exited());
  (*game)->stop();
  EXPECT_EQ(processes_mentioning(f.home.root().string()), std::vector<int>{});
}

TEST(GameLaunch, ALauncherThatCannotStartFails) {
  Installed f;
  ::testing::internal::CaptureStderr();
  auto game = launch_hlae(f.paths, f.game_exe, "m", 1, {1920, 1080}, f.options({"/nonexistent/runner"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "hlae: could not start: No such file or directory\n");
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error(), HlaeError::failed);
}

}  // namespace
}  // namespace zentrova::movie
