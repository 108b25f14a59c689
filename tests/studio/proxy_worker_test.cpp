// The proxy worker's decisions with a stand-in ffmpeg: a "hardware" encoder that never ends, a
// software one that finishes after a few progress reports. Cancels, the recorder starting, a
// game starting, a failed encoder probe and the shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "core/folders.h"
#include "core/fs.h"
#include "studio/proxy_cache.h"
#include "studio/proxy_worker.h"
#include "studio_support.h"
#include "support/temp_home.h"

namespace zentrova::studio {
namespace {

using testing::call;
using testing::EventLog;

// Answers the probe with a 1440p60 listing; a transcode writes one line with its encoder to
// $FAKE_FFMPEG_LOG, then reports progress every 20 ms: "libx264" finishes after
// $FAKE_STEPS reports (writing its output), any other encoder runs until it is killed.
constexpr const char* kFakeFfmpeg = R"sh(
case " $* " in
  *" -progress "*) ;;
  *) echo "  Duration: 00:00:10.00, start: 0.000000, bitrate: 1 kb/s" >&2
     echo "  Stream #0:0: Video: h264, yuv420p, 2560x1440, 60 fps, 60 tbr" >&2
     exit 1;;
esac
enc=""; prev=""; for a in "$@"; do [ "$prev" = "-c:v" ] && enc="$a"; prev="$a"; last="$a"; done
echo "$enc" >> "$FAKE_FFMPEG_LOG"
steps=${FAKE_STEPS:-20}; i=0
while :; do
  i=$((i+1))
  echo "out_time_us=$((i*100000))"
  echo "progress=continue"
  if [ "$enc" = libx264 ] && [ $i -ge $steps ]; then echo proxy > "$last"; echo "progress=end"; exit 0; fi
  sleep 0.02
done)sh";

struct Worker : ::testing::Test {
  zentrova::testing::TempHome home;
  host::App app = host::App::create(host::App::Options{4, 16});
  std::shared_ptr<Proxies> proxies;
  std::atomic<bool> game{false};
  std::atomic<bool> recording{false};
  std::string encoder = "h264_nvenc";
  fs::path run_log = home.root() / "runs.txt";
  fs::path clips = *clips_root();
  ProxyTuning tuning;

  void SetUp() override {
    home.set_env("ZENTROVA_FFMPEG", testing::write_script(home.root() / "ffmpeg", kFakeFfmpeg).string());
    home.set_env("FAKE_FFMPEG_LOG", run_log.string());
    app.set_command_handler([a = app](host::InvokeRequest& r) { return shell::dispatch_command(a, r); });
    tuning.game_running = [this] { return game.load(); };
    tuning.recorder_capturing = [this](const host::App&) { return recording.load(); };
    tuning.game_check_interval = std::chrono::milliseconds(30);
    tuning.progress_interval = std::chrono::milliseconds(1);
    tuning.probe_encoders = [this](const std::string&) -> Result<std::string> { return encoder; };
  }
  void start() {
    proxies = std::make_shared<Proxies>(tuning);
    app.manage(proxies);
  }
  void TearDown() override {
    if (proxies) proxies->shutdown();
  }
  std::string source(const std::string& name) {
    std::ofstream(clips / name) << name;
    return (clips / name).string();
  }
  std::string runs() { return read_file(run_log).ok() ? *read_file(run_log) : std::string(); }
  fs::path part_of(const std::string& path) { return proxy_part_path(*proxy_path(fs::canonical(path))); }
  static bool wait_progress(EventLog& log, const std::string& path) {
    return log.wait_for(
        [&](const std::vector<std::pair<std::string, Json>>& events) {
          for (const auto& [n, p] : events) {
            if (p["path"] == path && p["state"] == "preparing" && p["progress"].get<double>() > 0) return true;
          }
          return false;
        },
        std::chrono::milliseconds(20000));
  }
};

TEST_F(Worker, CancellingAHardwareRunDoesNotFallBack) {
  start();
  EventLog log(app, {"studio://proxy"});
  auto path = source("a.mp4");
  ASSERT_EQ(call(app, "studio_proxy_prepare", Json{{"path", path}}).json["state"], "queued");
  ASSERT_TRUE(wait_progress(log, path));
  call(app, "studio_proxy_cancel", Json{{"path", path}});
  ASSERT_TRUE(log.wait_state(path, "cancelled", std::chrono::milliseconds(20000)));
  EXPECT_EQ(runs(), "h264_nvenc\n");
  EXPECT_FALSE(fs::exists(part_of(path)));
}

TEST_F(Worker, TheRecorderStartingMovesTheJobToTheSoftwareEncoder) {
  start();
  EventLog log(app, {"studio://proxy"});
  auto path = source("a.mp4");
  ::testing::internal::CaptureStderr();
  call(app, "studio_proxy_prepare", Json{{"path", path}});
  const bool progressed_once = wait_progress(log, path);
  recording = true;
  const bool ready = log.wait_state(path, "ready", std::chrono::milliseconds(20000));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(progressed_once && ready) << err;
  EXPECT_NE(err.find("studio proxy: recording began, going on with libx264\n"), std::string::npos) << err;
  EXPECT_EQ(runs(), "h264_nvenc\nlibx264\n");
  EXPECT_EQ(*read_file(*proxy_path(fs::canonical(path))), "proxy\n");
}

TEST_F(Worker, AGameStartingPausesTheRunningJobWhichStartsOverFirst) {
  encoder = "libx264";
  home.set_env("FAKE_STEPS", "150");  // three seconds
  start();
  EventLog log(app, {"studio://proxy"});
  auto a = source("a.mp4");
  auto b = source("b.mp4");
  ::testing::internal::CaptureStderr();
  call(app, "studio_proxy_prepare", Json{{"path", a}});
  call(app, "studio_proxy_prepare", Json{{"path", b}});
  const bool a_ran = wait_progress(log, a);
  game = true;
  const bool a_paused = log.wait_state(a, "paused", std::chrono::milliseconds(20000));
  const bool b_paused = log.wait_state(b, "paused", std::chrono::milliseconds(20000));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a_ran && a_paused && b_paused) << err;
  EXPECT_NE(err.find("studio proxy: a game started, copies wait for it to close\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(part_of(a)));
  {
    std::lock_guard lock(proxies->mu);
    ASSERT_EQ(proxies->queue.size(), 2u);
    EXPECT_EQ(proxies->queue.front().path, a);
  }
  const auto events_before = log.all().size();
  home.set_env("FAKE_STEPS", "5");
  game = false;
  ASSERT_TRUE(log.wait_state(b, "ready", std::chrono::milliseconds(30000)));
  ASSERT_TRUE(log.wait_state(a, "ready", std::chrono::milliseconds(30000)));
  // After the game: both queued again, then a (stopped first) runs before b.
  std::vector<std::string> order;
  auto all = log.all();
  for (std::size_t i = events_before; i < all.size(); ++i) {
    order.push_back((all[i].second["path"] == a ? "a:" : "b:") + all[i].second["state"].get<std::string>());
  }
  order.erase(std::unique(order.begin(), order.end()), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"a:queued", "b:queued", "a:preparing", "a:ready", "b:preparing",
                                             "b:ready"}));
  EXPECT_EQ(runs(), "libx264\nlibx264\nlibx264\n");
}

// A cancel that comes while the worker is still choosing the encoder ends the job as soon as
// ffmpeg starts, instead of letting it run to its end.
TEST_F(Worker, ACancelBeforeFfmpegStartedStopsTheRun) {
  std::promise<void> cancelled;
  auto cancelled_future = cancelled.get_future().share();
  std::promise<void> probing;
  tuning.probe_encoders = [&, cancelled_future](const std::string&) -> Result<std::string> {
    probing.set_value();
    cancelled_future.wait();
    return std::string("h264_nvenc");  // never ends by itself
  };
  start();
  EventLog log(app, {"studio://proxy"});
  auto path = source("a.mp4");
  call(app, "studio_proxy_prepare", Json{{"path", path}});
  probing.get_future().wait();
  call(app, "studio_proxy_cancel", Json{{"path", path}});
  cancelled.set_value();
  ASSERT_TRUE(log.wait_state(path, "cancelled", std::chrono::milliseconds(20000)));
  EXPECT_FALSE(fs::exists(part_of(path)));
}

TEST_F(Worker, AFailedEncoderProbeFailsTheJobWithoutRunningFfmpeg) {
  tuning.probe_encoders = [](const std::string&) -> Result<std::string> { return error("ffmpegMissing"); };
  start();
  EventLog log(app, {"studio://proxy"});
  auto path = source("a.mp4");
  call(app, "studio_proxy_prepare", Json{{"path", path}});
  ASSERT_TRUE(log.wait_state(path, "failed", std::chrono::milliseconds(20000)));
  EXPECT_EQ(runs(), "");
  // However the "queued" of the command and the worker's "failed" crossed, "failed" is what
  // stands, and the source can be prepared again.
  EXPECT_EQ(log.states_of(path).back(), "failed");
  EXPECT_EQ(call(app, "studio_proxy_status", Json{{"paths", {path}}}).json[0]["state"], "failed");
  EXPECT_EQ(call(app, "studio_proxy_prepare", Json{{"path", path}}).json["state"], "queued");
  ASSERT_TRUE(log.wait_for(
      [&](const std::vector<std::pair<std::string, Json>>& events) {
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.second["state"] == "failed"; }) == 2;
      },
      std::chrono::milliseconds(20000)));
}

// The worker fails the job the moment it is queued: its "failed" must still come after the
// job's "queued", whichever thread gets there first. The hook lets the worker run ahead of the
// announcement; it waits a little for the worker's "failed", which only comes that early when
// the two can cross.
TEST_F(Worker, AJobThatFailsAtOnceIsNeverLeftShownAsQueued) {
  EventLog log(app, {"studio://proxy"});
  std::promise<void> queued;
  auto queued_future = queued.get_future().share();
  tuning.probe_encoders = [queued_future](const std::string&) -> Result<std::string> {
    queued_future.wait();
    return error("ffmpegMissing");
  };
  tuning.job_queued = [&](const std::string& path) {
    queued.set_value();
    (void)log.wait_state(path, "failed", std::chrono::milliseconds(1500));
  };
  start();
  auto path = source("a.mp4");
  EXPECT_EQ(call(app, "studio_proxy_prepare", Json{{"path", path}}).json["state"], "queued");
  ASSERT_TRUE(log.wait_state(path, "failed", std::chrono::milliseconds(20000)));
  EXPECT_EQ(log.states_of(path), (std::vector<std::string>{"queued", "failed"}));
  EXPECT_EQ(call(app, "studio_proxy_status", Json{{"paths", {path}}}).json[0]["state"], "failed");
}

TEST_F(Worker, ShutdownKillsTheRunningTranscodeAndJoins) {
  start();
  EventLog log(app, {"studio://proxy"});
  auto path = source("a.mp4");
  call(app, "studio_proxy_prepare", Json{{"path", path}});
  ASSERT_TRUE(wait_progress(log, path));
  const auto t0 = std::chrono::steady_clock::now();
  proxies->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(part_of(path)));
  EXPECT_EQ(runs(), "h264_nvenc\n");  // no fall-back on the way out
  EXPECT_EQ(log.states_of(path).back(), "preparing");
}

}  // namespace
}  // namespace zentrova::studio
