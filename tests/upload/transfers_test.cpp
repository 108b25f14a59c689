// The transfer registry commands, the quit clean-up (window close and tray quit included) and
// the upload source of a clip.
#include "upload/transfers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "core/folders.h"
#include "core/fs.h"
#include "library/clip_records.h"
#include "recorder/settings.h"
#include "shell/startup.h"
#include "shell/tray.h"
#include "support/command_client.h"
#include "support/temp_home.h"

namespace zentrova::upload {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::invoke;

// Each test gets a fresh app whose main loop is a recording loop, with the upload commands
// registered and a listener that collects every cleanup event payload in the order it arrives.
class TransfersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.set_main_loop(loop);
    UploadTimings t;
    // The watchdog is cut to 300 ms so the close test sees it fire well inside its 5 s wait; that
    // test also checks that at least this much time passes before the quit.
    t.quit_watchdog = 300ms;
    register_upload_states(app, t);
    // The user does not record from launch, so a close request closes (or cleans up).
    auto store = std::make_shared<recorder::SettingsStore>(home.root() / "recorder.json");
    auto settings = recorder::default_settings();
    settings.start_on_launch = false;
    ASSERT_TRUE(store->save(settings));
    app.manage(store);
    // Payloads are appended under mu, the same lock that cleanup_count and the tests take to read
    // cleanups.
    auto listened = app.events().listen(kCleanupEvent, [this](const Json& p) {
      std::lock_guard lock(mu);
      cleanups.push_back(p);
    });
    ASSERT_TRUE(listened);
  }
  // Runs the app's exit handlers with code 0 before the fixture's members are destroyed.
  void TearDown() override { app.run_exit_handlers(0); }

  Json list() { return invoke(app, "upload_transfers", Json::object()).json; }
  // A failed ASSERT here returns only from this helper, so the calling test goes on; the command's
  // name is printed with the failure.
  void call(const std::string& name, const std::string& id) {
    ASSERT_EQ(error_of(invoke(app, name, Json{{"transferId", id}})), "") << name;
  }
  std::size_t cleanup_count() {
    std::lock_guard lock(mu);
    return cleanups.size();
  }

  testing::TempHome home;
  // Records quit requests: wait_quit gives the exit code, or nothing when no quit comes within the
  // wait, and quits() counts them.
  std::shared_ptr<testing::RecordingLoop> loop = std::make_shared<testing::RecordingLoop>();
  host::App app = host::App::create();
  std::mutex mu;
  std::vector<Json> cleanups;
};

TEST_F(TransfersTest, OpenCancelCloseAndList) {
  EXPECT_EQ(list(), Json::array());
  call("upload_transfer_open", "a");
  // lookup hands back the registry's record as a shared handle (compared by identity later), so
  // setting the counters here changes what the list reports.
  auto rec = app.state<Transfers>()->lookup("a");
  ASSERT_TRUE(rec);
  rec->sent_bytes = 5;
  rec->total_bytes = 9;
  call("upload_transfer_open", "a");  // the same record: counters kept
  EXPECT_EQ(list(), Json::parse(R"([{"transferId":"a","sentBytes":5,"totalBytes":9,"retrying":false}])"));

  call("upload_transfer_cancel", "a");
  EXPECT_TRUE(rec->cancel_token.cancelled());
  call("upload_transfer_open", "a");  // still the cancelled record
  EXPECT_EQ(app.state<Transfers>()->lookup("a"), rec);
  EXPECT_EQ(list().size(), 1u);  // a cancelled transfer is still listed

  call("upload_transfer_close", "a");
  EXPECT_EQ(list(), Json::array());
  call("upload_transfer_open", "a");  // a fresh record
  auto fresh = app.state<Transfers>()->lookup("a");
  EXPECT_NE(fresh, rec);
  EXPECT_FALSE(fresh->cancel_token.cancelled());
  EXPECT_EQ(fresh->sent_bytes.load(), 0u);

  call("upload_transfer_cancel", "unknown");  // ignored
  call("upload_transfer_close", "unknown");
  call("upload_transfer_open", "");  // any text is an id
  // "a" was closed and reopened as a fresh record, and "" was added, so two records are listed;
  // the unknown id added none.
  EXPECT_EQ(list().size(), 2u);
}

// With nothing open, on_close_requested returns false so the window may close, emits no cleanup
// event and arms no watchdog, so no quit comes within 500 ms.
TEST_F(TransfersTest, ClosingTheWindowWithoutTransfersClosesIt) {
  EXPECT_FALSE(shell::on_close_requested(app));
  EXPECT_EQ(cleanup_count(), 0u);
  EXPECT_FALSE(loop->wait_quit(500ms));  // no watchdog
}

// With transfers open, a close request keeps the window, cancels every transfer without
// unregistering it, and the watchdog quits with code 0 no sooner than the 300 ms set up.
TEST_F(TransfersTest, ClosingTheWindowWithTransfersCleansUpAndTheWatchdogEndsTheProcess) {
  call("upload_transfer_open", "a");
  call("upload_transfer_open", "b");
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(shell::on_close_requested(app));  // the window stays
  EXPECT_TRUE(shell::on_close_requested(app));  // a second close request starts no second watchdog
  for (const char* id : {"a", "b"}) EXPECT_TRUE(app.state<Transfers>()->lookup(id)->cancel_token.cancelled());
  EXPECT_EQ(list().size(), 2u);  // still registered
  auto code = loop->wait_quit(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // Waiting past another watchdog period shows that no second quit arrives.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(loop->quits(), 1);
  std::lock_guard lock(mu);
  // Each close request still emits its own cleanup event, so there are two; the first carries quit
  // true.
  ASSERT_EQ(cleanups.size(), 2u);
  EXPECT_EQ(cleanups[0], Json::parse(R"({"quit":true})"));
}

// The tray's links are wired to this app's transfer check and to a quitting cleanup; with a
// transfer open, quit emits one cleanup event and waits until upload_cleanup_done reports quit
// true, while quit false does nothing.
TEST_F(TransfersTest, TrayQuitCleansUpWithTransfersAndExitsAtOnceWithout) {
  auto tray = shell::tray_new();
  tray->links.any_transfer_open = [this] { return any_transfer_open(app); };
  tray->links.begin_upload_cleanup_quit = [this] { begin_upload_cleanup(app, true); };
  ASSERT_TRUE(app.manage(tray));

  call("upload_transfer_open", "a");
  shell::on_tray_menu(app, shell::kTrayQuit);
  EXPECT_EQ(cleanup_count(), 1u);
  EXPECT_EQ(loop->quits(), 0);  // not at once: the page gets its time
  ASSERT_EQ(error_of(invoke(app, "upload_cleanup_done", Json{{"quit", false}})), "");
  EXPECT_EQ(loop->quits(), 0);
  ASSERT_EQ(error_of(invoke(app, "upload_cleanup_done", Json{{"quit", true}})), "");
  EXPECT_EQ(loop->quits(), 1);
}

// With no transfer open, tray quit ends the loop at once and emits no cleanup event.
TEST_F(TransfersTest, TrayQuitWithoutTransfersExitsAtOnce) {
  auto tray = shell::tray_new();
  tray->links.any_transfer_open = [this] { return any_transfer_open(app); };
  tray->links.begin_upload_cleanup_quit = [this] { begin_upload_cleanup(app, true); };
  ASSERT_TRUE(app.manage(tray));
  shell::on_tray_menu(app, shell::kTrayQuit);
  EXPECT_EQ(loop->quits(), 1);
  EXPECT_EQ(cleanup_count(), 0u);
}

// A non-quitting cleanup cancels and emits {"quit":false} but arms no watchdog: no quit comes
// within 600 ms, twice the watchdog time.
TEST_F(TransfersTest, CleanupWithoutQuitOnlyCancels) {
  call("upload_transfer_open", "a");
  begin_upload_cleanup(app, false);
  EXPECT_TRUE(app.state<Transfers>()->lookup("a")->cancel_token.cancelled());
  EXPECT_FALSE(loop->wait_quit(600ms));
  std::lock_guard lock(mu);
  ASSERT_EQ(cleanups.size(), 1u);
  EXPECT_EQ(cleanups[0], Json::parse(R"({"quit":false})"));
}

// ---- upload source ---------------------------------------------------------------------------

class UploadSourceTest : public TransfersTest {
 protected:
  // A clip with details (so no probe runs) and a modification time of `mtime_s`.
  fs::path make_clip(const std::string& name, std::optional<double> duration, long mtime_s, bool poster) {
    auto root = clips_root();
    EXPECT_TRUE(root);
    fs::path clip = *root / name;
    // The 1234 bytes written here are the size the upload source reports.
    EXPECT_TRUE(write_file(clip, std::string(1234, 'v')));
    library::ClipMeta meta;
    meta.duration_seconds = duration;
    meta.width = 1920;
    meta.height = 1080;
    meta.title = "Ace";
    EXPECT_TRUE(library::store_clip_meta(clip, meta).ok());
    if (poster) {
      // A 77-byte sidecar next to the clip serves as its poster.
      EXPECT_TRUE(write_file(library::sidecar_path(clip, "jpg"), std::string(77, 'j')));
    }
    // Sets both the access and the modification time to mtime_s seconds.
    utimbuf times{mtime_s, mtime_s};
    ::utime(clip.c_str(), &times);
    return clip;
  }
};

// recordedAtMs is the modification time in ms less the duration: 1700000000 s gives 1700000000000
// ms, and 12.5 s takes off 12500 ms; localId is the file name without ".mp4".
TEST_F(UploadSourceTest, DescribesTheClip) {
  fs::path clip = make_clip("Zentrova_Clip_1.mp4", 12.5, 1700000000, true);
  auto a = invoke(app, "recorder_upload_source", Json{{"path", clip.string()}});
  ASSERT_EQ(error_of(a), "");
  Json expected = Json::object();
  expected["localId"] = "Zentrova_Clip_1";
  expected["path"] = clip.string();
  expected["sizeBytes"] = 1234;
  expected["posterPath"] = library::sidecar_path(clip, "jpg").string();
  expected["posterBytes"] = 77;
  expected["durationSeconds"] = 12.5;
  expected["width"] = 1920;
  expected["height"] = 1080;
  expected["recordedAtMs"] = 1700000000000ULL - 12500;
  expected["session"] = false;
  expected["cloudClipId"] = nullptr;
  expected["title"] = "Ace";
  expected["game"] = nullptr;
  EXPECT_EQ(a.json.dump(), expected.dump());
}

TEST_F(UploadSourceTest, EdgeCases) {
  // Without a poster file and without a duration.
  fs::path bare = make_clip("bare.mp4", std::nullopt, 1700000000, false);
  auto a = invoke(app, "recorder_upload_source", Json{{"path", bare.string()}});
  ASSERT_EQ(error_of(a), "");
  EXPECT_EQ(a.json["posterPath"], nullptr);
  EXPECT_EQ(a.json["posterBytes"], nullptr);
  // With no duration nothing is subtracted, so the modification time in ms is reported as is.
  EXPECT_EQ(a.json["recordedAtMs"], 1700000000000ULL);
  // A duration longer than the time since the epoch.
  fs::path early = make_clip("early.mp4", 5000.0, 3, false);
  // A modification time of 3 s is 3000 ms, and a 5000 s duration is 5000000 ms, so the subtraction
  // clamps to 0 instead of wrapping.
  EXPECT_EQ(invoke(app, "recorder_upload_source", Json{{"path", early.string()}}).json["recordedAtMs"], 0);
  // The poster is not a clip.
  fs::path with_poster = make_clip("p.mp4", 1.0, 1700000000, true);
  EXPECT_EQ(error_of(invoke(app, "recorder_upload_source",
                            Json{{"path", library::sidecar_path(with_poster, "jpg").string()}})),
            "clipNotFound");
}

// The recorded time is created_at_ms less the duration in whole ms, floored at 0; e.g. 10000 −
// 2000 = 8000. Only a lowercase ".mp4" suffix is stripped for the local id, and a name with no dot
// is kept whole.
TEST(BuildUploadSource, LocalIdAndDurations) {
  library::ClipEntry e;
  e.created_at_ms = 10000;
  struct Case {
    std::string name;
    std::optional<double> duration;
    std::string local_id;
    std::uint64_t recorded;
  };
  const std::vector<Case> cases = {
      {"a.mp4", 2.0009, "a", 8000},      // 2000.9 ms truncates to 2000
      {"a.MP4", -3.0, "a.MP4", 10000},   // a negative duration counts as 0
      {".mp4", 1e300, "", 0},            // saturates
      {"mp4", std::nullopt, "mp4", 10000},
  };
  for (const auto& c : cases) {
    e.name = c.name;
    e.duration_seconds = c.duration;
    Json j = build_upload_source(e);
    EXPECT_EQ(j["localId"], c.local_id) << c.name;
    EXPECT_EQ(j["recordedAtMs"], c.recorded) << c.name;
    // Every answer carries the same 13 keys, whether or not the optional values are present.
    EXPECT_EQ(j.size(), 13u);
  }
}

}  // namespace
}  // namespace zentrova::upload
