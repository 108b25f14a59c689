// Sessions: folders of one second kept apart, the copy of finished ring segments into the
// session, the join into "Zentrova_Session_<name>.mp4", and the recovery at start-up of what an
// interrupted run left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "audio_sound_check.h"
#include "core/folders.h"
#include "host/app.h"
#include "library/media_probe.h"
#include "recorder/register.h"
#include "recorder/sessions.h"
#include "recorder/state.h"
#include "recorder/status.h"
#include "stamped_segments.h"
#include "support/temp_home.h"

namespace zentrova::recorder {
namespace {

using namespace std::chrono_literals;

void touch(const fs::path& p, const std::string& content, fs::file_time_type when) {
  std::ofstream(p, std::ios::binary) << content;
  fs::last_write_time(p, when);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Real 2-second MPEG-TS segments, as the capture writes them.
std::vector<fs::path> make_segments(const fs::path& folder, int count) {
  fs::create_directories(folder);
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30 -t " +
                    std::to_string(2 * count) +
                    " -c:v libx264 -preset ultrafast -g 30 -f segment -segment_time 2 '" +
                    (folder / "part_%06d.ts").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SessionFolder, TwoSessionsOfOneSecondGetTheirOwnFolders) {
  zentrova::testing::TempDir dir;
  auto a = make_session_folder(dir.path(), "2026-01-02_03-04-05");
  auto b = make_session_folder(dir.path(), "2026-01-02_03-04-05");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->first, "2026-01-02_03-04-05");
  EXPECT_EQ(b->first, "2026-01-02_03-04-05_2");
  EXPECT_NE(a->second, b->second);
  EXPECT_TRUE(fs::is_directory(b->second));
}

TEST(CopySessionParts, CopiesEachFinalSegmentOnceAndInRingOrder) {
  zentrova::testing::TempDir dir;
  fs::path buffer = dir.path() / "buffer";
  fs::create_directories(buffer);
  RecordingSession s;
  s.folder = dir.path() / "session";
  fs::create_directories(s.folder);
  auto base = fs::file_time_type::clock::now() - 60s;
  s.next_segment = 1;  // the session began while segment 1 was being written
  touch(buffer / "seg_000.ts", "old", base - 2s);  // before the session: never copied
  touch(buffer / "seg_001.ts", "one", base + 2s);
  touch(buffer / "seg_002.ts", "two", base + 4s);
  touch(buffer / "seg_003.ts", "open", base + 6s);  // being written by the run that began at 0
  touch(buffer / "notes.txt", "x", base + 5s);
  EXPECT_TRUE(copy_session_parts(buffer, s, 0).ok());
  EXPECT_EQ(s.parts_copied, 2u);
  EXPECT_EQ(s.next_segment, 3u);
  EXPECT_EQ(slurp(s.folder / "part_000001.ts"), "one");
  EXPECT_EQ(slurp(s.folder / "part_000002.ts"), "two");
  EXPECT_FALSE(fs::exists(s.folder / "part_000003.ts"));
  // A part is the segment itself, not a second copy of its bytes.
  EXPECT_TRUE(fs::equivalent(s.folder / "part_000001.ts", buffer / "seg_001.ts"));
  EXPECT_TRUE(copy_session_parts(buffer, s, 0).ok());  // nothing new
  EXPECT_EQ(s.parts_copied, 2u);
  // The capture was restarted: the old run's last segment is final now, whatever the write
  // times say (the clock stepped back), and the new run's first one is being written.
  touch(buffer / "seg_004.ts", "restarted", base - 10s);
  EXPECT_TRUE(copy_session_parts(buffer, s, 4).ok());
  EXPECT_EQ(s.parts_copied, 3u);
  EXPECT_EQ(slurp(s.folder / "part_000003.ts"), "open");
  // The run ends: its last segment comes too; one that ended empty is no part.
  touch(buffer / "seg_005.ts", "", base + 8s);
  EXPECT_TRUE(copy_session_parts(buffer, s, std::nullopt).ok());
  EXPECT_EQ(s.parts_copied, 4u);
  EXPECT_EQ(slurp(s.folder / "part_000004.ts"), "restarted");
  EXPECT_FALSE(fs::exists(s.folder / "part_000005.ts"));
  EXPECT_EQ(s.next_segment, 6u);
}

// A capture that is behind closes its segments eight seconds after their pictures: a session
// takes the segments that hold its own pictures, not those written while it ran.
TEST(CopySessionParts, ALateCaptureGivesTheSessionThePicturesOfItsOwnTime) {
  zentrova::testing::TempDir dir;
  fs::path buffer = dir.path() / "buffer";
  fs::create_directories(buffer);
  const std::uint64_t origin_us = 1700000000000000;
  const WallTime origin{std::chrono::microseconds(origin_us)};
  auto at = [&](double seconds) {
    return origin + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
  };
  for (int k = 0; k < 6; ++k) {  // segment k holds 2k to 2k + 1.9 s
    fs::path seg = buffer / ("seg_00" + std::to_string(k) + ".ts");
    ASSERT_TRUE(zentrova::testing::make_stamped_segment(seg, origin_us, 2.0 * k));
    ASSERT_TRUE(zentrova::testing::set_written(seg, at(2.0 * k + 1.9 + 8)));
  }
  // The session ran from 5 s to 9 s: the segments holding 4 to 9.9 s are its parts, whatever
  // was written while it ran (segments 0 to 5 all were).
  RecordingSession s;
  s.folder = dir.path() / "session";
  fs::create_directories(s.folder);
  s.started_at = s.copied_until = at(5);
  EXPECT_TRUE(copy_session_parts(buffer, s, std::nullopt, at(9)).ok());
  EXPECT_EQ(s.parts_copied, 3u);
  for (int n = 1; n <= 3; ++n) {
    auto part = s.folder / ("part_00000" + std::to_string(n) + ".ts");
    EXPECT_EQ(slurp(part), slurp(buffer / ("seg_00" + std::to_string(n + 1) + ".ts"))) << part;
  }
  // Segments before the session are passed over for good; those after the stop are left.
  EXPECT_EQ(s.copied_until, at(2.0 * 4 + 1.9 + 8));
  EXPECT_EQ(s.next_segment, 5u);
}

class SessionJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    home.set_env("ZENTROVA_FFMPEG", std::nullopt);
    register_recorder_states(app);
    recorder = app.state<Recorder>();
    (void)app.events().listen("recorder://clip-saved", [this](const Json& j) {
      std::lock_guard lock(mu);
      saved.push_back(j);
    });
  }
  fs::path sessions() { return *app_data_subdir("sessions"); }

  zentrova::testing::TempHome home;
  host::App app = host::App::create();
  std::shared_ptr<Recorder> recorder;
  std::mutex mu;
  std::vector<Json> saved;
};

TEST_F(SessionJoin, RecoveryJoinsLeftFoldersAndDropsEmptyOnes) {
  make_segments(sessions() / "2026-01-02_03-04-05", 3);
  std::ofstream(sessions() / "2026-01-02_03-04-05" / "part_000009.ts");  // empty: left out of the join
  fs::create_directories(sessions() / "2026-01-02_03-09-00");  // nothing was copied
  std::ofstream(sessions() / "stray.txt") << "files directly in sessions are ignored";
  ::testing::internal::CaptureStderr();
  recover_sessions(app);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("recorder: recovered session 2026-01-02_03-04-05\n"), std::string::npos) << log;
  EXPECT_NE(log.find("recorder: could not recover session 2026-01-02_03-09-00: noFootage\n"), std::string::npos)
      << log;
  fs::path clip = *clips_root() / "Zentrova_Session_2026-01-02_03-04-05.mp4";
  ASSERT_TRUE(fs::exists(clip));
  auto info = library::probe_media(clip);
  ASSERT_TRUE(info.duration_seconds.has_value());
  EXPECT_NEAR(*info.duration_seconds, 6.0, 0.5);
  EXPECT_FALSE(fs::exists(sessions() / "2026-01-02_03-04-05"));
  EXPECT_FALSE(fs::exists(sessions() / "2026-01-02_03-09-00"));
  EXPECT_TRUE(fs::exists(sessions() / "stray.txt"));
  std::lock_guard lock(mu);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["name"], "Zentrova_Session_2026-01-02_03-04-05.mp4");
  EXPECT_EQ(saved[0]["session"], true);
  // Recovered sessions record nothing about the watermark.
  auto meta = parse_json(zentrova::testing::run_capture("cat '" + clip.replace_extension(".json").string() + "'"));
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->contains("watermark"));
}

TEST_F(SessionJoin, ATakenNameGetsTheSecondName) {
  fs::create_directories(*clips_root());
  std::ofstream(*clips_root() / "Zentrova_Session_S.mp4") << "earlier";
  make_segments(sessions() / "S", 1);
  auto r = join_session(app, *recorder, sessions() / "S", "S", std::nullopt, WatermarkState::off());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "Zentrova_Session_S_2.mp4");
  EXPECT_EQ(slurp(*clips_root() / "Zentrova_Session_S.mp4"), "earlier");
}

// A session whose copying had to end (its parts could not be made) is saved with the parts it
// has: nothing more is taken from the ring at its end.
TEST_F(SessionJoin, ASessionWhoseCopyingFailedIsSavedWithWhatItHas) {
  const fs::path buffer = *app_data_subdir("buffer");
  for (const auto& part : make_segments(buffer / "made", 3)) {
    fs::rename(part, buffer / ("seg_00" + std::string(1, part.stem().string().back()) + ".ts"));
  }
  RecordingSession s;
  s.name = "S";
  s.folder = sessions() / "S";
  make_segments(s.folder, 1);
  s.started_at = std::chrono::system_clock::now() - 1h;
  s.copy_failed = true;
  ::testing::internal::CaptureStderr();
  finish_session(app, s, false, std::chrono::system_clock::now());
  const std::string log = ::testing::internal::GetCapturedStderr();
  const fs::path clip = *clips_root() / "Zentrova_Session_S.mp4";
  ASSERT_TRUE(fs::exists(clip)) << log;
  auto info = library::probe_media(clip);
  ASSERT_TRUE(info.duration_seconds);
  EXPECT_NEAR(*info.duration_seconds, 2.0, 0.5);  // the one part, none of the ring's three
  EXPECT_FALSE(fs::exists(s.folder));
  std::lock_guard lock(mu);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["name"], "Zentrova_Session_S.mp4");
}

// A session that cannot be saved at its end (its folder is gone) tells the user through the
// status's error, not only the log; a session stopped before it had footage is no failure.
TEST_F(SessionJoin, ASessionThatCannotBeSavedSaysSoInTheStatus) {
  const struct {
    const char* what;
    bool make_folder;
    std::optional<std::string> error;
  } rows[] = {
      {"the folder is gone", false, "saveFailed"},
      {"nothing was copied", true, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    {
      std::lock_guard lock(recorder->core->mu);
      recorder->core->core.error.reset();
      recorder->core->core.session_saving = true;
    }
    RecordingSession s;
    s.name = "S";
    s.folder = sessions() / "S";
    if (r.make_folder) fs::create_directories(s.folder);
    s.started_at = std::chrono::system_clock::now();
    ::testing::internal::CaptureStderr();
    finish_session(app, s, false, std::chrono::system_clock::now());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("recorder: session not saved: "), std::string::npos) << log;
    const RecorderStatus status = current_status(*recorder);
    EXPECT_EQ(status.error, r.error);
    EXPECT_FALSE(status.session_saving);
    std::lock_guard lock(mu);
    EXPECT_TRUE(saved.empty());
  }
}

TEST_F(SessionJoin, NoCaptureNoSession) {
  auto r = recorder_session(app, recorder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "notRecording");
}

}  // namespace
}  // namespace zentrova::recorder
