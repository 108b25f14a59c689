// The real thing under Xvfb: ffmpeg records the X screen into the ring, the status ticks, a
// clip is saved with its poster and details, listed, and checked with ffprobe; a killed ffmpeg
// is restarted and the recording goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "core/folders.h"
#include "core/fs.h"
#include "host/app.h"
#include "library/clip_listing.h"
#include "platform/child_process.h"
#include "platform/hotkeys.h"
#include "platform/monitors.h"
#include "recorder/clips.h"
#include "recorder/control.h"
#include "recorder/register.h"
#include "recorder/sessions.h"
#include "recorder/status.h"
#include "stand_in_ffmpeg.h"
#include "support/private_display.h"
#include "support/temp_home.h"

namespace zentrova::recorder {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-services)";
    home.set_env("ZENTROVA_FFMPEG", std::nullopt);
    register_recorder_states(app);
    recorder = app.state<Recorder>();
    RecorderSettings s;
    s.clip_seconds = 5;  // a ring of ceil(5 / 2) + 4 = 7 files
    s.fps = 30;
    s.quality = CaptureQuality::low;
    s.auto_clip = s.auto_clip_dota = false;
    s.game_audio = s.microphone = false;
    s.games_first = false;  // a busy test machine must not starve the capture (the priority has its own test)
    ASSERT_TRUE(app.state<SettingsStore>()->save(s).ok());
    (void)app.events().listen("recorder://status", [this](const Json& j) {
      std::lock_guard lock(mu);
      statuses.push_back(j);
    });
    (void)app.events().listen("recorder://clip-saved", [this](const Json& j) {
      std::lock_guard lock(mu);
      saved.push_back(j);
    });
  }
  void TearDown() override {
    app.run_exit_handlers(0);
    app.shutdown();  // before the members the listeners write to are destroyed
  }

  fs::path buffer() { return *app_data_subdir("buffer"); }

  testing::TempHome home;
  host::App app = host::App::create();
  std::shared_ptr<Recorder> recorder;
  std::mutex mu;
  std::vector<Json> statuses, saved;
};

TEST_F(RecordingTest, RingStatusClipAndListing) {
  auto started = start_capture(app, recorder);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->encoder, "libx264");

  // Watch the ring until it has wrapped (more segments written than it holds, so names come
  // back), however long a busy machine takes to write them.
  std::set<std::string> names;
  std::vector<SegmentEntry> ring;
  ASSERT_TRUE(eventually(
      [&] {
        ring = list_segments(buffer());
        for (const auto& e : ring) names.insert(e.path.filename().string());
        return ring.size() >= 2 && ring.back().path.filename() < ring.front().path.filename();
      },
      180s))
      << "the ring has not wrapped";
  EXPECT_LE(names.size(), 7u);
  EXPECT_TRUE(names.count("seg_000.ts"));
  EXPECT_TRUE(names.count("seg_006.ts"));
  // One status a second while it runs; the buffered seconds stop at the clip's length.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return statuses.size() >= 14 && statuses.back()["bufferedSeconds"] == 5;
  }));

  auto clip = save_clip(app, *recorder);
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_EQ(clip->name.rfind("Zentrova_", 0), 0u);
  EXPECT_EQ(clip->name.substr(clip->name.size() - 4), ".mp4");
  ASSERT_TRUE(clip->poster_path);
  EXPECT_TRUE(fs::exists(*clip->poster_path));
  fs::path clip_path = clip->path;
  EXPECT_TRUE(fs::exists(library::sidecar_path(clip_path, "json")));
  ASSERT_TRUE(clip->duration_seconds);
  EXPECT_NEAR(*clip->duration_seconds, 6.0, 1.5);  // three 2-second segments
  EXPECT_EQ(clip->width, 1280u);
  EXPECT_EQ(clip->height, 800u);
  EXPECT_EQ(clip->watermark, true);
  EXPECT_EQ(clip->watermark_corner, "middle-left");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["path"], clip->path);
    // The save's own statuses: saving true, then false, before the clip event.
    std::vector<bool> saving;
    for (const auto& s : statuses) saving.push_back(s["saving"].get<bool>());
    EXPECT_NE(std::find(saving.begin(), saving.end(), true), saving.end());
    EXPECT_FALSE(saving.back());
  }

  auto listed = library::list_clips();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, clip->path);

  // ffprobe's view of the file (run_child keeps standard error, so the report goes there).
  auto probe = platform::run_child(
      {"sh", "-c", "ffprobe -v error -show_entries format=duration:stream=width,height -of json \"$0\" 1>&2", clip->path},
      30s);
  ASSERT_TRUE(probe.ok());
  std::string out = probe->error_output;
  auto j = parse_json(out);
  ASSERT_TRUE(j) << out;
  EXPECT_EQ((*j)["streams"][0]["width"], 1280);
  EXPECT_EQ((*j)["streams"][0]["height"], 800);
  double duration = std::stod((*j)["format"]["duration"].get<std::string>());
  EXPECT_NEAR(duration, 6.0, 1.5);

  auto stopped = recorder_stop(app, recorder);
  EXPECT_EQ(stopped.state, "off");
}

TEST_F(RecordingTest, KilledFfmpegIsRestarted) {
  recorder->tuning.tick = 200ms;
  ASSERT_TRUE(start_capture(app, recorder).ok());
  ASSERT_TRUE(eventually([&] { return list_segments(buffer()).size() >= 2; }));
  pid_t first = 0;
  {
    std::lock_guard lock(recorder->core->mu);
    ASSERT_TRUE(recorder->core->core.capture_child);
    first = recorder->core->core.capture_child->pid();
  }
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  auto killed_at = std::chrono::system_clock::now();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(recorder->core->mu);
    auto& child = recorder->core->core.capture_child;
    return child && child->pid() != first;
  }));
  // New segments arrive after the restart, and the recorder is still recording.
  ASSERT_TRUE(eventually([&] {
    auto ring = list_segments(buffer());
    return !ring.empty() && ring.back().written > killed_at + 2s;
  }));
  auto s = current_status(*recorder);
  EXPECT_EQ(s.state, "recording");
  EXPECT_EQ(s.error, std::nullopt);
  std::lock_guard lock(recorder->core->mu);
  EXPECT_EQ(recorder->core->core.restart_times.size(), 1u);
}

TEST_F(RecordingTest, LosingTheDisplayKeepsTheSessionAndTheRecorderAnswers) {
  testing::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  home.set_env("DISPLAY", display.name());
  recorder->tuning.tick = 200ms;
  // The hotkeys' thread polls the connection all the time: the first to meet the broken one.
  auto keys = platform::GlobalHotkeys::open([](int, platform::GlobalHotkeys::Edge) {});
  ASSERT_TRUE(keys.ok()) << keys.error();
  auto shortcut = platform::parse_shortcut("Ctrl+Alt+F9");
  ASSERT_TRUE(shortcut.ok());
  ASSERT_TRUE((*keys)->register_shortcut(*shortcut).ok());
  ASSERT_TRUE(start_capture(app, recorder).ok());
  ASSERT_TRUE(recorder_session(app, recorder).ok());
  fs::path session_folder;
  {
    std::lock_guard lock(recorder->core->mu);
    ASSERT_TRUE(recorder->core->core.session);
    session_folder = recorder->core->core.session->folder;
  }
  // Three parts: at least two whole segments of four seconds (the capture's first may be short).
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(recorder->core->mu);
    return recorder->core->core.session && recorder->core->core.session->parts_copied >= 3;
  }, 120s));

  display.kill();
  // The capture ends for good and the session becomes a clip.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !saved.empty();
  }, 60s));
  ASSERT_TRUE(eventually([&] {
    auto s = current_status(*recorder);
    return !s.session_saving && s.error == std::optional<std::string>("captureFailed");
  }));
  Json clip;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(saved.size(), 1u);
    clip = saved[0];
  }
  EXPECT_EQ(clip["name"].get<std::string>().rfind("Zentrova_Session_", 0), 0u) << clip.dump();
  ASSERT_TRUE(clip["durationSeconds"].is_number()) << clip.dump();
  EXPECT_GE(clip["durationSeconds"].get<double>(), 3.0);
  EXPECT_FALSE(fs::exists(session_folder));
  EXPECT_FALSE(list_segments(buffer()).empty()) << "the ring is kept";

  // Everything that talks to the display answers without it.
  EXPECT_FALSE((*keys)->register_shortcut(*shortcut).ok());
  EXPECT_TRUE(platform::list_monitors().empty());
  auto stopped = recorder_stop(app, recorder);
  EXPECT_EQ(stopped.state, "off");
  keys->reset();
}

}  // namespace
}  // namespace zentrova::recorder
