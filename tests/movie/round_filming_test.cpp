// Round movie filming: the estimate, the fraction, and a two-span round filmed against the
// stand-in game.
#include "movie/round_filming.h"

#include <thread>

#include <gtest/gtest.h>

#include "movie/stand_in_game.h"
#include "support/temp_home.h"

namespace zentrova::movie {
namespace {

using namespace std::chrono_literals;
using Report = std::pair<double, std::optional<std::uint32_t>>;

// account_id gives 39734273 for this id (checked at 558), and the lock-by-account command at 665
// uses that number.
constexpr PlayerId kPlayer = 76561198000000001ull;

// next reports only when the fraction rises above the last one, capping it at 1. The first rise
// sets the baseline of 0.25 at 2 s. Later rises are reported without a time until both the
// fraction and the elapsed time have moved far enough past it. The time is then ceil((1 - f) * (t
// - t0) / (f - f0)), and the baseline moves to each estimated report.
TEST(RoundFilming, TheRemainingTimeEstimate) {
  RemainingEstimate e;
  const struct {
    double fraction, elapsed;
    std::optional<Report> report;
  } steps[] = {
      {0, 0, std::nullopt},                    // not above the last fraction (0)
      {0.25, 2, Report{0.25, std::nullopt}},   // the baseline
      {0.25, 3, std::nullopt},                 // did not grow
      {0.28, 9, Report{0.28, std::nullopt}},   // 3% past the baseline
      {0.375, 6, Report{0.375, std::nullopt}}, // 4 s past the baseline
      {0.5, 12, Report{0.5, 20}},              // ceil(0.5 * 10 / 0.25)
      {0.75, 17, Report{0.75, 8}},             // ceil(0.25 * 15 / 0.5) = ceil(7.5)
      {1.7, 22, Report{1.0, 0}},
      {1.0, 30, std::nullopt},
  };
  // Steps run in order on one estimate, because each step depends on the state left by the ones
  // before it.
  for (const auto& s : steps) EXPECT_EQ(e.next(s.fraction, s.elapsed), s.report) << s.fraction << " at " << s.elapsed;
}

// round_fraction is the share of all span ticks played so far; the spans hold 64 + 128 = 192
// ticks. For example, 1500 lies between the spans, so 64 / 192 = 1/3, and 2064 gives (64 + 64) /
// 192 = 2/3. Ticks before the first span give 0 and ticks after the last give 1.
TEST(RoundFilming, TheFractionAtATick) {
  const std::vector<TickSpan> spans{{1000, 1064}, {2000, 2128}};
  const struct {
    std::uint32_t tick;
    double fraction;
  } cases[] = {{0, 0}, {1000, 0}, {1032, 1 / 6.0}, {1500, 1 / 3.0}, {2064, 2 / 3.0}, {2128, 1}, {9000, 1}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_fraction(spans, c.tick), c.fraction) << c.tick;
  EXPECT_EQ(account_id(kPlayer), 39734273u);
  // An id as small as 5 has no account number and gives 0.
  EXPECT_EQ(account_id(5), 0u);
}

// Short waits keep the filming tests quick. The progress hook, if given, appends each (fraction,
// remaining seconds) report, and focus does nothing.
FilmHooks fast_round_hooks(std::vector<Report>* reports = nullptr) {
  FilmHooks h;
  h.timings.round_seek_wait = 2s;
  h.timings.round_settle = 10ms;
  h.timings.round_poll = 10ms;
  h.timings.tick_query = 500ms;
  h.timings.round_extra = 10s;
  if (reports) h.progress = [reports](double f, std::optional<std::uint32_t> r) { reports->emplace_back(f, r); };
  h.focus = [] {};
  return h;
}

// The console connects to the StandInGame's port and sends "demo_pause", which is why each
// expected command list starts with it.
struct Game {
  zentrova::testing::TempDir dir;
  std::unique_ptr<testing::StandInGame> game;
  std::unique_ptr<ConsoleConnection> console;
  explicit Game(testing::StandInFaults faults = {}) {
    game = std::make_unique<testing::StandInGame>(faults, 64 * 40);
    ConsoleTimings t;
    t.line_poll = 10ms;
    CancelToken cancel;
    auto c = connect_console(game->port(), 2s, cancel, t);
    EXPECT_TRUE(c);
    if (c) console = std::move(*c);
    EXPECT_TRUE(console && console->send("demo_pause"));
  }
  // The request makes a round trip to the game before its command log is read. The query itself
  // does not appear in the lists compared below.
  std::vector<std::string> sent() {
    CancelToken cancel;
    (void)console->request("mirv_campath print", 1s, cancel);
    return game->commands();
  }
};

// The display and sound commands film_round sends before it chooses whom to watch.
std::vector<std::string> common_setup() {
  return {"demoui", "demo_ui_mode 0", "cl_trueview_show_status 0", "r_show_build_info 0", "cl_draw_only_deathnotices 0",
          "cl_show_observer_crosshair 2", "cl_hud_telemetry_frametime_show 0", "cl_hud_telemetry_ping_show 0",
          "cl_hud_telemetry_net_misdelivery_show 0", "r_drawviewmodel 1", "snd_mute_losefocus 0", "volume 1"};
}

// The stream setup that points the recorder at the takes folder, encodes through ffmpeg and
// records at 60 fps (checked at 647).
std::vector<std::string> recording(const std::filesystem::path& takes) {
  return {"mirv_streams record name \"" + takes.string() + "\"",
          "mirv_streams settings add ffmpeg zentrovaRaw \"-c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p "
          "{QUOTE}{AFX_OUTPUT_FILE}{QUOTE}\"",
          "mirv_streams settings edit afxDefault settings zentrovaRaw", "mirv_streams record screen enabled 1",
          "mirv_streams record fps 60"};
}

// The player has slot 1, so it is watched with spec_player 1 and spec_mode 4. With the body cam
// on, the HUD and viewmodel are hidden and the camera script runs zvaCam(1, 1). The playback
// starts at 904, 96 ticks before 1000. The voice settings are sent again at start - 80, start -
// 24, at the start itself (with record start), then at start + 8 and every 24 ticks until the end.
// The end of the first span jumps to 1904, 96 ticks before 2000, and the last end pauses and
// echoes the finish line.
TEST(RoundFilming, ATwoSpanRoundWithTheBodyCamAgainstTheStandInGame) {
  Game g;
  const auto takes = g.dir.path() / "takes";
  const auto script = g.dir.path() / "camera.js";
  const std::vector<TickSpan> spans{{1000, 1064}, {2000, 2100}};
  std::vector<Report> reports;
  CancelToken cancel;
  auto filmed = film_round(*g.console, kPlayer, {{kPlayer, 1}}, spans, takes, Voice::player, true, script, cancel,
                           fast_round_hooks(&reports));
  // On failure the message shows the error code.
  ASSERT_TRUE(filmed) << film_error_code(filmed.error());

  const std::string R = "voice_enable 1; tv_listen_voice_indices 1; tv_listen_voice_indices_h 0";
  std::vector<std::string> want{"demo_pause"};
  for (auto& c : common_setup()) want.push_back(c);
  want.push_back("spec_player 1; spec_mode 4");
  for (auto& c : recording(takes)) want.push_back(c);
  for (const std::string& c : std::vector<std::string>{
           "mirv_cmd clear", "cl_drawhud 0", "r_drawviewmodel 0", "mirv_script_load \"" + script.string() + "\"",
           "mirv_script_exec zvaCam(1, 1)", "voice_enable 1", "tv_listen_voice_indices 1", "tv_listen_voice_indices_h 0",
           "mirv_cmd addAtTick 920 \"" + R + "\"", "mirv_cmd addAtTick 976 \"" + R + "\"",
           "mirv_cmd addAtTick 1000 \"" + R + "; mirv_streams record start\"", "mirv_cmd addAtTick 1008 \"" + R + "\"",
           "mirv_cmd addAtTick 1032 \"" + R + "\"", "mirv_cmd addAtTick 1056 \"" + R + "\"",
           "mirv_cmd addAtTick 1064 \"mirv_streams record end; demo_gototick 1904\"",
           "mirv_cmd addAtTick 1920 \"" + R + "\"", "mirv_cmd addAtTick 1976 \"" + R + "\"",
           "mirv_cmd addAtTick 2000 \"" + R + "; mirv_streams record start\"", "mirv_cmd addAtTick 2008 \"" + R + "\"",
           "mirv_cmd addAtTick 2032 \"" + R + "\"", "mirv_cmd addAtTick 2056 \"" + R + "\"",
           "mirv_cmd addAtTick 2080 \"" + R + "\"",
           "mirv_cmd addAtTick 2100 \"mirv_streams record end; demo_pause; echo zentrova_movie_finished\"",
           "demo_gototick 904", "demo_resume"})
    want.push_back(c);
  // The whole command list must match exactly and in order.
  EXPECT_EQ(g.sent(), want);

  // Each take the game recorded starts and ends on its span's bounds.
  const auto made = g.game->takes();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].start_tick, 1000u);
  EXPECT_EQ(made[0].end_tick, 1064u);
  EXPECT_EQ(made[1].start_tick, 2000u);
  EXPECT_EQ(made[1].end_tick, 2100u);
  EXPECT_EQ(made[1].fps, 60u);
  // Two seeks finish, one to 904 and one to 1904.
  EXPECT_EQ(g.console->watched_count(kSeekDone), 2u);
  EXPECT_TRUE(g.game->paused());
  ASSERT_GE(reports.size(), 2u);
  // Progress starts at (0, none) and ends at (1, 0).
  EXPECT_EQ(reports.front(), Report(0, std::nullopt));
  EXPECT_EQ(reports.back(), Report(1, 0));
}

// With no slot for the player, the game is told to lock onto the account number in spec_mode 2. No
// HUD or script commands follow, even though the body cam flag is true. The voice indices are 0.
TEST(RoundFilming, APlayerWithoutASlotIsFollowedByAccountWithoutTheBodyCam) {
  Game g;
  const auto takes = g.dir.path() / "takes";
  CancelToken cancel;
  auto filmed = film_round(*g.console, kPlayer, {}, {{100, 140}}, takes, Voice::player, true, "/x/camera.js", cancel,
                           fast_round_hooks());
  ASSERT_TRUE(filmed) << film_error_code(filmed.error());
  const auto sent = g.sent();
  std::vector<std::string> head{"demo_pause"};
  for (auto& c : common_setup()) head.push_back(c);
  head.push_back("spec_lock_to_accountid 39734273; spec_mode 2");
  for (auto& c : recording(takes)) head.push_back(c);
  for (const char* c :
       {"mirv_cmd clear", "voice_enable 1", "tv_listen_voice_indices 0", "tv_listen_voice_indices_h 0"})
    head.push_back(c);
  ASSERT_GE(sent.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + std::ptrdiff_t(head.size())), head);
  // The first voice refresh is at 20, which is the span start 100 minus 80.
  EXPECT_EQ(sent[head.size()],
            "mirv_cmd addAtTick 20 \"voice_enable 1; tv_listen_voice_indices 0; tv_listen_voice_indices_h 0\"");
  EXPECT_EQ(sent.back(), "demo_resume");
  EXPECT_EQ(g.game->takes().size(), 1u);
}

TEST(RoundFilming, Failures) {
  {
    Game g;
    CancelToken cancel;
    // Without spans, nothing is sent beyond the Game's own "demo_pause".
    auto none = film_round(*g.console, kPlayer, {}, {}, g.dir.path(), Voice::off, false, "", cancel, fast_round_hooks());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), FilmError::nothing_to_film);
    EXPECT_EQ(g.sent(), std::vector<std::string>{"demo_pause"});
  }
  {
    // seek_silent together with a 100 ms seek wait leaves the seek unconfirmed, which comes out as
    // record_failed.
    Game g({.seek_silent = true});
    CancelToken cancel;
    FilmHooks h = fast_round_hooks();
    h.timings.round_seek_wait = 100ms;
    auto unconfirmed = film_round(*g.console, kPlayer, {}, {{100, 140}}, g.dir.path(), Voice::off, false, "", cancel, h);
    ASSERT_FALSE(unconfirmed);
    EXPECT_EQ(unconfirmed.error(), FilmError::record_failed);
  }
  {
    // A cancel while the round plays.
    Game g;
    CancelToken cancel;
    // The token is cancelled 100 ms in, while the long span is still playing. The join comes
    // before the checks, so the thread never outlives cancel.
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      cancel.cancel();
    });
    auto cancelled =
        film_round(*g.console, kPlayer, {}, {{100, 100000}}, g.dir.path(), Voice::off, false, "", cancel, fast_round_hooks());
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), FilmError::cancelled);
  }
}

}  // namespace
}  // namespace zentrova::movie
