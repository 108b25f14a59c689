// The main loop only dispatches: while a start sits in its encoder probe (a stand-in ffmpeg
// that takes its time to answer), "recorder_stop", "recorder_status" and a platform command
// still return to the loop at once, and the stop completes once the probe is over.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "gsi/links.h"
#include "host/app.h"
#include "recorder/control.h"
#include "recorder/settings.h"
#include "recorder/state.h"
#include "recorder/stand_in_ffmpeg.h"
#include "shell/dispatcher.h"
#include "shell/platform_commands.h"
#include "shell/states.h"
#include "shell/tray.h"
#include "support/command_client.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace zentrova::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One request's answer and when it came.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<host::Answer> answer;
  Clock::time_point at;
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return answer.has_value(); });
  }
};

host::InvokeRequest request(const std::string& command, const std::shared_ptr<Pending>& pending) {
  host::InvokeRequest r;
  r.command = command;
  r.body = Json::object();
  r.responder = host::Responder([pending](host::Answer a) {
    std::lock_guard lock(pending->mu);
    pending->answer = std::move(a);
    pending->at = Clock::now();
    pending->cv.notify_all();
  });
  return r;
}

class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    register_states(app);
    link_tray_and_recorder(app);
    app.set_command_handler([this](host::InvokeRequest& r) { return dispatch_command(app, r); });
    auto rec = app.state<recorder::Recorder>();
    ASSERT_TRUE(rec);
    rec->tuning.free_disk_bytes = []() -> std::optional<std::uint64_t> { return 100ull << 30; };
    rec->tuning.list_monitors = [] {
      platform::MonitorInfo m;
      m.id = "stand-in";
      m.width = 640;
      m.height = 360;
      m.primary = true;
      return std::vector<platform::MonitorInfo>{m};
    };
    rec->tuning.stop_grace = 300ms;
    rec->tuning.stop_poll = 10ms;
    recorder::RecorderSettings s;
    s.auto_clip = s.auto_clip_dota = false;
    ASSERT_TRUE(app.state<recorder::SettingsStore>()->save(s).ok());
  }
  void TearDown() override {
    recorder::shutdown_recorder(app, 0);
    app.shutdown();
  }

  // Dispatches as the main loop does; answers how long the loop was held.
  std::chrono::milliseconds dispatch(host::InvokeRequest r) {
    const auto start = Clock::now();
    app.invoke(std::move(r));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  testing::TempHome home;
  host::App app = host::App::create();
};

TEST_F(MainLoop, CommandsAnswerWhileAStartWaitsForItsProbe) {
  testing::StandInFfmpeg ffmpeg(home, testing::CaptureBehaviour::write_segments, "1.5");
  auto start = std::make_shared<Pending>();
  EXPECT_LT(dispatch(request("recorder_start", start)), 100ms);
  ASSERT_TRUE(zentrova::testing::wait_until([&] { return ffmpeg.probing(); }));

  auto stop = std::make_shared<Pending>();
  const auto stop_sent = Clock::now();
  EXPECT_LT(dispatch(request("recorder_stop", stop)), 100ms);

  auto status = std::make_shared<Pending>();
  EXPECT_LT(dispatch(request("recorder_status", status)), 100ms);
  ASSERT_TRUE(status->wait(100ms));
  EXPECT_EQ(status->answer->json["state"], "off");

  auto version = std::make_shared<Pending>();
  PlatformContext ctx{app, [] { return nullptr; }, [] {}, "Zentrova", "1.2.3", "id"};
  auto platform_request = request("plugin:app|version", version);
  const auto before = Clock::now();
  EXPECT_TRUE(handle_platform_command(ctx, platform_request));
  ASSERT_TRUE(version->wait(100ms));
  EXPECT_LT(version->at - before, 100ms);
  EXPECT_EQ(version->answer->json, "1.2.3");

  // The stop waits for the start: it is answered only once the probe is over and the capture
  // the start made has been stopped again.
  EXPECT_FALSE(stop->answer.has_value());
  ASSERT_TRUE(start->wait(30s));
  ASSERT_TRUE(stop->wait(30s));
  EXPECT_EQ(start->answer->kind, host::Answer::Kind::json);
  EXPECT_GE(stop->at - stop_sent, 1000ms);  // the rest of the 1.5 s probe
  EXPECT_EQ(stop->answer->json["state"], "off");
  EXPECT_EQ(ffmpeg.spawns(), 1);
  EXPECT_FALSE(recorder::recorder_is_running(app));
}

TEST_F(MainLoop, TheTraysStopItemReturnsAtOnceAndStopsAfterTheProbe) {
  testing::StandInFfmpeg ffmpeg(home, testing::CaptureBehaviour::write_segments, "1.5");
  auto start = std::make_shared<Pending>();
  app.invoke(request("recorder_start", start));
  ASSERT_TRUE(zentrova::testing::wait_until([&] { return ffmpeg.probing(); }));
  auto tray = app.state<Tray>();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->links.stop_recording);
  const auto clicked = Clock::now();
  tray->links.stop_recording();
  EXPECT_LT(Clock::now() - clicked, 100ms);
  ASSERT_TRUE(start->wait(30s));
  EXPECT_TRUE(zentrova::testing::wait_until([&] { return ffmpeg.spawns() == 1 && !recorder::recorder_is_running(app); }));
}

// Quitting from the tray while the capture's ffmpeg ignores "q": the exit returns to the loop at
// once (the loop is told to quit), and the capture's stop goes on on the blocking pool, which the
// shutdown then joins; the quiet ffmpeg gets the terminate signal instead of the whole grace.
TEST_F(MainLoop, QuittingReturnsToTheLoopWhileTheCaptureStops) {
  testing::StandInFfmpeg ffmpeg(home, testing::CaptureBehaviour::ignore_quit);
  auto rec = app.state<recorder::Recorder>();
  rec->tuning.stop_grace = 120s;  // the grace for an ffmpeg that still writes
  rec->tuning.stop_quiet = 500ms;
  auto loop = std::make_shared<zentrova::testing::RecordingLoop>();
  app.set_main_loop(loop);
  auto start = std::make_shared<Pending>();
  app.invoke(request("recorder_start", start));
  ASSERT_TRUE(start->wait(60s));
  ASSERT_TRUE(recorder::recorder_is_running(app));

  const auto clicked = Clock::now();
  on_tray_menu(app, kTrayQuit);
  const auto returned = Clock::now() - clicked;
  EXPECT_EQ(loop->quits(), 1);
  EXPECT_LT(returned, 5s) << "the exit held the main loop";
  app.tasks().shutdown();  // as the shell's shutdown does, with the loop still running
  EXPECT_EQ(ffmpeg.signals(), "term\n");
  EXPECT_FALSE(recorder::recorder_is_running(app));
}

// The game side's links are registered before the recorder, which fills them in once while it
// registers (on this thread): nothing rewrites them later on a start-up thread.
TEST_F(MainLoop, TheGameLinksAreFilledInAtRegistration) {
  auto links = app.state<gsi::GameLinks>();
  ASSERT_TRUE(links);
  // The settings saved in SetUp turn both automatic clips off; unlinked links say on.
  EXPECT_FALSE(links->switches().auto_clip);
  EXPECT_FALSE(links->switches().auto_clip_dota);
}

}  // namespace
}  // namespace zentrova::shell
