// Shot filming: the takes of a plan, the command lists and schedules, and a kill movie filmed
// against the stand-in game with its faults.
#include "movie/filming.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "movie/camera_script.h"
#include "movie/stand_in_game.h"
#include "support/temp_home.h"

namespace zentrova::movie {
namespace {

using namespace std::chrono_literals;

// Three player ids. kSlots maps only the first two, to slots 3 and 7, so kUnknown drives the
// no-slot branches, and 3 and 7 are the numbers that appear in the spec_player and zvaCam
// arguments below.
constexpr PlayerId kShooter = 76561198000000001ull;
constexpr PlayerId kVictim = 76561198000000002ull;
constexpr PlayerId kUnknown = 76561198000000009ull;
const SlotTable kSlots{{kShooter, 3}, {kVictim, 7}};

// Builds a PlannedShot with a fixed aim of 0.65, which is why 0.65 ends every bullet-camera zvaCam
// call expected in this file. Target, kill tick and steps default to empty.
PlannedShot planned(PlayerId subject, std::uint32_t start, std::uint32_t end, ShotCamera camera = ShotCamera::eyes,
                    std::optional<PlayerId> target = std::nullopt, std::optional<std::uint32_t> kill_tick = std::nullopt,
                    std::vector<ShotStep> steps = {}) {
  PlannedShot p;
  p.subject = subject;
  p.start_tick = start;
  p.end_tick = end;
  p.camera = camera;
  p.target = target;
  p.kill_tick = kill_tick;
  p.aim = 0.65;
  p.steps = std::move(steps);
  return p;
}

// Each case pins what shot_take yields for index 4 and kSlots. Only a bullet shot with a slotted
// target and a kill tick gets zvaCam mode 2, spec_mode 4, 240 fps and a final flag of false. Every
// fallback becomes the first-person form: zvaCam(0, slot), spec_mode 2, 60 fps and the flag true.
// A subject without a slot gives no take at all.
TEST(Filming, TheTakeOfAPlannedShot) {
  const struct {
    std::string what;
    PlannedShot shot;
    std::optional<ShotTake> take;
  } cases[] = {
      {"a bullet shot", planned(kShooter, 1000, 1048, ShotCamera::bullet, kVictim, 1040, {{1008, 1}, {1040, 4}, {1048, 2}}),
       ShotTake{4, "mirv_script_exec zvaCam(2, 3, 7, 1000, 1040, 0.65)", "spec_player 3; spec_mode 4", 1000, 1048, 240, false}},
      {"a first-person shot", planned(kVictim, 500, 900),
       ShotTake{4, "mirv_script_exec zvaCam(0, 7)", "spec_player 7; spec_mode 2", 500, 900, 60, true}},
      {"a bullet shot whose victim has no slot",
       planned(kShooter, 1000, 1048, ShotCamera::bullet, kUnknown, 1040),
       ShotTake{4, "mirv_script_exec zvaCam(0, 3)", "spec_player 3; spec_mode 2", 1000, 1048, 60, true}},
      {"a bullet shot without a kill tick", planned(kShooter, 1000, 1048, ShotCamera::bullet, kVictim),
       ShotTake{4, "mirv_script_exec zvaCam(0, 3)", "spec_player 3; spec_mode 2", 1000, 1048, 60, true}},
      {"steps of real time only", planned(kShooter, 0, 64, ShotCamera::eyes, {}, {}, {{64, 1}}),
       ShotTake{4, "mirv_script_exec zvaCam(0, 3)", "spec_player 3; spec_mode 2", 0, 64, 60, true}},
      {"a subject without a slot", planned(kUnknown, 0, 64), std::nullopt},
  };
  // The cases run in one loop, so SCOPED_TRACE names the one that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shot_take(c.shot, 4, kSlots), c.take);
  }
  // shot_takes drops shots that yield no take but keeps each survivor's position in the input as
  // its index. The shooter's shot is second in the list, so it carries index 1.
  const auto takes = shot_takes({planned(kUnknown, 0, 64), planned(kShooter, 0, 64)}, kSlots);
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(takes[0].index, 1u);
  EXPECT_EQ(frame_factor(60), 12);
  EXPECT_EQ(frame_factor(240), 4);
  EXPECT_EQ(frame_factor(120), 2);
}

// The cases pin the schedule's shape. There are refreshes at start-80 and start-24, clamped to 0
// (50-80 becomes 0), and the record start at start. Then come start+8 and every 24 ticks after it
// while the tick is more than 4 before end, and END at end. With end 1036, tick 1032 is only 4
// short and is dropped; with end 1037 it stays.
TEST(Filming, TickSchedules) {
  const struct {
    std::string what;
    std::uint32_t start, end;
    std::vector<std::string> commands;
  } cases[] = {
      {"a shot near the demo's start", 50, 120,
       {R"(mirv_cmd addAtTick 0 "R")", R"(mirv_cmd addAtTick 26 "R")", R"(mirv_cmd addAtTick 50 "R; mirv_streams record start")",
        R"(mirv_cmd addAtTick 58 "R")", R"(mirv_cmd addAtTick 82 "R")", R"(mirv_cmd addAtTick 106 "R")",
        R"(mirv_cmd addAtTick 120 "END")"}},
      {"36 ticks: nothing after start + 8", 1000, 1036,
       {R"(mirv_cmd addAtTick 920 "R")", R"(mirv_cmd addAtTick 976 "R")",
        R"(mirv_cmd addAtTick 1000 "R; mirv_streams record start")", R"(mirv_cmd addAtTick 1008 "R")",
        R"(mirv_cmd addAtTick 1036 "END")"}},
      {"37 ticks: one more", 1000, 1037,
       {R"(mirv_cmd addAtTick 920 "R")", R"(mirv_cmd addAtTick 976 "R")",
        R"(mirv_cmd addAtTick 1000 "R; mirv_streams record start")", R"(mirv_cmd addAtTick 1008 "R")",
        R"(mirv_cmd addAtTick 1032 "R")", R"(mirv_cmd addAtTick 1037 "END")"}},
      {"a shot of no length", 0, 0,
       {R"(mirv_cmd addAtTick 0 "R; R; R; mirv_streams record start; END")", R"(mirv_cmd addAtTick 8 "R")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TickSchedule s;
    // Commands that fall on the same tick are joined with "; ". In the zero-length case three
    // refreshes, the record start and END all land on tick 0, while start+8 is still scheduled
    // after END.
    add_recording_schedule(s, c.start, c.end, "R", "END");
    EXPECT_EQ(schedule_commands(s), c.commands);
  }
}

// Off sends only the two masks at 0, with no voice_enable. All sets both masks to -1. Player sets
// one bit: bits 0 to 31 go in the low mask and 32 to 63 in the high one, each printed as a signed
// 32-bit number, so bit 31 reads -2147483648. Bit 64, or no slot, leaves both masks at 0.
TEST(Filming, VoiceCommands) {
  const struct {
    Voice voice;
    bool has_slot;
    std::uint32_t bit;
    std::vector<std::string> commands;
  } cases[] = {
      {Voice::off, true, 0, {"tv_listen_voice_indices 0", "tv_listen_voice_indices_h 0"}},
      {Voice::all, false, 0, {"voice_enable 1", "tv_listen_voice_indices -1", "tv_listen_voice_indices_h -1"}},
      {Voice::player, true, 0, {"voice_enable 1", "tv_listen_voice_indices 1", "tv_listen_voice_indices_h 0"}},
      {Voice::player, true, 31, {"voice_enable 1", "tv_listen_voice_indices -2147483648", "tv_listen_voice_indices_h 0"}},
      {Voice::player, true, 32, {"voice_enable 1", "tv_listen_voice_indices 0", "tv_listen_voice_indices_h 1"}},
      {Voice::player, true, 63, {"voice_enable 1", "tv_listen_voice_indices 0", "tv_listen_voice_indices_h -2147483648"}},
      {Voice::player, true, 64, {"voice_enable 1", "tv_listen_voice_indices 0", "tv_listen_voice_indices_h 0"}},
      {Voice::player, false, 3, {"voice_enable 1", "tv_listen_voice_indices 0", "tv_listen_voice_indices_h 0"}},
  };
  // The cases carry no description, so the bit labels a failure.
  for (const auto& c : cases) EXPECT_EQ(voice_commands(c.voice, c.has_slot, c.bit), c.commands) << c.bit;
}

// ---- against the stand-in game --------------------------------------------------------------

FilmHooks fast_hooks(std::vector<std::pair<double, std::optional<std::uint32_t>>>* reports = nullptr,
                     int* focused = nullptr) {
  FilmHooks h;
  h.timings.seek_deadline = 2s;
  h.timings.seek_line_wait = 50ms;
  h.timings.settle = 10ms;
  h.timings.poll = 10ms;
  h.timings.tick_query = 500ms;
  h.timings.shot_extra = 5s;
  // When a vector is given, each progress report is appended as a (fraction, optional tick) pair.
  if (reports) h.progress = [reports](double f, std::optional<std::uint32_t> r) { reports->emplace_back(f, r); };
  // The focus hook only counts its calls, so a test can check how often focus was requested.
  h.focus = [focused] {
    if (focused) ++*focused;
  };
  return h;
}

ConsoleTimings console_timings() {
  ConsoleTimings t;
  t.line_poll = 10ms;
  t.connect_retry = 20ms;
  return t;
}

struct Filmed {
  std::filesystem::path takes;
  std::filesystem::path script;
  std::unique_ptr<testing::StandInGame> game;
  std::unique_ptr<ConsoleConnection> console;
  explicit Filmed(const zentrova::testing::TempDir& home, testing::StandInFaults faults = {}, double tps = 64 * 40)
      : takes(home.path() / "csgo" / "zentrova_movie" / "takes"), script(home.path() / "csgo" / "camera.js") {
    game = std::make_unique<testing::StandInGame>(faults, tps);
    CancelToken cancel;
    auto c = connect_console(game->port(), 2s, cancel, console_timings());
    EXPECT_TRUE(c);
    if (c) console = std::move(*c);
    EXPECT_TRUE(console && console->send("demo_pause"));
  }
  // What the game was sent, once it has read everything (a tick query answered).
  std::vector<std::string> sent() {
    // The reply is discarded. The expected lists below leave this query out, so commands() holds
    // only what filming sent.
    CancelToken cancel;
    (void)console->request("mirv_campath print", 1s, cancel);
    return game->commands();
  }
};

// The set-up film_kill_movie sends before any shot. It covers display settings, the takes folder
// as the record name, a raw ffmpeg settings entry, a sampler at fps 60 over it, screen recording
// at 60 fps and the camera script load. It ends with the voice-all commands.
std::vector<std::string> common_and_voice_all(const std::filesystem::path& takes, const std::filesystem::path& script) {
  return {"demoui", "demo_ui_mode 0", "cl_trueview_show_status 0", "r_show_build_info 0",
          "cl_draw_only_deathnotices 0", "cl_show_observer_crosshair 2", "cl_hud_telemetry_frametime_show 0",
          "cl_hud_telemetry_ping_show 0", "cl_hud_telemetry_net_misdelivery_show 0", "r_drawviewmodel 1",
          "snd_mute_losefocus 0", "volume 1",
          "mirv_streams record name \"" + takes.string() + "\"",
          "mirv_streams settings add ffmpeg zentrovaRaw \"-c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p "
          "{QUOTE}{AFX_OUTPUT_FILE}{QUOTE}\"",
          "mirv_streams settings edit afxDefault settings zentrovaRaw",
          "mirv_streams settings add sampler zentrovaBlur", "mirv_streams settings edit zentrovaBlur settings zentrovaRaw",
          "mirv_streams settings edit zentrovaBlur fps 60", "mirv_streams settings edit zentrovaBlur method trapezoid",
          "mirv_streams settings edit zentrovaBlur exposure 0.5", "mirv_streams settings edit zentrovaBlur strength 1",
          "mirv_streams record screen enabled 1", "mirv_streams record fps 60",
          "mirv_script_load \"" + script.string() + "\"",
          "voice_enable 1", "tv_listen_voice_indices -1", "tv_listen_voice_indices_h -1"};
}

// Three shots are filmed in list order, not tick order: the third starts at tick 50, after shots
// at 1000 and 1100.
TEST(Filming, AThreeShotKillMovieAgainstTheStandInGame) {
  zentrova::testing::TempDir home;
  Filmed f(home);
  const std::vector<ShotTake> takes = shot_takes(
      {planned(kShooter, 1000, 1040),
       planned(kShooter, 1100, 1148, ShotCamera::bullet, kVictim, 1140, {{1108, 1}, {1140, 4}, {1148, 2}}),
       planned(kVictim, 50, 120)},
      kSlots);
  ASSERT_EQ(takes.size(), 3u);
  std::vector<std::pair<double, std::optional<std::uint32_t>>> reports;
  int focused = 0;
  CancelToken cancel;
  ::testing::internal::CaptureStderr();
  // stderr is captured to check one log line per shot. The two 60 fps shots report "(720 drawn)";
  // the bullet shot reports its plain 240.
  auto filmed = film_kill_movie(*f.console, takes, f.takes, f.script, true, cancel, fast_hooks(&reports, &focused));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(filmed) << film_error_code(filmed.error());
  EXPECT_EQ(log,
            "demo movie: shot 1 of 3 filmed at 60 fps (720 drawn)\n"
            "demo movie: shot 2 of 3 filmed at 240 fps\n"
            "demo movie: shot 3 of 3 filmed at 60 fps (720 drawn)\n");

  // What the game was sent: the set-up, then per shot its list, the seek and the resume.
  const std::string R1 = "spec_player 3; spec_mode 2; voice_enable 1; tv_listen_voice_indices -1; tv_listen_voice_indices_h -1";
  // Each refresh re-sends the shot's spectator line plus the voice commands, so both are reapplied
  // at every scheduled tick while the demo plays.
  const std::string R2 = "spec_player 3; spec_mode 4; voice_enable 1; tv_listen_voice_indices -1; tv_listen_voice_indices_h -1";
  const std::string R3 = "spec_player 7; spec_mode 2; voice_enable 1; tv_listen_voice_indices -1; tv_listen_voice_indices_h -1";
  // END stops recording, pauses the demo again and echoes a marker line to the console.
  const std::string END = "mirv_streams record end; demo_pause; echo zentrova_shot_done";
  std::vector<std::string> expected{"demo_pause"};
  for (auto& c : common_and_voice_all(f.takes, f.script)) expected.push_back(c);
  // Shot 1 switches the default stream to the sampler at 720 fps, sets camera and spectator, and
  // schedules its ticks. It then seeks to 904, which is 16 ticks before its first refresh at 920,
  // and resumes. No camera reset follows it.
  for (const std::string& c : std::vector<std::string>{
           "mirv_cmd clear", "mirv_streams settings edit afxDefault settings zentrovaBlur", "mirv_streams record fps 720",
           "mirv_script_exec zvaCam(0, 3)", "spec_player 3; spec_mode 2",
           "mirv_cmd addAtTick 920 \"" + R1 + "\"", "mirv_cmd addAtTick 976 \"" + R1 + "\"",
           "mirv_cmd addAtTick 1000 \"" + R1 + "; mirv_streams record start\"", "mirv_cmd addAtTick 1008 \"" + R1 + "\"",
           "mirv_cmd addAtTick 1032 \"" + R1 + "\"", "mirv_cmd addAtTick 1040 \"" + END + "\"",
           "demo_gototick 904", "demo_resume"})
    expected.push_back(c);
  // Shot 2, the bullet shot, records raw at 240 fps and is wrapped in cheat and HUD settings.
  // After its END it sets most of them back in a different order, leaves spec_show_xray alone and
  // resets the camera with zvaCam(0, 0). Its seek is 1004, again 16 before its first refresh at
  // 1020.
  for (const std::string& c : std::vector<std::string>{
           "mirv_cmd clear", "mirv_streams settings edit afxDefault settings zentrovaRaw", "mirv_streams record fps 240",
           "sv_cheats 1", "cl_drawhud 0", "cl_draw_only_deathnotices 1", "cl_drawhud_force_deathnotices -1", "r_nearz 1",
           "r_drawviewmodel 0", "spec_show_xray 0",
           "mirv_script_exec zvaCam(2, 3, 7, 1100, 1140, 0.65)", "spec_player 3; spec_mode 4",
           "mirv_cmd addAtTick 1020 \"" + R2 + "\"", "mirv_cmd addAtTick 1076 \"" + R2 + "\"",
           "mirv_cmd addAtTick 1100 \"" + R2 + "; mirv_streams record start\"", "mirv_cmd addAtTick 1108 \"" + R2 + "\"",
           "mirv_cmd addAtTick 1132 \"" + R2 + "\"", "mirv_cmd addAtTick 1148 \"" + END + "\"",
           "demo_gototick 1004", "demo_resume",
           "r_nearz -1", "cl_drawhud_force_deathnotices 0", "cl_draw_only_deathnotices 0", "cl_drawhud 1", "sv_cheats 0",
           "r_drawviewmodel 1", "mirv_script_exec zvaCam(0, 0)"})
    expected.push_back(c);
  // Shot 3's first pre-start refresh clamps to 0, so its seek is 0 too. The trailing zvaCam(0, 0)
  // resets the camera after the last shot.
  for (const std::string& c : std::vector<std::string>{
           "mirv_cmd clear", "mirv_streams settings edit afxDefault settings zentrovaBlur", "mirv_streams record fps 720",
           "mirv_script_exec zvaCam(0, 7)", "spec_player 7; spec_mode 2",
           "mirv_cmd addAtTick 0 \"" + R3 + "\"", "mirv_cmd addAtTick 26 \"" + R3 + "\"",
           "mirv_cmd addAtTick 50 \"" + R3 + "; mirv_streams record start\"", "mirv_cmd addAtTick 58 \"" + R3 + "\"",
           "mirv_cmd addAtTick 82 \"" + R3 + "\"", "mirv_cmd addAtTick 106 \"" + R3 + "\"",
           "mirv_cmd addAtTick 120 \"" + END + "\"", "demo_gototick 0", "demo_resume", "mirv_script_exec zvaCam(0, 0)"})
    expected.push_back(c);
  EXPECT_EQ(f.sent(), expected);

  // One take per shot, recorded from its start to its end at its frame rate.
  const auto made = f.game->takes();
  ASSERT_EQ(made.size(), 3u);
  const std::uint32_t spans[3][3] = {{1000, 1040, 720}, {1100, 1148, 240}, {50, 120, 720}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(made[i].start_tick, spans[i][0]);
    EXPECT_EQ(made[i].end_tick, spans[i][1]);
    EXPECT_EQ(made[i].fps, spans[i][2]);
    EXPECT_EQ(made[i].folder.parent_path(), f.takes);
    EXPECT_TRUE(std::filesystem::is_regular_file(made[i].folder / "video.mp4"));
  }
  // After the last END the demo stays paused.
  EXPECT_TRUE(f.game->paused());

  // Progress from 0 to 1, never back; the game was brought to the front after every seek.
  ASSERT_GE(reports.size(), 2u);
  // Progress starts at 0 with no tick and ends at 1 with tick 0. In between it never falls (equal
  // fractions pass is_sorted), and focus ran at least once per shot.
  EXPECT_EQ(reports.front(), std::make_pair(0.0, std::optional<std::uint32_t>()));
  EXPECT_EQ(reports.back(), std::make_pair(1.0, std::optional<std::uint32_t>(0)));
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end(), [](auto& a, auto& b) { return a.first < b.first; }));
  EXPECT_GE(focused, 3);
}

TEST(Filming, AnEmptyListFilmsNothingAndResetsTheCamera) {
  zentrova::testing::TempDir home;
  Filmed f(home);
  std::vector<std::pair<double, std::optional<std::uint32_t>>> reports;
  CancelToken cancel;
  // Unlike film_kill_movie, film_shots sends no set-up. With no shots it only resets the camera
  // and reports progress 0, then 1 with tick 0.
  ASSERT_TRUE(film_shots(*f.console, {}, "", cancel, fast_hooks(&reports)));
  EXPECT_EQ(f.sent(), (std::vector<std::string>{"demo_pause", "mirv_script_exec zvaCam(0, 0)"}));
  EXPECT_EQ(reports, (std::vector<std::pair<double, std::optional<std::uint32_t>>>{{0.0, std::nullopt}, {1.0, 0}}));
}

TEST(Filming, FaultsEndTheFilmingAsTheyShould) {
  // A bullet take, so each fault case also shows that its cheat settings stay in place after a
  // failure.
  const ShotTake scripted = *shot_take(
      planned(kShooter, 1100, 1148, ShotCamera::bullet, kVictim, 1140), 0, kSlots);
  struct Case {
    std::string what;
    testing::StandInFaults faults;
    double ticks_per_second;
    std::function<void(FilmHooks&)> tune;
    bool cancel_soon;
    FilmError error;
  };
  const std::vector<Case> cases{
      {"a seek the game never confirms", {.seek_silent = true}, 64 * 40,
       [](FilmHooks& h) { h.timings.seek_deadline = 150ms; }, false, FilmError::record_failed},
      {"a shot that does not end in time", {}, 2,
       [](FilmHooks& h) { h.timings.shot_allowance = 0, h.timings.shot_extra = 150ms; }, false,
       FilmError::record_timed_out},
      {"a cancel while a shot records", {}, 2, [](FilmHooks&) {}, true, FilmError::cancelled},
      {"a game that closes its console", {.drop_after = 22}, 64 * 4, [](FilmHooks&) {}, false,
       FilmError::cs2_not_started},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zentrova::testing::TempDir home;
    Filmed f(home, c.faults, c.ticks_per_second);
    FilmHooks hooks = fast_hooks();
    c.tune(hooks);
    CancelToken cancel;
    std::thread canceller;
    if (c.cancel_soon) canceller = std::thread([&] {
        std::this_thread::sleep_for(150ms);
        cancel.cancel();
      });
    ::testing::internal::CaptureStderr();
    auto filmed = film_shots(*f.console, {scripted}, "", cancel, hooks);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The thread holds cancel by reference, so it is joined before cancel and the fixture go out
    // of scope at the end of the iteration.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(filmed);
    EXPECT_EQ(filmed.error(), c.error);
    EXPECT_EQ(log, "");
    // The scripted shot's settings are not put back after a failure (the job restores them).
    const auto sent = f.sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "sv_cheats 0"), 0);
  }
}

TEST(Filming, APathThatCannotBeNamedOnTheConsoleIsRefusedBeforeAnythingIsSent) {
  zentrova::testing::TempDir home;
  Filmed f(home);
  CancelToken cancel;
  // One takes path carries a quote and semicolons, and the other script path a semicolon. Both are
  // refused with record_failed before the set-up, so the game receives nothing beyond the
  // fixture's demo_pause.
  for (const auto& [takes, script] : std::vector<std::pair<std::string, std::string>>{
           {"/tmp/a\";quit;\"", "/tmp/camera.js"}, {"/tmp/takes", "/tmp/camera.js; quit"}}) {
    ::testing::internal::CaptureStderr();
    auto filmed = film_kill_movie(*f.console, {}, takes, script, false, cancel, fast_hooks());
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(filmed);
    EXPECT_EQ(filmed.error(), FilmError::record_failed);
  }
  EXPECT_EQ(f.sent(), std::vector<std::string>{"demo_pause"});
}

// camera_script() must equal the source file byte for byte, and write_camera_script must write it
// whole and leave no camera.js.part behind. A target in a missing folder logs one line and returns
// record_failed.
TEST(CameraScript, TheCarriedTextIsTheScriptAndIsWrittenWhole) {
  zentrova::testing::TempDir dir;
  std::ifstream source(zentrova::testing::source_dir() / "src/movie/camera.js", std::ios::binary);
  std::stringstream text;
  text << source.rdbuf();
  ASSERT_FALSE(text.str().empty());
  // Both files are read in binary mode, so line endings are compared unchanged.
  EXPECT_EQ(camera_script(), text.str());
  const auto path = dir.path() / "camera.js";
  ASSERT_TRUE(write_camera_script(path));
  std::ifstream written(path, std::ios::binary);
  std::stringstream back;
  back << written.rdbuf();
  EXPECT_EQ(back.str(), text.str());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "camera.js.part"));
  ::testing::internal::CaptureStderr();
  auto refused = write_camera_script(dir.path() / "missing" / "camera.js");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "demo movie: could not write the camera script " + (dir.path() / "missing" / "camera.js").string() + "\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FilmError::record_failed);
}

}  // namespace
}  // namespace zentrova::movie
