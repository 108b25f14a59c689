// The movie job end to end: the commands through the dispatcher, a stand-in Steam folder with the
// game's executable replaced by the game stand-in (tests/movie/game_stand_in.cpp), HLAE's stand-in
// release installed from a kept archive, and the real ffmpeg on small takes. The demo is the real
// cs2_14090.dem with forged rounds: Partridge, the local account, kills twice in round 2.
//
// After every job: the game's configuration files are back byte for byte, no settings backup is
// left, the game's folder holds nothing of the job, and no stand-in process lives (seen in /proc;
// this process is their subreaper, so it reaps the ones that end).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>

#include "core/fs.h"
#include "demos/command_runner.h"
#include "demos/demo_forge.h"
#include "demos/registry.h"
#include "demos/steam_tree.h"
#include "movie/hlae_pin.h"
#include "movie/job.h"
#include "movie/planning.h"
#include "movie/release_archive.h"
#include "movie/stand_in_game.h"
#include "movie/video_settings.h"
#include "platform/child_process.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace zentrova::movie {
namespace {

namespace fs = std::filesystem;
namespace zt = zentrova::testing;
namespace mt = zentrova::movie::testing;
using namespace std::chrono_literals;
using zt::call;
using zt::rejection_of;
using zt::kPartridge;

// Every file under a folder with its bytes.
std::map<std::string, std::string> tree_bytes(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (!it->is_regular_file()) {
      out[rel] = "<folder>";
      continue;
    }
    auto bytes = read_file(it->path());
    out[rel] = bytes ? *bytes : "?";
  }
  return out;
}

// Live processes whose command line mentions the text; ended children of ours are reaped.
std::vector<int> live_processes_mentioning(const std::string& text) {
  std::vector<int> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    const auto cmdline = read_file(e.path() / "cmdline");  // a process may end while it is read
    if (!cmdline || cmdline->find(text) == std::string::npos) continue;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) continue;
    found.push_back(pid);
  }
  return found;
}

struct Rig {
  zt::TempHome home;
  zt::SteamTree tree = zt::make_steam_tree(home);
  fs::path csgo = tree.content_dir(1);
  fs::path cfg;
  fs::path data = home.data() / "com.quillbrook.zentrova";
  std::string zip = zt::make_zip(zt::stand_in_release());
  HlaePin pin{std::string(kBuiltInHlaeVersion), std::string(kBuiltInHlaeUrl), zt::sha256_hex(zip)};
  host::App app = host::App::create();
  std::shared_ptr<demos::DemoMovie> demos =
      std::make_shared<demos::DemoMovie>(demos::DemoMovie::Options{std::chrono::milliseconds(1)});
  std::shared_ptr<MovieState> state = std::make_shared<MovieState>();
  fs::path demo = home.root() / "match.dem";
  std::string id;
  std::map<std::string, std::string> csgo_before, cfg_before;

  // Every progress record and clip announcement, and a hook run on the job's thread at each record.
  std::mutex mu;
  std::vector<Json> progress;
  std::vector<Json> saved_clips;
  std::function<void(const Json&)> on_progress;
  std::uint64_t progress_listener = 0, clip_listener = 0;

  Rig() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    app.manage(demos);
    app.manage(state);
    tree.write_loginusers("\"users\"{\"" + std::to_string(kPartridge) + "\"{\"MostRecent\" \"1\"}}");
    const fs::path exe = tree.install_game(1);
    fs::remove(exe);
    fs::copy_file(ZENTROVA_GAME_STAND_IN, exe);
    // The account's configuration files, which must come back byte for byte.
    cfg = *cs2_cfg_dir_in(tree.steam, kPartridge);
    fs::create_directories(cfg);
    EXPECT_TRUE(write_file(cfg / "cs2_video.txt", "\"video.cfg\"\r\n{\r\n\t\"setting.mat_vsync\"\t\t\"1\"\r\n}\r\n").ok());
    EXPECT_TRUE(write_file(cfg / "cs2_user_convars_0_slot0.vcfg", "\"config\"\n{\n}\n").ok());
    EXPECT_TRUE(write_file(cfg / "other.txt", "not ours").ok());
    cfg_before = tree_bytes(cfg);
    // The HLAE release, kept from an earlier download.
    fs::create_directories(data / "hlae" / pin.version);
    EXPECT_TRUE(write_file(data / "hlae" / pin.version / "hlae.zip", zip).ok());
    zt::write_bytes(demo, zt::forge_demo(zt::shared_dir() / "demos/cs2_14090.dem",
                                                   zt::two_round_events()));
    id = demos::register_demo(*demos, demo);
    csgo_before = tree_bytes(csgo);

    progress_listener = app.events().listen("demo-movie://progress", [this](const Json& p) {
      std::function<void(const Json&)> hook;
      {
        std::lock_guard lock(mu);
        progress.push_back(p);
        hook = on_progress;
      }
      if (hook) hook(p);
    }).value();
    clip_listener = app.events().listen("recorder://clip-saved", [this](const Json& p) {
      std::lock_guard lock(mu);
      saved_clips.push_back(p);
    }).value();
    state->set_job_environment(environment());
  }
  ~Rig() {
    // A job still running ends before the application goes.
    cancel_job(*state);
    zt::wait_until([&] { return !state->running; }, 120s);
    app.events().unlisten(progress_listener);
    app.events().unlisten(clip_listener);
    for (int pid : live_processes_mentioning(home.root().string())) ::kill(pid, SIGKILL);
  }

  // The real environment with short waits, a running Steam and HLAE from the kept archive.
  JobEnvironment environment() {
    JobEnvironment env = default_job_environment();
    JobTimings& t = env.timings;
    t.game_poll = t.game_gone = 20ms;
    t.takes_step = t.game_exit_poll = 20ms;
    t.guard.close_poll = 20ms;
    t.console.connect_retry = 50ms;
    t.console.line_poll = 50ms;
    t.console.playing_retry = 50ms;
    t.film.settle = t.film.poll = t.film.round_settle = t.film.round_poll = 50ms;
    env.steam_running = [] { return true; };
    env.focus = [] {};
    env.install_hlae = [this](const CancelToken& cancel) { return install_hlae_into(data, pin, cancel); };
    return env;
  }

  void inspect() {
    const host::Answer a = call(app, "demo_movie_inspect", {{"demoId", id}});
    ASSERT_EQ(a.kind, host::Answer::Kind::json) << a.json.dump();
  }
  void set_hook(std::function<void(const Json&)> hook) {
    std::lock_guard lock(mu);
    on_progress = std::move(hook);
  }
  std::vector<Json> records() {
    std::lock_guard lock(mu);
    return progress;
  }
  // The job's end record.
  Json wait_end(std::chrono::seconds limit = 240s) {
    Json end;
    const bool ended = zt::wait_until(
        [&] {
          for (const auto& p : records()) {
            const std::string stage = p["stage"];
            if (stage == "done" || stage == "failed" || stage == "cancelled") end = p;
          }
          return !end.is_null() && !state->running;
        },
        limit, 10ms);
    EXPECT_TRUE(ended) << "the job did not end";
    return end;
  }
  // The stages in the order they were first reported.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& p : records()) {
      const std::string s = p["stage"];
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  // Nothing of the job is left: files, settings, processes.
  void expect_nothing_left() {
    EXPECT_EQ(tree_bytes(csgo), csgo_before);
    EXPECT_EQ(tree_bytes(cfg), cfg_before);
    EXPECT_FALSE(fs::exists(data / kSettingsBackupName));
    EXPECT_TRUE(zt::wait_until([&] { return live_processes_mentioning(home.root().string()).empty(); }, 30s))
        << "stand-ins still run";
    EXPECT_EQ(GameGroups::process().size(), 0u);
  }
};

TEST(MovieJob, ARoundMovieFromStartToTheClipLibrary) {
  Rig rig;
  rig.inspect();
  EXPECT_EQ(call(rig.app, "demo_movie_status").json["stage"], "");
  const host::Answer started = call(rig.app, "demo_movie_start", {{"demoId", rig.id}, {"quality", "1080"}});
  ASSERT_EQ(started.kind, host::Answer::Kind::json) << started.json.dump();
  EXPECT_TRUE(started.json.is_null());
  const Json end = rig.wait_end();
  ASSERT_EQ(end["stage"], "done") << end.dump();
  const std::vector<std::string> expected{"checking", "reading", "preparing", "launching", "recording", "encoding", "done"};
  EXPECT_EQ(rig.stages(), expected);
  // Recording and encoding report fractions that never go back; the context rides along.
  const std::string map = inspected_summary(*rig.demos, rig.id).value()->map;
  double last = -1;
  std::string stage;
  for (const auto& p : rig.records()) {
    if (p["stage"] != stage) last = -1, stage = p["stage"];
    if (p["fraction"].is_number()) {
      EXPECT_GE(p["fraction"].get<double>(), last) << p.dump();
      last = p["fraction"];
    }
    if (stage != "checking" && stage != "reading" && stage != "done") {
      EXPECT_EQ(p["round"], 2) << p.dump();
      EXPECT_EQ(p["map"], map) << p.dump();
    }
  }
  // The clip: announced, filed, listed, with its poster and details.
  ASSERT_TRUE(end["clip"].is_object());
  EXPECT_TRUE(end["movie"].is_null());
  EXPECT_TRUE(end["round"].is_null());
  const fs::path clip = end["clip"]["path"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(clip));
  EXPECT_EQ(clip.filename().string().rfind("Zentrova_Demo_", 0), 0u);
  EXPECT_EQ(clip.extension(), ".mp4");
  EXPECT_GT(end["clip"]["durationSeconds"].get<double>(), 0.5);
  {
    std::lock_guard lock(rig.mu);
    ASSERT_EQ(rig.saved_clips.size(), 1u);
    EXPECT_EQ(rig.saved_clips[0], end["clip"]);
  }
  const host::Answer listed = call(rig.app, "recorder_clips");
  ASSERT_EQ(listed.kind, host::Answer::Kind::json) << listed.json.dump();
  bool found = false;
  for (const auto& c : listed.json) found = found || c["path"] == clip.string();
  EXPECT_TRUE(found) << listed.json.dump();
  for (const auto& e : fs::directory_iterator(clip.parent_path())) {
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
  }
  EXPECT_EQ(call(rig.app, "demo_movie_status").json, end);
  rig.expect_nothing_left();
}

TEST(MovieJob, AKillMovieBecomesAFolderOfShots) {
  Rig rig;
  rig.inspect();
  const Json kills = call(rig.app, "demo_movie_kills", {{"demoId", rig.id}, {"player", std::to_string(kPartridge)}}).json;
  ASSERT_FALSE(kills["kills"].empty()) << kills.dump();
  // One kill from the player's eyes: one shot, kept short.
  const Json choices = Json::array({{{"id", kills["kills"][0]["id"]}, {"camera", "player"}, {"slow", false}}});
  const host::Answer started = call(rig.app, "demo_movie_film_movie",
                                    {{"demoId", rig.id},
                                     {"player", std::to_string(kPartridge)},
                                     {"choices", choices},
                                     {"direction", {{"intro", false}, {"leadSeconds", 1}}},
                                     {"graphics", "mine"},
                                     {"cosmetics", {{"glovesCt", {{"item", 5030}, {"paintKit", 0}}}}}});
  ASSERT_EQ(started.kind, host::Answer::Kind::json) << started.json.dump();
  const Json end = rig.wait_end();
  ASSERT_EQ(end["stage"], "done") << end.dump();
  // Gloves without a finish change nothing: no skins stage.
  const std::vector<std::string> expected{"checking", "reading", "preparing", "launching", "recording", "encoding", "done"};
  EXPECT_EQ(rig.stages(), expected);
  ASSERT_TRUE(end["movie"].is_object());
  EXPECT_TRUE(end["clip"].is_null());
  EXPECT_EQ(end["movie"]["player"], std::to_string(kPartridge));
  EXPECT_EQ(end["movie"]["playerName"], "Partridge");
  ASSERT_FALSE(end["movie"]["shots"].empty());
  for (const auto& shot : end["movie"]["shots"]) {
    const fs::path file = shot["path"].get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(file.parent_path().parent_path().filename(), "movies");
  }
  rig.expect_nothing_left();
}

// A cancel in each stage ends the job "cancelled" with nothing left behind.
TEST(MovieJob, CancelInEachStage) {
  for (const std::string stage : {"reading", "preparing", "skins", "launching", "recording", "encoding"}) {
    SCOPED_TRACE(stage);
    Rig rig;
    if (stage != "reading") rig.inspect();  // reading then parses the demo, and stops at the cancel
    std::atomic<bool> raised{false};
    rig.set_hook([&](const Json& p) {
      if (p["stage"] == stage && !raised.exchange(true)) cancel_job(*rig.state);
    });
    host::Answer started;
    if (stage == "skins") {
      const Json kills =
          call(rig.app, "demo_movie_kills", {{"demoId", rig.id}, {"player", std::to_string(kPartridge)}}).json;
      started = call(rig.app, "demo_movie_film_movie",
                     {{"demoId", rig.id},
                      {"player", std::to_string(kPartridge)},
                      {"choices", kills["suggested"]},
                      {"cosmetics", {{"weapons", {{{"item", 7}, {"paintKit", 44}}}}}}});
    } else {
      started = call(rig.app, "demo_movie_start", {{"demoId", rig.id}});
    }
    ASSERT_EQ(started.kind, host::Answer::Kind::json) << started.json.dump();
    const Json end = rig.wait_end();
    EXPECT_TRUE(raised);
    EXPECT_EQ(end["stage"], "cancelled") << end.dump();
    EXPECT_TRUE(end["error"].is_null());
    EXPECT_TRUE(end["failedAt"].is_null());
    EXPECT_EQ(rig.stages().back(), "cancelled");
    EXPECT_EQ(rig.stages().at(rig.stages().size() - 2), stage);
    rig.expect_nothing_left();
  }
}

// The cancel command while the game films at real speed.
TEST(MovieJob, TheCancelCommandStopsTheFilming) {
  Rig rig;
  rig.home.set_env("ZENTROVA_STAND_IN_TICK_RATE", "64");
  rig.inspect();
  ASSERT_EQ(call(rig.app, "demo_movie_start", {{"demoId", rig.id}}).kind, host::Answer::Kind::json);
  ASSERT_TRUE(zt::wait_until(
      [&] {
        for (const auto& p : rig.records())
          if (p["stage"] == "recording") return true;
        return !rig.state->running;
      },
      120s));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(call(rig.app, "demo_movie_cancel").json.is_null());
  const Json end = rig.wait_end();
  EXPECT_EQ(end["stage"], "cancelled") << end.dump();
  // Within the console's poll and the game's end, far below the filming's own length.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  rig.expect_nothing_left();
}

TEST(MovieJob, RefusalsAndBusy) {
  Rig rig;
  // Before any job.
  const Json idle = call(rig.app, "demo_movie_status").json;
  EXPECT_EQ(idle["stage"], "");
  for (const auto& [key, value] : idle.items()) {
    if (key != "stage") {
      EXPECT_TRUE(value.is_null()) << key;
    }
  }
  EXPECT_TRUE(call(rig.app, "demo_movie_cancel").json.is_null());
  EXPECT_EQ(rejection_of(call(rig.app, "demo_movie_start", {{"demoId", "00"}})), "demoNotFound");
  EXPECT_EQ(rejection_of(call(rig.app, "demo_movie_start",
                          {{"demoId", rig.id}, {"choice", {{"player", "-5"}, {"round", 2}}}})),
            "playerNotInDemo");
  EXPECT_EQ(rejection_of(call(rig.app, "demo_movie_film_movie", {{"demoId", "00"}, {"player", "x"}, {"choices", Json::array()}})),
            "nothingToFilm");
  EXPECT_EQ(rejection_of(call(rig.app, "demo_movie_film_movie",
                          {{"demoId", rig.id}, {"player", "x"}, {"choices", {{{"id", "1-2"}, {"camera", "player"}, {"slow", false}}}}})),
            "playerNotInDemo");
  EXPECT_EQ(rig.records().size(), 0u);

  // A job held in "preparing": a second start is "busy" and changes nothing.
  std::promise<void> release;
  auto released = release.get_future().share();
  JobEnvironment env = rig.environment();
  auto install = env.install_hlae;
  env.install_hlae = [install, released](const CancelToken& cancel) {
    released.wait();
    return install(cancel);
  };
  rig.state->set_job_environment(env);
  rig.inspect();
  ASSERT_EQ(call(rig.app, "demo_movie_start", {{"demoId", rig.id}}).kind, host::Answer::Kind::json);
  ASSERT_TRUE(zt::wait_until([&] { return call(rig.app, "demo_movie_status").json["stage"] == "preparing"; }));
  const auto first_cancel = rig.state->job_cancel.with([](const auto& c) { return c; });
  const std::size_t before = rig.records().size();
  EXPECT_EQ(rejection_of(call(rig.app, "demo_movie_start", {{"demoId", rig.id}})), "busy");
  EXPECT_EQ(rig.state->job_cancel.with([](const auto& c) { return c; }), first_cancel);
  EXPECT_FALSE(first_cancel->cancelled());
  EXPECT_EQ(rig.records().size(), before);
  EXPECT_EQ(call(rig.app, "demo_movie_status").json["stage"], "preparing");
  release.set_value();
  EXPECT_EQ(rig.wait_end()["stage"], "done");
  rig.expect_nothing_left();
}

// A job whose thread cannot start: the answer is an error and the next job is not "busy".
TEST(MovieJob, AThreadThatCannotStartLeavesNoRunningJob) {
  Rig rig;
  rig.inspect();
  JobEnvironment env = rig.environment();
  env.start_thread = [](std::thread&, std::function<void()>) { return false; };
  rig.state->set_job_environment(env);
  EXPECT_EQ(rejection_of(call(rig.app, "demo_movie_start", {{"demoId", rig.id}})), "jobNotStarted");
  EXPECT_FALSE(rig.state->running);
  // A cancel sent now never reaches the next job.
  EXPECT_TRUE(call(rig.app, "demo_movie_cancel").json.is_null());
  rig.state->set_job_environment(rig.environment());
  ASSERT_EQ(call(rig.app, "demo_movie_start", {{"demoId", rig.id}}).kind, host::Answer::Kind::json);
  EXPECT_EQ(rig.wait_end()["stage"], "done");
}

// The console settings that the filming changes are sent back however the filming ends. The
// game's console is an in-process stand-in here, so its settings can be read afterwards; the
// game's process is a stand-in that only waits.
TEST(MovieJob, TheConsoleSettingsComeBackAfterAFailureOrACancel) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "failed");
    Rig rig;
    mt::StandInFaults faults;
    faults.seek_silent = !cancel;
    mt::StandInGame game(faults, 64.0 * 4);
    const auto settings_before = game.settings();
    JobEnvironment env = rig.environment();
    env.timings.film.round_seek_wait = 300ms;
    env.free_port = [&game] { return std::optional<std::uint16_t>(game.port()); };
    const fs::path sleeper = rig.home.root() / "cs2.exe";
    fs::copy_file("/bin/sleep", sleeper);
    env.launch_hlae = [sleeper](const HlaePaths&, const fs::path&, std::string_view, std::uint16_t,
                                WindowSize) -> HlaeResult<std::unique_ptr<GameProcess>> {
      platform::SpawnOptions o;
      o.argv = {sleeper.string(), "600"};
      o.own_process_group = true;
      auto child = platform::spawn_child(o);
      if (!child) return HlaeError::failed;
      return std::make_unique<GameProcess>(std::move(child).value(), GameGroups::process());
    };
    rig.state->set_job_environment(env);
    std::atomic<bool> raised{false};
    if (cancel) {
      rig.set_hook([&](const Json& p) {
        if (p["stage"] == "recording" && !raised.exchange(true)) cancel_job(*rig.state);
      });
    }
    rig.inspect();
    ASSERT_EQ(call(rig.app, "demo_movie_start", {{"demoId", rig.id}}).kind, host::Answer::Kind::json);
    const Json end = rig.wait_end();
    if (cancel) {
      EXPECT_EQ(end["stage"], "cancelled") << end.dump();
    } else {
      EXPECT_EQ(end["stage"], "failed") << end.dump();
      EXPECT_EQ(end["error"], "recordFailed");
      EXPECT_EQ(end["failedAt"], "launching");
    }
    // The filming changed them, and the job put them back.
    const auto commands = game.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "volume 1"), commands.end());
    EXPECT_EQ(game.settings(), settings_before);
    // The saved ones, in their order, are the last commands.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
              (std::vector<std::string>{"cl_drawhud \"" + settings_before.at("cl_drawhud") + "\"",
                                        "volume \"" + settings_before.at("volume") + "\"",
                                        "voice_enable \"" + settings_before.at("voice_enable") + "\""}));
    rig.expect_nothing_left();
  }
}

// The headless harness runs a whole round movie from the commands alone, as the page would.
TEST(MovieJob, TheHarnessRunsAMovieFromTheCommands) {
  Rig rig;
  const fs::path harness = zt::build_dir() / "zentrova-invoke";
  ASSERT_TRUE(fs::exists(harness));
  // Steam runs (a stand-in of that name), so the job does not start it.
  const fs::path steam = rig.home.root() / "steam";
  fs::copy_file("/bin/sleep", steam);
  platform::SpawnOptions steam_options;
  steam_options.argv = {steam.string(), "600"};
  auto steam_client = platform::spawn_child(steam_options);
  ASSERT_TRUE(steam_client.ok());
  // The demo where a dropped file is looked for.
  const fs::path desktop = rig.home.home() / "Desktop";
  fs::create_directories(desktop);
  fs::copy_file(rig.demo, desktop / "match.dem");

  platform::SpawnOptions options;
  options.argv = {harness.string(), "--timeout", "240"};
  options.stdin_pipe = true;
  options.stdout_pipe = true;
  auto child = platform::spawn_child(options);
  ASSERT_TRUE(child.ok()) << child.error();
  const int in = (*child)->take_stdin();
  FILE* out = fdopen((*child)->take_stdout(), "r");
  ASSERT_NE(out, nullptr);
  const auto send = [&](const std::string& command, const Json& body) {
    ASSERT_TRUE(platform::write_all_fd(in, command + " " + body.dump() + "\n").ok());
  };
  // Lines until one matches. The job's stages are noted from every line read: the first one may
  // come before the start's own answer.
  std::vector<std::string> stages;
  const auto read_until = [&](const std::function<bool(const Json&)>& match) -> Json {
    char line[1 << 16];
    while (std::fgets(line, sizeof line, out)) {
      auto j = parse_json(std::string(line));
      if (!j) continue;
      if (j->value("event", "") == "demo-movie://progress") {
        const std::string stage = (*j)["payload"]["stage"];
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
      }
      if (match(*j)) return *j;
    }
    return nullptr;
  };
  const auto answer_of = [&](const std::string& command) {
    return read_until([&](const Json& j) { return j.contains("command") && j["command"] == command; });
  };

  // A newer release pinned by the page, kept from an earlier download.
  const HlaePin pin{"2.194.0", "https://github.com/advancedfx/advancedfx/releases/download/v2.194.0/hlae_2_194_0.zip",
                    rig.pin.sha256};
  fs::create_directories(rig.data / "hlae" / pin.version);
  EXPECT_TRUE(write_file(rig.data / "hlae" / pin.version / "hlae.zip", rig.zip).ok());
  send("demo_movie_set_hlae_pin", {{"version", pin.version}, {"url", pin.url}, {"sha256", pin.sha256}});
  EXPECT_EQ(answer_of("demo_movie_set_hlae_pin")["ok"], true);
  send("demo_movie_open_dropped", {{"name", "match.dem"}, {"size", fs::file_size(rig.demo)}});
  const Json opened = answer_of("demo_movie_open_dropped");
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string id = opened["ok"]["demoId"];
  send("demo_movie_inspect", {{"demoId", id}});
  EXPECT_TRUE(answer_of("demo_movie_inspect").contains("ok"));
  send("demo_movie_start", {{"demoId", id}, {"shape", "4x3"}});
  const Json started = answer_of("demo_movie_start");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const Json end = read_until([&](const Json& j) {
    if (j.value("event", "") != "demo-movie://progress") return false;
    const std::string stage = j["payload"]["stage"];
    return stage == "done" || stage == "failed" || stage == "cancelled";
  });
  ASSERT_EQ(end["payload"]["stage"], "done") << end.dump();
  EXPECT_EQ(stages, (std::vector<std::string>{"checking", "reading", "preparing", "launching", "recording",
                                              "encoding", "done"}));
  send("demo_movie_status", Json::object());
  EXPECT_EQ(answer_of("demo_movie_status")["ok"], end["payload"]);
  send("recorder_clips", Json::object());
  const Json clips = answer_of("recorder_clips");
  ASSERT_TRUE(clips.contains("ok")) << clips.dump();
  ASSERT_EQ(clips["ok"].size(), 1u) << clips.dump();
  EXPECT_EQ(clips["ok"][0]["path"], end["payload"]["clip"]["path"]);
  ::close(in);
  EXPECT_EQ((*child)->wait(), 0);
  std::fclose(out);
  (*steam_client)->kill();
  (void)(*steam_client)->wait();
  rig.expect_nothing_left();
}

}  // namespace
}  // namespace zentrova::movie
