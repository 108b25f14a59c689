// A requested save from start to answer, through a stand-in ffmpeg in front of the real one: the
// poster made beside the join and delivered with the answer, a poster that fails without failing
// the clip, nothing left by a failed save, and the open-segment wait skipped when the span
// ended before that segment began.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <mutex>

#include "core/folders.h"
#include "core/fs.h"
#include "host/app.h"
#include "library/clip_records.h"
#include "platform/child_process.h"
#include "recorder/clips.h"
#include "support/temp_home.h"

namespace zentrova::recorder {
namespace {

using namespace std::chrono_literals;

// The join goes on only once the clip's poster is under way beside it (or fails after a minute:
// a poster made after the join never comes). Marker files choose faults: "join-fails",
// "join-cut-short" (the joined file loses its last 100 bytes, ffmpeg reporting nothing),
// "posters-of-parts-fail", "posters-fail". Every poster notes its source ("parts" or "clip").
const char* const kStandIn = R"sh(#!/bin/sh
d="$(dirname "$0")"
for last; do :; done
case "$*" in
  *" concat "*)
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
    recorder->tuning.segment_wait = 50ms;  // the ring below never moves on
    recorder->tuning.segment_poll = 10ms;
    for (const char* name : {"recorder://status", "recorder://clip-saved"}) {
      (void)app.events().listen(name, [this, name](const Json& j) {
        std::lock_guard lock(mu);
        events.emplace_back(name, j);
      });
    }
    auto dir = app_data_subdir("buffer");
    ASSERT_TRUE(dir.ok());
    buffer = *dir;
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

TEST_F(ClipSave, ASpanThatEndedBeforeTheOpenSegmentDoesNotWaitForIt) {
  // The open segment would be waited for far longer than the test may run.
  recorder->tuning.segment_wait = 150s;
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

}  // namespace
}  // namespace zentrova::recorder
