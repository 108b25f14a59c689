// Start, stop and the watchdog, driven through a stand-in ffmpeg with the timings shortened.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include <signal.h>

#include "core/folders.h"
#include "host/app.h"
#include "recorder/clips.h"
#include "recorder/control.h"
#include "recorder/register.h"
#include "recorder/sessions.h"
#include "recorder/status.h"
#include "stand_in_ffmpeg.h"
#include "support/temp_home.h"

namespace zentrova::recorder {
namespace {

using testing::CaptureBehaviour;
using testing::eventually;
using testing::StandInFfmpeg;
using testing::TempHome;
using namespace std::chrono_literals;

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = host::App::create();
    recorder = std::make_shared<Recorder>();
    app.manage(recorder);
    store = std::make_shared<SettingsStore>();
    app.manage(store);
    RecorderSettings s;
    s.auto_clip = s.auto_clip_dota = false;
    s.clip_seconds = 10;
    ASSERT_TRUE(store->save(s).ok());
    auto& t = recorder->tuning;
    t.tick = 20ms;
    // Long enough that a healthy stand-in (a segment every 50 ms) never looks stalled on a busy
    // machine; the restart test shortens it for a stand-in that never writes.
    t.stall_limit = 2s;
    t.stop_grace = 300ms;
    t.stop_poll = 10ms;
    t.probe_timeout = 2s;
    t.free_disk_bytes = [this]() -> std::optional<std::uint64_t> { return free_bytes.load(); };
    t.list_monitors = [] {
      platform::MonitorInfo m;
      m.id = "stand-in";
      m.width = 640;
      m.height = 360;
      m.primary = true;
      return std::vector<platform::MonitorInfo>{m};
    };
    (void)app.events().listen("recorder://status", [this](const Json& j) {
      std::lock_guard lock(mu);
      statuses.push_back(j);
    });
  }
  // The watchdog's last tick may still be running after the stop: the runtime ends before the
  // members its hooks and listeners reach are destroyed.
  void TearDown() override {
    shutdown_recorder(app, 0);
    app.shutdown();
  }

  RecorderStatus status() { return current_status(*recorder); }
  std::size_t status_events() {
    std::lock_guard lock(mu);
    return statuses.size();
  }

  TempHome home;
  host::App app = host::App::create();
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<SettingsStore> store;
  std::atomic<std::uint64_t> free_bytes{100ull << 30};
  std::mutex mu;
  std::vector<Json> statuses;
};

TEST_F(ControlTest, StartRunsOneCaptureAndStopEndsIt) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments);
  auto started = start_capture(app, recorder);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->state, "recording");
  EXPECT_EQ(started->encoder, "libx264");
  EXPECT_EQ(started->clip_seconds, 10u);
  EXPECT_TRUE(recorder_is_running(app));
  // A second start while recording starts nothing.
  ASSERT_TRUE(eventually([&] { return ffmpeg.spawns() == 1; }));
  auto again = start_capture(app, recorder);
  ASSERT_TRUE(again.ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ffmpeg.spawns(), 1);
  // The watchdog publishes while the capture is healthy.
  std::size_t before = status_events();
  EXPECT_TRUE(eventually([&] { return status_events() >= before + 3; }));
  auto stopped = recorder_stop(app, recorder);
  EXPECT_EQ(stopped.state, "off");
  EXPECT_EQ(stopped.encoder, "libx264");
  EXPECT_FALSE(recorder_is_running(app));
}

int nice_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) rest >> field;  // field 19 is the nice value
  return std::stoi(field);
}

TEST_F(ControlTest, GamesFirstLowersTheCapturesPriority) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments);
  for (bool games_first : {true, false}) {
    RecorderSettings s = store->load();
    s.games_first = games_first;
    ASSERT_TRUE(store->save(s).ok());
    ASSERT_TRUE(start_capture(app, recorder).ok());
    pid_t pid = 0;
    {
      std::lock_guard lock(recorder->core->mu);
      pid = recorder->core->core.capture_child->pid();
    }
    EXPECT_EQ(nice_of(pid), nice_of(::getpid()) + (games_first ? 5 : 0)) << games_first;
    recorder_stop(app, recorder);
  }
}

TEST_F(ControlTest, SaveWithoutCaptureOrDuringASave) {
  EXPECT_EQ(save_clip(app, *recorder).error(), "notRecording");
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments);
  ASSERT_TRUE(start_capture(app, recorder).ok());
  {
    std::lock_guard lock(recorder->core->mu);
    recorder->core->core.saving = true;
  }
  EXPECT_EQ(save_clip(app, *recorder).error(), "busy");
  {
    std::lock_guard lock(recorder->core->mu);
    recorder->core->core.saving = false;
  }
}

TEST_F(ControlTest, OverlappingStartsLeaveOneFfmpeg) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments, "0.3");
  auto a = std::async(std::launch::async, [&] { return start_capture(app, recorder); });
  auto b = std::async(std::launch::async, [&] { return start_capture(app, recorder); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok()) << ra.error();
  ASSERT_TRUE(rb.ok()) << rb.error();
  EXPECT_EQ(ra->state, "recording");
  EXPECT_EQ(rb->state, "recording");
  ASSERT_TRUE(eventually([&] { return ffmpeg.spawns() >= 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ffmpeg.spawns(), 1);
}

TEST_F(ControlTest, StatusAnswersWhileAStartIsUnderWay) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments, "1");
  auto start = std::async(std::launch::async, [&] { return start_capture(app, recorder); });
  ASSERT_TRUE(eventually([&] { return ffmpeg.probing(); }));
  RecorderStatus s = status();  // must not wait behind the start's probe
  EXPECT_EQ(s.state, "off");
  EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(start.get().ok());
}

TEST_F(ControlTest, EveryProbeHasATimeLimit) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments, "never");
  recorder->tuning.probe_timeout = 200ms;
  auto r = start_capture(app, recorder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ffmpegMissing");
  EXPECT_EQ(status().state, "error");
  EXPECT_EQ(status().error, "ffmpegMissing");
  EXPECT_EQ(ffmpeg.spawns(), 0);
}

TEST_F(ControlTest, MissingFfmpegIsReported) {
  home.set_env("ZENTROVA_FFMPEG", (home.root() / "no-such-ffmpeg").string());
  auto r = start_capture(app, recorder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ffmpegMissing");
}

TEST_F(ControlTest, FreeSpaceAtTheStart) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments);
  free_bytes = (3ull << 30) - 1;
  auto refused = start_capture(app, recorder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "diskFull");
  RecorderStatus s = status();
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(s.low_disk);
  EXPECT_EQ(s.free_bytes, (3ull << 30) - 1);
  free_bytes = 3ull << 30;
  auto ok = start_capture(app, recorder);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->error, std::nullopt);
}

TEST_F(ControlTest, WatchdogStopsOnLowDisk) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments);
  recorder->tuning.free_space_every_ticks = 2;
  ASSERT_TRUE(start_capture(app, recorder).ok());
  free_bytes = (2ull << 30) - 1;
  ASSERT_TRUE(eventually([&] { return status().state == "error"; }));
  RecorderStatus s = status();
  EXPECT_EQ(s.error, "diskFull");
  EXPECT_TRUE(s.low_disk);
  EXPECT_EQ(s.buffered_seconds, 0u);
  EXPECT_FALSE(recorder_is_running(app));
  EXPECT_EQ(ffmpeg.spawns(), 1);
}

TEST_F(ControlTest, WatchdogKeepsCapturingAtTheLimit) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments);
  recorder->tuning.free_space_every_ticks = 1;
  ASSERT_TRUE(start_capture(app, recorder).ok());
  free_bytes = 2ull << 30;
  ASSERT_TRUE(eventually([&] { return status().free_bytes == (2ull << 30); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status().state, "recording");
}

// An ffmpeg that exits, or one that stalls, is restarted three times within the window; the
// next failure gives the capture up.
TEST_F(ControlTest, WatchdogRestartsThenGivesUp) {
  recorder->tuning.stall_limit = 150ms;
  for (auto behaviour : {CaptureBehaviour::exit_at_once, CaptureBehaviour::stall}) {
    StandInFfmpeg ffmpeg(home, behaviour);
    std::filesystem::remove(ffmpeg.dir() / "spawns.log");
    auto r = start_capture(app, recorder);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(eventually([&] { return status().state == "error"; })) << static_cast<int>(behaviour);
    EXPECT_EQ(status().error, "captureFailed");
    EXPECT_EQ(ffmpeg.spawns(), 4);  // the start and three restarts
    EXPECT_FALSE(recorder_is_running(app));
  }
}

// A capture short of processor time may keep its segment open far past the stall limit while
// ffmpeg still reports progress: it is slow, not stuck, and is left running.
TEST_F(ControlTest, ASlowCaptureThatReportsProgressIsNotRestarted) {
  // The stand-in reports every 50 ms; a limit of a second leaves a busy machine room.
  recorder->tuning.stall_limit = 1s;
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::slow);
  ASSERT_TRUE(start_capture(app, recorder).ok());
  // Healthy ticks publish a status each: wait for enough of them to span three stall limits
  // (a restart or a give-up would also show here).
  const std::size_t before = status_events();
  ASSERT_TRUE(eventually([&] { return status_events() >= before + 150; }, 120s));
  EXPECT_EQ(ffmpeg.spawns(), 1);
  EXPECT_EQ(status().state, "recording");
  EXPECT_TRUE(list_segments(*app_data_subdir("buffer")).empty()) << "the stand-in closes no segment";
  std::lock_guard lock(recorder->core->mu);
  EXPECT_TRUE(recorder->core->core.restart_times.empty());
}

// An ffmpeg that reported progress and then froze is stuck once its progress has not moved for
// the stall limit: it is stopped (it ignores "q": the terminate signal ends it) and restarted.
TEST_F(ControlTest, ACaptureThatReportsProgressThenFreezesIsRestarted) {
  recorder->tuning.stall_limit = 1s;
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::freeze_after_progress);
  ASSERT_TRUE(start_capture(app, recorder).ok());
  ASSERT_TRUE(eventually([&] { return ffmpeg.spawns() >= 2; }, 120s));
  std::lock_guard lock(recorder->core->mu);
  EXPECT_FALSE(recorder->core->core.restart_times.empty());
}

// An ffmpeg that ignores "q" and writes nothing gets the terminate signal once it has been quiet
// for `stop_quiet`: the stop does not wait out the whole grace meant for one that still writes.
TEST_F(ControlTest, AnFfmpegThatIgnoresQuitIsEndedByTheTerminateSignal) {
  recorder->tuning.stop_grace = 120s;
  recorder->tuning.stop_quiet = 500ms;
  recorder->tuning.terminate_grace = 60s;  // ended by the signal, never by the kill
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::ignore_quit);
  ASSERT_TRUE(start_capture(app, recorder).ok());
  ASSERT_TRUE(eventually([&] { return ffmpeg.spawns() == 1; }));
  const auto asked = std::chrono::steady_clock::now();
  auto stopped = recorder_stop(app, recorder);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(stopped.state, "off");
  EXPECT_EQ(ffmpeg.signals(), "term\n");
  EXPECT_LT(took, 60s) << "the stop waited out the grace";
}

// A capture ffmpeg that dies is restarted under new names: the new run numbers on after the
// old one's segments, nothing is written over, and the recorder keeps the ring's length.
TEST_F(ControlTest, ARestartedCaptureNumbersOnAndTheRingKeepsItsLength) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments);
  ASSERT_TRUE(start_capture(app, recorder).ok());
  const fs::path buffer = *app_data_subdir("buffer");
  const auto newest = [&]() -> std::optional<std::uint64_t> {
    auto ring = list_segments(buffer);
    return ring.empty() ? std::nullopt : std::optional<std::uint64_t>(ring.back().number);
  };
  ASSERT_TRUE(eventually([&] { return newest().value_or(0) >= 12; }));
  pid_t first = 0;
  {
    std::lock_guard lock(recorder->core->mu);
    first = recorder->core->core.capture_child->pid();
  }
  const std::uint64_t before_kill = newest().value_or(0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ffmpeg.spawns() == 2; }));
  ASSERT_TRUE(eventually([&] { return newest().value_or(0) >= before_kill + 24; }));
  // clipSeconds 10 without automatic clips: a ring of 9, and what one tick adds before pruning.
  auto ring = list_segments(buffer);
  EXPECT_LE(ring.size(), 9u + 4u);
  for (std::size_t i = 1; i < ring.size(); ++i) EXPECT_LT(ring[i - 1].number, ring[i].number);
  (void)recorder_stop(app, recorder);
  // The second run began after the first one's last segment: no name of the first came back.
  auto firsts = ffmpeg.first_segments();
  ASSERT_EQ(firsts.size(), 2u);
  EXPECT_EQ(firsts[0], 0u);
  EXPECT_GT(firsts[1], before_kill);
}

// The wall clock jumping against the monotonic one (a suspend and resume, the clock stepped)
// parts the capture's pictures from its sound: the capture is restarted at once, without using
// the restart budget; what the stopped run wrote since the clock was last seen steady goes, and
// a running session's start moves with the clock. A small step is left alone.
TEST_F(ControlTest, AJumpOfTheClockRestartsTheCaptureAtOnce) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments);
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);  // milliseconds
  recorder->tuning.wall_clock = [offset] {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(offset->load());
  };
  const fs::path buffer = *app_data_subdir("buffer");
  const struct {
    const char* what;
    std::chrono::milliseconds jump;
    const char* logged;  // nullptr: no restart
  } rows[] = {
      {"forward an hour (a suspend)", 1h, "recorder: the clock jumped by +3600.0 s: restarting capture"},
      {"back an hour", -1h, "recorder: the clock jumped by -3600.0 s: restarting capture"},
      {"a step of a second and a half", 1500ms, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove(ffmpeg.dir() / "spawns.log");
    offset->store(0);
    ASSERT_TRUE(start_capture(app, recorder).ok());
    ASSERT_TRUE(eventually([&] { return list_segments(buffer).size() >= 4; }));
    ASSERT_TRUE(recorder_session(app, recorder).ok());
    WallTime session_start;
    {
      std::lock_guard lock(recorder->core->mu);
      session_start = recorder->core->core.session->started_at;
    }
    ::testing::internal::CaptureStderr();
    offset->store(r.jump.count());
    if (r.logged) {
      ASSERT_TRUE(eventually([&] { return ffmpeg.spawns() == 2; }));
      ASSERT_TRUE(eventually([&] { return status().state == "recording"; }));
    } else {
      const std::size_t before = status_events();
      ASSERT_TRUE(eventually([&] { return status_events() >= before + 25; }));
    }
    RecorderStatus after = status();
    std::vector<std::uint64_t> firsts = ffmpeg.first_segments();
    std::optional<WallTime> moved_start;
    bool budget_used = true;
    {
      std::lock_guard lock(recorder->core->mu);
      if (recorder->core->core.session) moved_start = recorder->core->core.session->started_at;
      budget_used = !recorder->core->core.restart_times.empty();
    }
    (void)recorder_stop(app, recorder);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(after.state, "recording");
    EXPECT_EQ(after.error, std::nullopt);
    EXPECT_FALSE(budget_used);
    ASSERT_TRUE(moved_start);
    if (r.logged) {
      EXPECT_NE(log.find(r.logged), std::string::npos) << log;
      ASSERT_EQ(firsts.size(), 2u);
      // The stopped run's last segment, written after the jump, is gone; no name came back.
      EXPECT_GT(firsts[1], firsts[0]);
      char last_of_first_run[32];
      std::snprintf(last_of_first_run, sizeof last_of_first_run, "seg_%03llu.ts",
                    static_cast<unsigned long long>(firsts[1] - 1));
      EXPECT_FALSE(fs::exists(buffer / last_of_first_run)) << last_of_first_run;
      // By the jump as measured: the two clocks are read a moment apart.
      EXPECT_LT(std::chrono::abs(*moved_start - (session_start + r.jump)), 100ms);
    } else {
      EXPECT_EQ(log.find("the clock jumped"), std::string::npos) << log;
      EXPECT_EQ(firsts.size(), 1u);
      EXPECT_EQ(*moved_start, session_start);
    }
  }
}

TEST_F(ControlTest, RestartBudgetRefillsAfterTheWindow) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::exit_at_once);
  recorder->tuning.restart_window = std::chrono::seconds(0);  // every restart has left the window
  ASSERT_TRUE(start_capture(app, recorder).ok());
  ASSERT_TRUE(eventually([&] { return ffmpeg.spawns() >= 8; }));
  EXPECT_NE(status().error, std::optional<std::string>("captureFailed"));
  recorder_stop(app, recorder);
}

TEST_F(ControlTest, StopAfterGiveUpClearsTheError) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::exit_at_once);
  ASSERT_TRUE(start_capture(app, recorder).ok());
  ASSERT_TRUE(eventually([&] { return status().state == "error"; }));
  auto s = recorder_stop(app, recorder);
  EXPECT_EQ(s.state, "off");
  EXPECT_EQ(s.error, std::nullopt);
}

// The watchdog copies a running session's segments with the data lock released: a status
// request answers at once while a copy takes its time.
TEST_F(ControlTest, StatusAnswersWhileTheWatchdogCopiesASession) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments);
  struct Copy {
    std::mutex mu;
    std::condition_variable cv;
    bool copying = false;
    bool release = false;
  };
  auto copy = std::make_shared<Copy>();
  recorder->links.copy_session_parts = [copy](const fs::path&, RecordingSession&, std::optional<std::uint64_t>,
                                               std::optional<WallTime>) {
    std::unique_lock lock(copy->mu);
    copy->copying = true;
    copy->cv.notify_all();
    copy->cv.wait_for(lock, 10s, [&] { return copy->release; });
    return Status{};
  };
  recorder->links.finish_session = [](const host::App&, RecordingSession, bool, WallTime) {};
  ASSERT_TRUE(start_capture(app, recorder).ok());
  ASSERT_TRUE(recorder_session(app, recorder).ok());
  {
    std::unique_lock lock(copy->mu);
    ASSERT_TRUE(copy->cv.wait_for(lock, 10s, [&] { return copy->copying; }));
  }
  const auto before = std::chrono::steady_clock::now();
  RecorderStatus s = status();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
  EXPECT_EQ(s.state, "recording");
  {
    std::lock_guard lock(copy->mu);
    copy->release = true;
  }
  copy->cv.notify_all();
  (void)recorder_stop(app, recorder);
}

// A session whose folder goes while it runs (a cleaner, the user) cannot make its parts: after a
// short retry its copying ends, its hold on the ring goes (the ring keeps its length), the
// status's error tells the user, and no clip is announced, for none was made. The capture goes on.
TEST_F(ControlTest, ASessionThatCanNoLongerCopyEndsAndTheRingKeepsItsLength) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments);
  recorder->links.copy_session_parts = [](const fs::path& buffer, RecordingSession& s,
                                          std::optional<std::uint64_t> writing_from, std::optional<WallTime> until) {
    return copy_session_parts(buffer, s, writing_from, until);
  };
  recorder->links.finish_session = [](const host::App& a, RecordingSession s, bool still_recording, WallTime ended) {
    finish_session(a, std::move(s), still_recording, ended);
  };
  std::atomic<int> saved{0};
  (void)app.events().listen("recorder://clip-saved", [&](const Json&) { ++saved; });
  ASSERT_TRUE(start_capture(app, recorder).ok());
  const fs::path buffer = *app_data_subdir("buffer");
  const auto newest = [&]() -> std::uint64_t {
    auto ring = list_segments(buffer);
    return ring.empty() ? 0 : ring.back().number;
  };
  ASSERT_TRUE(eventually([&] { return newest() >= 4; }));
  ASSERT_TRUE(recorder_session(app, recorder).ok());
  fs::path folder;
  {
    std::lock_guard lock(recorder->core->mu);
    ASSERT_TRUE(recorder->core->core.session);
    folder = recorder->core->core.session->folder;
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "part_000002.ts"); }));
  ::testing::internal::CaptureStderr();
  fs::remove_all(folder);
  ASSERT_TRUE(eventually([&] {
    RecorderStatus st = status();
    return !st.session_seconds && !st.session_saving;
  }));
  RecorderStatus ended = status();
  EXPECT_EQ(ended.state, "recording");
  EXPECT_EQ(ended.error, "saveFailed");
  // The ring is pruned to its length again (clipSeconds 10: 9 segments, and what a tick adds).
  const std::uint64_t at_end = newest();
  ASSERT_TRUE(eventually([&] { return newest() >= at_end + 40; }));
  const auto ring = list_segments(buffer);
  (void)recorder_stop(app, recorder);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(ring.size(), 9u + 4u);
  EXPECT_NE(log.find("recorder: session copy failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("recorder: session not saved: "), std::string::npos) << log;
  EXPECT_EQ(saved.load(), 0);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ControlTest, SettingsSaveKeepsTheRunningWebcamSettings) {
  StandInFfmpeg ffmpeg(home, CaptureBehaviour::write_segments);
  ASSERT_TRUE(start_capture(app, recorder).ok());
  RecorderSettings next = store->load();
  next.fps = 30;
  next.webcam.x = 0.1;
  next.save_hotkey = "K";
  auto saved = recorder_set_settings(app, *store, next);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->fps, 30u);
  EXPECT_EQ(saved->webcam.x, 0.73);
  EXPECT_EQ(saved->save_hotkey, "F8");
  EXPECT_EQ(store->load(), *saved);
}

}  // namespace
}  // namespace zentrova::recorder
