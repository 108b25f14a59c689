// The real thing under Xvfb: ffmpeg records the X screen into the ring, the status ticks, a
// clip is saved with its poster and details, listed, and checked with ffprobe; a killed ffmpeg
// is restarted and the recording goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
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
#include "rec2_x_keys.h"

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

  // Watch the ring until the recorder has pruned it (more segments written than it keeps),
  // however long a busy machine takes to write them. Names never come back.
  std::vector<SegmentEntry> ring;
  ASSERT_TRUE(eventually(
      [&] {
        ring = list_segments(buffer());
        return !ring.empty() && ring.front().number > 0 && ring.back().number >= 8;
      },
      180s))
      << "the ring was never pruned";
  EXPECT_LE(ring.size(), 8u);  // the 7 it keeps, and one written since the watchdog's last look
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

// The colour of one picture of a clip, `at` seconds from its start (from its end when negative).
std::optional<std::array<int, 3>> picture_colour(const std::string& clip, double at) {
  std::string seek = (at < 0 ? "-sseof " : "-ss ") + std::to_string(at) + " ";
  auto run = platform::run_child({"sh", "-c",
                                  "ffmpeg -v error " + seek +
                                      "-i \"$0\" -frames:v 1 -vf scale=1:1 -f rawvideo -pix_fmt rgb24 - | od -An -tu1 1>&2",
                                  clip},
                                 60s);
  if (!run || run->exit_code != 0) return std::nullopt;
  std::array<int, 3> rgb{};
  std::istringstream in(run->error_output);
  for (int& c : rgb) {
    if (!(in >> c)) return std::nullopt;
  }
  return rgb;
}

// A capture ffmpeg that dies mid-recording is restarted under new names: nothing the first run
// wrote is written over, and a clip saved after the restart holds the last seconds across both
// runs in order, the first run's pictures (red) before the second's (blue).
TEST_F(RecordingTest, AClipAfterARestartHoldsBothRunsInOrder) {
  RecorderSettings s = app.state<SettingsStore>()->load();
  s.clip_seconds = 30;  // more than both runs have recorded
  s.watermark = false;
  ASSERT_TRUE(app.state<SettingsStore>()->save(s).ok());
  recorder->tuning.tick = 200ms;
  // Painted while the capture holds its connection: the X server resets the screen when its last
  // client leaves.
  ASSERT_TRUE(start_capture(app, recorder).ok());
  ASSERT_TRUE(testing::paint_screen(0xFF0000));
  ASSERT_TRUE(eventually([&] { return list_segments(buffer()).size() >= 4; }, 180s));
  // The first run's finished segments, as they are.
  std::map<fs::path, std::string> first_run;
  auto ring = list_segments(buffer());
  ring.pop_back();  // being written
  for (const auto& e : ring) first_run[e.path] = read_file(e.path).value();
  pid_t first = 0;
  {
    std::lock_guard lock(recorder->core->mu);
    ASSERT_TRUE(recorder->core->core.capture_child);
    first = recorder->core->core.capture_child->pid();
  }
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(testing::paint_screen(0x0000FF));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(recorder->core->mu);
    auto& child = recorder->core->core.capture_child;
    return child && child->pid() != first;
  }));
  // Two finished segments of the second run, after the first run's last (killed) one.
  const std::uint64_t killed = ring.back().number + 1;
  ASSERT_TRUE(eventually([&] { return list_segments(buffer()).back().number >= killed + 3; }, 180s));

  auto clip = save_clip(app, *recorder);
  ASSERT_TRUE(clip.ok()) << clip.error();
  for (const auto& [path, bytes] : first_run) {
    auto now = read_file(path);
    ASSERT_TRUE(now.ok()) << path << " is gone";
    EXPECT_TRUE(*now == bytes) << path << " was written over";
  }
  ASSERT_TRUE(clip->duration_seconds);
  EXPECT_GE(*clip->duration_seconds, 9.0);  // three finished segments or more of each run
  auto head = picture_colour(clip->path, 1.0);  // the first run's pictures, once the paint shows
  auto tail = picture_colour(clip->path, -0.5);
  ASSERT_TRUE(head && tail);
  EXPECT_GT((*head)[0], 150);
  EXPECT_LT((*head)[2], 100);
  EXPECT_LT((*tail)[0], 100);
  EXPECT_GT((*tail)[2], 150);
}

// The wall clock jumps an hour while recording (libfaketime in front of ffmpeg, the recorder's own
// wall clock moved alike; the monotonic clock stays). x11grab stamps its pictures by the wall
// clock: left running, the muxer's grid would lag the times by the jump and every key frame would
// cut a segment of one second. The capture is restarted at once: its segments are two seconds
// long again, and a clip holds what was asked.
TEST_F(RecordingTest, AJumpOfTheClockKeepsSegmentsOfTwoSeconds) {
  std::optional<fs::path> faketime;
  for (const auto& dir : fs::directory_iterator("/usr/lib")) {
    if (fs::exists(dir.path() / "faketime/libfaketime.so.1")) faketime = dir.path() / "faketime/libfaketime.so.1";
  }
  ASSERT_TRUE(faketime) << "libfaketime is missing (the Debian package \"faketime\")";
  const fs::path offset_file = home.root() / "clock-offset";
  ASSERT_TRUE(write_file(offset_file, "+0\n").ok());
  home.set_env("LD_PRELOAD", faketime->string());
  home.set_env("FAKETIME_TIMESTAMP_FILE", offset_file.string());
  home.set_env("FAKETIME_NO_CACHE", "1");
  home.set_env("FAKETIME_DONT_FAKE_MONOTONIC", "1");
  auto offset = std::make_shared<std::atomic<bool>>(false);
  recorder->tuning.wall_clock = [offset] { return std::chrono::system_clock::now() + (offset->load() ? 1h : 0h); };
  RecorderSettings s = app.state<SettingsStore>()->load();
  s.clip_seconds = 10;
  s.watermark = false;
  ASSERT_TRUE(app.state<SettingsStore>()->save(s).ok());
  recorder->tuning.tick = 200ms;

  ASSERT_TRUE(start_capture(app, recorder).ok());
  ASSERT_TRUE(eventually([&] { return list_segments(buffer()).size() >= 3; }, 180s));
  pid_t first = 0;
  {
    std::lock_guard lock(recorder->core->mu);
    ASSERT_TRUE(recorder->core->core.capture_child);
    first = recorder->core->core.capture_child->pid();
  }
  // ffmpeg's clock first, then the recorder's: the recorder's restart finds the new time.
  ASSERT_TRUE(write_file(offset_file, "+3600\n").ok());
  offset->store(true);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(recorder->core->mu);
    auto& child = recorder->core->core.capture_child;
    return child && child->pid() != first;
  })) << "the capture was not restarted";
  const std::uint64_t second_run = recorder->core->ring.writing_from().value_or(0);
  ASSERT_TRUE(eventually([&] { return list_segments(buffer()).back().number >= second_run + 6; }, 180s));

  auto clip = save_clip(app, *recorder, std::nullopt, recorder->tuning.wall_clock());  // asked in the new time
  ASSERT_TRUE(clip.ok()) << clip.error();
  ASSERT_TRUE(clip->duration_seconds);
  EXPECT_LE(*clip->duration_seconds, 11.0);
  EXPECT_GE(*clip->duration_seconds, 9.0);
  auto ring = list_segments(buffer());
  ring.pop_back();  // being written
  // A segment cut at every key frame holds less than a second of pictures (the next key frame
  // comes a second after the last); one of two seconds holds the key frame a second in too. The
  // key frames' drift against the muxer's grid may cut one short segment now and then.
  std::size_t checked = 0, two_seconds = 0;
  for (const auto& e : ring) {
    if (e.number < second_run) continue;
    auto content = stamped_content(e.path);
    ASSERT_TRUE(content) << e.path;
    ++checked;
    if (content->last - content->first >= 1s) ++two_seconds;
  }
  EXPECT_GE(checked, 5u);
  EXPECT_GE(two_seconds + 1, checked);
  std::lock_guard lock(recorder->core->mu);
  EXPECT_TRUE(recorder->core->core.restart_times.empty());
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
  // Three parts: at least two whole segments (the capture's first may be short).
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
