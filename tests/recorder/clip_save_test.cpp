// A requested save from start to answer, through a stand-in ffmpeg in front of the real one: the
// poster made beside the join and delivered with the answer, a poster that fails without failing
// the clip, nothing left by a failed save, and the open-segment wait skipped when the span
// ended before that segment began.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/folders.h"
#include "core/fs.h"
#include "host/app.h"
#include "gsi/records.h"
#include "library/clip_listing.h"
#include "library/clip_records.h"
#include "platform/child_process.h"
#include "recorder/actions.h"
#include "recorder/auto_clip.h"
#include "recorder/clips.h"
#include "stamped_segments.h"
#include "support/temp_home.h"

namespace zentrova::recorder {
namespace {

using namespace std::chrono_literals;

// The join goes on only once the clip's poster is under way beside it (or fails after a minute:
// a poster made after the join never comes). Marker files choose faults: "join-fails",
// "join-cut-short" (the joined file loses its last 100 bytes, ffmpeg reporting nothing),
// "posters-of-parts-fail", "posters-fail"; "join-waits" holds the join (which notes
// "join-started") until it is removed. Every poster notes its source ("parts" or "clip").
const char* const kStandIn = R"sh(#!/bin/sh
d="$(dirname "$0")"
for last; do :; done
case "$*" in
  *" concat "*)
    touch "$d/join-started"
    i=0
    while [ -e "$d/join-waits" ]; do
      i=$((i+1)); if [ $i -gt 12000 ]; then echo 'the join was never let go' >&2; exit 1; fi; sleep 0.02
    done
    i=0
    while [ ! -e "$d/poster-started" ]; do
      i=$((i+1)); if [ $i -gt 3000 ]; then echo 'no poster beside the join' >&2; exit 1; fi; sleep 0.02
    done
    if [ -e "$d/join-fails" ]; then echo 'Impossible to open the parts' >&2; exit 1; fi
    ffmpeg "$@" || exit 1
    if [ -e "$d/join-cut-short" ]; then truncate -s -100 "$last"; fi
    exit 0;;
  *"-frames:v 1"*)
    touch "$d/poster-started"
    case "$*" in
      *".ts -ss 0.5 -frames:v"*) echo parts >> "$d/posters.log"; [ -e "$d/posters-of-parts-fail" ] && exit 1;;
      *) echo clip >> "$d/posters.log";;
    esac
    [ -e "$d/posters-fail" ] && exit 1;;
esac
exec ffmpeg "$@"
)sh";

class ClipSave : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in = home.root() / "stand-in";
    fs::create_directories(stand_in);
    ASSERT_TRUE(write_file(stand_in / "ffmpeg", kStandIn));
    ::chmod((stand_in / "ffmpeg").c_str(), 0755);
    home.set_env("ZENTROVA_FFMPEG", (stand_in / "ffmpeg").string());

    recorder = std::make_shared<Recorder>();
    app.manage(recorder);
    recorder->tuning.footage_wait = 50ms;  // the ring below never moves on
    recorder->tuning.footage_poll = 10ms;
    for (const char* name : {"recorder://status", "recorder://clip-saved"}) {
      (void)app.events().listen(name, [this, name](const Json& j) {
        std::lock_guard lock(mu);
        events.emplace_back(name, j);
      });
    }
    auto dir = app_data_subdir("buffer");
    ASSERT_TRUE(dir.ok());
    buffer = *dir;
    // A recording whose run numbers the ring from 0: its newest segment is the one being written.
    recorder->core->ring.begin_recording(buffer);
    ASSERT_EQ(recorder->core->ring.begin_run(buffer), 0u);
    // Three real 2-second segments, the newest being written: oldest first by write time.
    auto now = fs::file_time_type::clock::now();
    written_at = std::chrono::system_clock::now();
    for (int i = 0; i < 3; ++i) {
      fs::path seg = buffer / ("seg_00" + std::to_string(i) + ".ts");
      auto run = platform::run_child({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "testsrc=size=160x120:rate=15", "-f", "lavfi", "-i", "sine=f=440", "-t", "2",
                                      "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "mpegts", "-y",
                                      seg.string()},
                                     60s);
      ASSERT_TRUE(run.ok() && run->exit_code == 0);
      fs::last_write_time(seg, now - std::chrono::seconds(2 * (2 - i)));
      segments.push_back(seg);
    }
    auto sleeper = platform::spawn_child({.argv = {"sleep", "1000"}});
    ASSERT_TRUE(sleeper.ok());
    std::lock_guard lock(recorder->core->mu);
    recorder->core->core.capture_child = std::move(*sleeper);
    recorder->core->core.clip_seconds = 4;
  }
  void TearDown() override {
    std::lock_guard lock(recorder->core->mu);
    recorder->core->core.capture_child.reset();
  }

  void mark(const char* fault) { ASSERT_TRUE(write_file(stand_in / fault, "")); }
  std::string posters_log() {
    auto r = read_file(stand_in / "posters.log");
    return r ? *r : std::string();
  }
  std::vector<std::string> clips_folder() {
    std::vector<std::string> names;
    auto root = clips_root();
    std::error_code ec;
    if (root) {
      for (const auto& e : fs::directory_iterator(*root, ec)) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::pair<std::string, Json>> taken_events() {
    std::lock_guard lock(mu);
    return events;
  }

  testing::TempHome home;
  host::App app = host::App::create();
  std::shared_ptr<Recorder> recorder;
  fs::path stand_in, buffer;
  std::vector<fs::path> segments;
  WallTime written_at;  // about the newest segment's write time (the others: 2 s apart before it)
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(ClipSave, ThePosterIsMadeBesideTheJoinAndComesWithTheAnswer) {
  auto entry = save_clip(app, *recorder);
  ASSERT_TRUE(entry.ok()) << entry.error();
  ASSERT_TRUE(entry->poster_path);
  EXPECT_EQ(*entry->poster_path, library::sidecar_path(entry->path, "jpg").string());
  std::error_code ec;
  EXPECT_GT(fs::file_size(*entry->poster_path, ec), 0u);
  ASSERT_TRUE(entry->duration_seconds);
  EXPECT_NEAR(*entry->duration_seconds, 4.0, 0.5);  // the two finished segments
  EXPECT_EQ(entry->width, 160u);
  // One poster, from the first part; the clip itself was never opened for one.
  EXPECT_EQ(posters_log(), "parts\n");
  auto stem = fs::path(entry->path).stem().string();
  EXPECT_EQ(clips_folder(), (std::vector<std::string>{stem + ".jpg", stem + ".json", stem + ".mp4"}));
  // saving, saved, then the clip with its poster.
  auto seen = taken_events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "recorder://status");
  EXPECT_TRUE(seen[0].second["saving"].get<bool>());
  EXPECT_FALSE(seen[1].second["saving"].get<bool>());
  EXPECT_EQ(seen[2].first, "recorder://clip-saved");
  EXPECT_EQ(seen[2].second["posterPath"], *entry->poster_path);
}

TEST_F(ClipSave, APosterThatFailsDoesNotFailTheClip) {
  struct Case {
    const char* fault;
    const char* posters;  // the posters tried, in order
    bool has_poster;
  };
  const Case cases[] = {
      // The first part gives no picture (say it is shorter than half a second): the clip gives it.
      {"posters-of-parts-fail", "parts\nclip\n", true},
      {"posters-fail", "parts\nclip\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    mark(c.fault);
    auto entry = save_clip(app, *recorder);
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_EQ(posters_log(), c.posters);
    EXPECT_EQ(entry->poster_path.has_value(), c.has_poster);
    EXPECT_TRUE(entry->duration_seconds);
    auto stem = fs::path(entry->path).stem().string();
    std::vector<std::string> expected = {stem + ".json", stem + ".mp4"};
    if (c.has_poster) expected.insert(expected.begin(), stem + ".jpg");
    EXPECT_EQ(clips_folder(), expected);
    for (const auto& name : clips_folder()) fs::remove(*clips_root() / name);
    fs::remove(stand_in / c.fault);
    fs::remove(stand_in / "posters.log");
  }
}

TEST_F(ClipSave, AFailedSaveLeavesNothing) {
  // A join that fails, and one that "succeeds" with a file cut short: ffmpeg's probe still reads
  // the duration from the index at its front, the check of the file's boxes does not.
  for (const char* fault : {"join-fails", "join-cut-short"}) {
    SCOPED_TRACE(fault);
    mark(fault);
    auto entry = save_clip(app, *recorder);
    ASSERT_FALSE(entry.ok());
    EXPECT_EQ(entry.error(), "saveFailed");
    EXPECT_EQ(posters_log(), "parts\n");  // made beside the join, then thrown away
    EXPECT_EQ(clips_folder(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(buffer / "concat.txt"));
    fs::remove(stand_in / fault);
    fs::remove(stand_in / "posters.log");
  }
  for (const auto& [name, payload] : taken_events()) EXPECT_NE(name, "recorder://clip-saved");
  std::lock_guard lock(recorder->core->mu);
  EXPECT_FALSE(recorder->core->core.saving);
}

// A clip whose details cannot be written (a folder at "<clip>.json") is no saved clip: the save
// answers "saveFailed" and the clip and its poster go.
TEST(ClipSaveDetails, ADetailsWriteThatFailsIsSaveFailed) {
  testing::TempHome home;
  host::App app = host::App::create();
  Recorder recorder;
  const fs::path clip = *clips_root() / "Zentrova_2024-05-01_20-00-00.mp4";
  ASSERT_TRUE(write_file(clip, "joined"));
  ASSERT_TRUE(write_file(library::sidecar_path(clip, "jpg"), "poster"));
  fs::create_directory(library::sidecar_path(clip, "json"));
  ::testing::internal::CaptureStderr();
  auto entry = finalize_clip(app, recorder, clip, std::chrono::system_clock::now(), 2, WatermarkState::off(),
                             std::nullopt, library::MediaInfo{}, true);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.error(), "saveFailed");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(*clips_root())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Zentrova_2024-05-01_20-00-00.json"});
}

TEST_F(ClipSave, ASpanThatEndedBeforeTheOpenSegmentDoesNotWaitForIt) {
  // The open segment would be waited for far longer than the test may run.
  recorder->tuning.footage_wait = 150s;
  auto written = [&](int i) { return written_at - std::chrono::seconds(2 * (2 - i)); };
  ClipSpan span{std::string("ACE"), written(0) - 1s, written(1) - 500ms};
  auto saving = std::async(std::launch::async, [&] { return save_clip(app, *recorder, span); });
  ASSERT_EQ(saving.wait_for(120s), std::future_status::ready);
  auto entry = saving.get();
  ASSERT_TRUE(entry.ok()) << entry.error();
  ASSERT_TRUE(entry->duration_seconds);
  EXPECT_NEAR(*entry->duration_seconds, 4.0, 0.5);  // both finished segments overlap the span
  EXPECT_EQ(entry->title, "ACE");
}

// A capture that is behind, played by a writer thread: segment k holds the pictures from 2k to
// 2k + 1.9 s after the origin and is closed eight seconds after its last picture; the segment
// being written shows its first packets only.
class LateCapture {
 public:
  LateCapture(const fs::path& buffer, const fs::path& staging, WallTime origin)
      : buffer_(buffer), staging_(staging), origin_(origin) {
    thread_ = std::thread([this] { run(); });
  }
  ~LateCapture() {
    stop_ = true;
    thread_.join();
  }
  // Waits until the first segments are in the ring.
  bool started() {
    for (int i = 0; i < 6000 && closed_ < 2 && !failed_; ++i) std::this_thread::sleep_for(20ms);
    return closed_ >= 2;
  }

 private:
  fs::path staged(int k) { return staging_ / ("seg_" + std::to_string(k) + ".ts"); }
  fs::path ring(int k) { return buffer_ / ("seg_" + std::to_string(100 + k % 50) + ".ts"); }
  WallTime at(double seconds) {
    return origin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
  }
  void run() {
    using namespace std::chrono;
    const auto origin_us = static_cast<std::uint64_t>(duration_cast<microseconds>(origin_.time_since_epoch()).count());
    if (!testing::make_stamped_segment(staged(0), origin_us, 0)) return void(failed_ = true);
    for (int k = 0; k < 60 && !stop_; ++k) {
      if (!testing::make_stamped_segment(staged(k + 1), origin_us, 2.0 * (k + 1))) return void(failed_ = true);
      while (!stop_ && system_clock::now() < at(2.0 * k + 1.9 + 8)) std::this_thread::sleep_for(10ms);
      fs::rename(staged(k), ring(k));
      // The file system stamps writes with a coarse clock that can lag the one read here: the
      // segment just opened is given the later time outright, as the muxer's own writes get it.
      const auto closed_at = system_clock::now();
      testing::set_written(ring(k), closed_at);
      auto head = read_file(staged(k + 1));
      if (!head || !write_file(ring(k + 1), head->substr(0, 4 * kTsPacketBytes * 4)) ||
          !testing::set_written(ring(k + 1), closed_at + 1ms)) {
        return void(failed_ = true);
      }
      ++closed_;
    }
  }

  fs::path buffer_, staging_;
  WallTime origin_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// The fixture's ring replaced by a capture that is behind, with each saved clip's events window
// noted.
class LateClipSave : public ClipSave {
 protected:
  void SetUp() override {
    ClipSave::SetUp();
    for (const auto& seg : segments) fs::remove(seg);
    recorder->links.write_game_events = [this](const host::App&, EventsGame, const fs::path&, WallTime start,
                                               WallTime end) {
      std::lock_guard lock(window_mu);
      window = {start, end};
      return true;
    };
    const fs::path staging = home.root() / "staging";
    fs::create_directories(staging);
    capture = std::make_unique<LateCapture>(buffer, staging, std::chrono::system_clock::now() - 12s);
    ASSERT_TRUE(capture->started());
  }
  void TearDown() override {
    capture.reset();
    ClipSave::TearDown();
  }

  std::mutex window_mu;
  std::optional<std::pair<WallTime, WallTime>> window;
  std::unique_ptr<LateCapture> capture;
};

TEST_F(LateClipSave, ASaveWaitsForTheFootageOfACaptureThatIsBehind) {
  // Within its bound, the save waits for the segment that holds the moment it was asked for.
  recorder->tuning.footage_wait = 120s;
  ::testing::internal::CaptureStderr();
  const WallTime asked = std::chrono::system_clock::now();
  auto entry = save_clip(app, *recorder);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(log.find("the footage ends"), std::string::npos) << log;
  ASSERT_TRUE(entry->duration_seconds);
  EXPECT_NEAR(*entry->duration_seconds, 4.0, 0.6);  // clipSeconds 4: two segments
  {
    std::lock_guard lock(window_mu);
    ASSERT_TRUE(window);
    // The events window ends at the clip's last picture, within a segment after the request.
    EXPECT_GE(window->second, asked - 100ms);
    EXPECT_LE(window->second, asked + 2s);
    EXPECT_NEAR(std::chrono::duration<double>(window->second - window->first).count(), *entry->duration_seconds, 0.1);
  }

  // At a short bound the save keeps what there is, eight seconds short, and says so.
  recorder->tuning.footage_wait = 300ms;
  ::testing::internal::CaptureStderr();
  const WallTime asked_again = std::chrono::system_clock::now();
  entry = save_clip(app, *recorder);
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_NE(log.find("recorder: the footage ends "), std::string::npos) << log;
  EXPECT_NE(log.find(" s before the moment asked for: the capture is behind"), std::string::npos) << log;
  std::lock_guard lock(window_mu);
  EXPECT_LT(window->second, asked_again - 5s);
}


// Waits for a marker the stand-in leaves.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 12000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return fs::exists(p);
}

// A save holds what it chose until its join is done. While the join is held, the ring is pruned
// to the watchdog's length, a new recording starts, or a restarted capture numbers on: the clip
// still holds exactly the two finished segments it chose, untouched, and lets them go after.
enum class Disturbance { pruned, new_recording, restart };

class HeldJoin : public ClipSave, public ::testing::WithParamInterface<Disturbance> {};

TEST_P(HeldJoin, TheClipHoldsExactlyTheChosenFootage) {
  std::vector<std::string> before;
  const auto bytes = [](const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("gone");
  };
  for (const auto& seg : segments) before.push_back(bytes(seg));
  mark("join-waits");
  auto saving = std::async(std::launch::async, [&] { return save_clip(app, *recorder); });
  ASSERT_TRUE(wait_for_file(stand_in / "join-started"));
  SegmentRing& ring = recorder->core->ring;
  switch (GetParam()) {
    case Disturbance::pruned:
      ring.prune(0);
      break;
    case Disturbance::new_recording:  // a stop and a start, as start_capture clears the ring
      ring.end_run();
      ring.begin_recording(buffer);
      ring.prune(1);
      break;
    case Disturbance::restart: {  // the old run exits and a new one writes
      ring.end_run();
      const std::uint64_t first = ring.begin_run(buffer);
      EXPECT_EQ(first, 3u);
      ASSERT_TRUE(write_file(buffer / ("seg_00" + std::to_string(first) + ".ts"), "restarted"));
      ring.prune(0);
      break;
    }
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(bytes(segments[i]), before[i]) << segments[i];
  fs::remove(stand_in / "join-waits");
  auto entry = saving.get();
  ASSERT_TRUE(entry.ok()) << entry.error();
  ASSERT_TRUE(entry->duration_seconds);
  EXPECT_NEAR(*entry->duration_seconds, 4.0, 0.5);
  ring.prune(0);
  EXPECT_FALSE(fs::exists(segments[0])) << "the save let go of what it held";
}

INSTANTIATE_TEST_SUITE_P(Disturbed, HeldJoin,
                         ::testing::Values(Disturbance::pruned, Disturbance::new_recording, Disturbance::restart),
                         [](const ::testing::TestParamInfo<Disturbance>& info) {
                           switch (info.param) {
                             case Disturbance::pruned: return std::string("RingPruned");
                             case Disturbance::new_recording: return std::string("NewRecording");
                             case Disturbance::restart: return std::string("Restart");
                           }
                           return std::string("Unknown");
                         });

// A save goes by the instant it was asked at (the press, the click), however late its job runs:
// footage that began after that instant is not its own.
TEST_F(ClipSave, ASaveGoesByTheInstantItWasAskedAt) {
  // Segments 0 and 1 hold the four seconds before the newest's write time less two (no stamps:
  // each the two seconds before its own write time); segment 2 is being written.
  const struct {
    std::chrono::milliseconds before_newest;
    double seconds;
  } cases[] = {
      {4500ms, 2.0},  // segment 1 began after the instant
      {500ms, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before_newest.count());
    auto failed = run_recorder_action(app, HotkeyAction::Save, written_at - c.before_newest);
    ASSERT_FALSE(failed) << failed->text;
    auto clips = library::list_clips();
    ASSERT_TRUE(clips.ok() && !clips->empty());
    const auto& newest = *std::max_element(clips->begin(), clips->end(), [](const auto& a, const auto& b) {
      return a.path < b.path;
    });
    ASSERT_TRUE(newest.duration_seconds);
    EXPECT_NEAR(*newest.duration_seconds, c.seconds, 0.5);
    for (const auto& e : *clips) library::remove_clip_files(e.path);
  }
}

// A capture killed just as it opened a segment leaves that segment empty: it holds no footage,
// and the clip joins what lies on both sides of it instead of ending there.
TEST_F(ClipSave, AnEmptySegmentLeftByAKilledRunIsPassedOver) {
  recorder->core->ring.end_run();  // the first run was killed: seg_002 is final, seg_003 empty
  ASSERT_TRUE(write_file(buffer / "seg_003.ts", ""));
  ASSERT_TRUE(fs::copy_file(segments[2], buffer / "seg_004.ts"));  // the restarted run's
  ASSERT_TRUE(testing::set_written(buffer / "seg_003.ts", written_at));
  ASSERT_TRUE(testing::set_written(buffer / "seg_004.ts", written_at + 2s));
  {
    std::lock_guard lock(recorder->core->mu);
    recorder->core->core.clip_seconds = 8;
  }
  auto entry = save_clip(app, *recorder, std::nullopt, written_at + 2s);
  ASSERT_TRUE(entry.ok()) << entry.error();
  ASSERT_TRUE(entry->duration_seconds);
  EXPECT_NEAR(*entry->duration_seconds, 8.0, 0.5);  // four segments of two seconds
}

// A save asked for just before a stop. The stop takes the capture out of the core at once, but
// its ffmpeg goes on writing out what it holds (here eight seconds behind, as a starved capture
// is) until it exits: the save waits for the ring's writer, not for the core, and its clip ends
// at the moment it was asked for.
TEST_F(LateClipSave, ASaveAskedJustBeforeAStopTakesWhatTheStopWritesOut) {
  recorder->tuning.footage_wait = 120s;

  // The stop begins as soon as the save has begun.
  std::thread stop([this] {
    std::unique_ptr<platform::ChildProcess> child;
    for (int i = 0; i < 60000 && !child; ++i) {
      {
        std::lock_guard lock(recorder->core->mu);
        if (recorder->core->core.saving) child = std::move(recorder->core->core.capture_child);
      }
      if (!child) std::this_thread::sleep_for(1ms);
    }
  });
  ::testing::internal::CaptureStderr();
  const WallTime asked = std::chrono::system_clock::now();
  auto entry = save_clip(app, *recorder, std::nullopt, asked);
  std::string log = ::testing::internal::GetCapturedStderr();
  stop.join();
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(log.find("the footage ends"), std::string::npos) << log;
  std::lock_guard lock(window_mu);
  ASSERT_TRUE(window);
  EXPECT_GE(window->second, asked - 100ms);
}

// A highlight that arrives while a save takes its time (15 s here: a starved capture's footage
// wait and a slow join) is saved once that save is done, not dropped as "busy".
TEST_F(ClipSave, AHighlightDuringALongSaveIsSavedAfterIt) {
  RecorderSettings quiet;
  quiet.sound_effects = false;
  auto store = std::make_shared<SettingsStore>();
  app.manage(store);
  ASSERT_TRUE(store->save(quiet).ok());
  mark("join-waits");
  auto manual = std::async(std::launch::async, [&] { return save_clip(app, *recorder); });
  ASSERT_TRUE(wait_for_file(stand_in / "join-started"));
  const gsi::AutoClipRequest highlight{"ACE", written_at - 5s, written_at - 2500ms};
  auto automatic = std::async(std::launch::async, [&] { return save_auto_clip(app, highlight); });
  std::this_thread::sleep_for(15s);  // the length of the save under way is the point
  EXPECT_EQ(automatic.wait_for(0s), std::future_status::timeout) << "the highlight did not wait for the save";
  fs::remove(stand_in / "join-waits");
  auto first = manual.get();
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = automatic.get();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->title, "ACE");
  EXPECT_NE(second->path, first->path);
}

}  // namespace
}  // namespace zentrova::recorder
