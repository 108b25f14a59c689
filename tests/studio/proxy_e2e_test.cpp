// Proxies made by the real ffmpeg from a 1440p60 test source: queued, preparing with progress,
// ready at 1280x720; a cancel, the fall-back from a hardware encoder, and a source that ffmpeg
// cannot read.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "core/folders.h"
#include "studio/proxy_cache.h"
#include "studio_support.h"
#include "support/temp_home.h"

namespace zentrova::studio {
namespace {

using testing::call;
using testing::error_text;
using testing::EventLog;

// Whether any process runs with this text among its arguments.
bool process_with_argument(const std::string& text) {
  // Entries in /proc that are not processes have no readable cmdline, so their text stays empty
  // and cannot match. Arguments are NUL-separated, so a path without a NUL is only found inside a
  // single argument.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

// Keeps only "preparing" events for this one path, in the order they were logged, so callers can
// check their order and their range.
std::vector<double> progress_of(const EventLog& log, const std::string& path) {
  std::vector<double> out;
  for (const auto& [name, p] : log.all()) {
    if (p["path"] == path && p["state"] == "preparing") out.push_back(p["progress"].get<double>());
  }
  return out;
}

// Fixture for each test: a temporary home, an app that routes commands, and a cache built by
// start(). Tests set `game` and `encoder` before start(), because the hooks installed there read
// these fields through `this`.
struct ProxyE2E : ::testing::Test {
  zentrova::testing::TempHome home;
  host::App app = host::App::create(host::App::Options{4, 16});
  std::shared_ptr<Proxies> proxies;
  // Read by the game_running hook. Setting it to true before a job starts holds that job in
  // "paused".
  std::atomic<bool> game{false};
  // Returned by the encoder probe hook. It is changed before start() to force a hardware encoder.
  std::string encoder = "libx264";
  fs::path clips = *clips_root();

  void SetUp() override {
    // Keeps ZENTROVA_FFMPEG unset inside the temporary home, so a value from the surrounding
    // environment cannot take part in a test.
    home.set_env("ZENTROVA_FFMPEG", std::nullopt);
    app.set_command_handler([a = app](host::InvokeRequest& r) { return shell::dispatch_command(a, r); });
  }
  void start(ProxyTuning t = {}) {
    t.game_running = [this] { return game.load(); };
    // Short intervals (50 ms game checks, 20 ms progress) keep each run brief and still give
    // several progress events within a few seconds of encoding.
    t.game_check_interval = std::chrono::milliseconds(50);
    t.progress_interval = std::chrono::milliseconds(20);
    t.probe_encoders = [this](const std::string&) -> Result<std::string> { return encoder; };
    proxies = std::make_shared<Proxies>(t);
    app.manage(proxies);
  }
  // Stops the worker before the fixture's members are destroyed, because the hooks from start()
  // still point into this fixture.
  void TearDown() override {
    if (proxies) proxies->shutdown();
  }
  host::Answer prepare(const fs::path& source) {
    return call(app, "studio_proxy_prepare", Json{{"path", source.string()}});
  }
  // proxy_path hashes the path text together with size and modification time, so the canonical
  // form is used. The dereference requires the source to still exist with its current size and
  // time.
  fs::path proxy_of(const fs::path& source) { return *proxy_path(fs::canonical(source)); }
};

TEST_F(ProxyE2E, QueuedPreparingReadyAt720p) {
  start();
  fs::path source = testing::make_video(clips / "match.mp4", 2560, 1440, 60, 3.0);
  EventLog log(app, {"studio://proxy"});
  const std::string path = source.string();

  // The first answer comes back at once as "queued", before any work is done. The exact dump also
  // fixes the key order and the null proxyPath.
  auto first = prepare(source);
  ASSERT_EQ(first.kind, host::Answer::Kind::json) << error_text(first);
  EXPECT_EQ(first.json.dump(), R"({"path":")" + path + R"(","state":"queued","progress":0.0,"proxyPath":null})");
  ASSERT_TRUE(log.wait_state(path, "ready"));

  EXPECT_EQ(log.states_of(path).back(), "ready");
  // Progress must start at exactly 0, never go down, and stay at or below 0.99 while preparing.
  // Only the "ready" event completes the job.
  auto progress = progress_of(log, path);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GT(progress.back(), 0.0);
  EXPECT_LE(progress.back(), 0.99);

  const fs::path proxy = proxy_of(source);
  EXPECT_EQ(log.all().back().second["proxyPath"], proxy.string());
  EXPECT_EQ(testing::probe_video(proxy), "1280,720");
  // After a successful run the temporary .part file must be gone, so only the finished proxy
  // remains.
  EXPECT_FALSE(fs::exists(proxy_part_path(proxy)));

  // Asked again: ready at once, without a new job, and the proxy becomes the newest file.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // The proxy's own time is backdated so the test can see whether a later request touches the
  // file. The proxy's name depends on the source's time, not this one.
  fs::last_write_time(proxy, old_time);
  auto again = prepare(source);
  EXPECT_EQ(again.json["state"], "ready");
  EXPECT_EQ(again.json["proxyPath"], proxy.string());
  // Recorded "ready" with the file present: answered from the record, nothing touched.
  EXPECT_EQ(fs::last_write_time(proxy), old_time);
  {
    // Takes mu because the worker thread may read or write the records at the same time.
    std::lock_guard lock(proxies->mu);
    proxies->statuses.clear();  // a new run of the program: only the file is known
  }
  auto fresh = prepare(source);
  EXPECT_EQ(fresh.json["state"], "ready");
  // With no record, the proxy is found on disk and its time is refreshed. This makes the
  // oldest-first sweep treat it as the newest file.
  EXPECT_GT(fs::last_write_time(proxy), old_time);

  // The status call takes a list of paths and answers with an array; entry 0 belongs to the one
  // path asked.
  auto status = call(app, "studio_proxy_status", Json{{"paths", {path}}});
  EXPECT_EQ(status.json[0]["state"], "ready");
}

// Sources that need no proxy answer "original". Paths outside the clips folder, and paths that do
// not exist, answer "mediaNotFound".
TEST_F(ProxyE2E, SmallSourcesStayOriginalAndOutsidersAreRefused) {
  start();
  fs::path small = testing::make_video(clips / "small.mp4", 640, 360, 30, 1.0);
  fs::path audio = clips / "song.wav";
  ASSERT_TRUE(testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", audio.string()}));
  for (const auto& p : {small, audio}) {
    auto a = prepare(p);
    ASSERT_EQ(a.kind, host::Answer::Kind::json) << error_text(a);
    EXPECT_EQ(a.json["state"], "original") << p;
  }
  // This file exists but lies outside the clips root, so it is refused in the same way as a
  // missing file.
  std::ofstream(home.root() / "elsewhere.mp4") << "x";
  EXPECT_EQ(error_text(prepare(home.root() / "elsewhere.mp4")), "mediaNotFound");
  EXPECT_EQ(error_text(prepare(clips / "missing.mp4")), "mediaNotFound");
}

TEST_F(ProxyE2E, CancelKillsTheTranscodeAndLeavesNoPartFile) {
  start();
  // A six-second source at 1440p60 keeps ffmpeg busy long enough for the cancel to land while it
  // is transcoding.
  fs::path source = testing::make_video(clips / "long.mp4", 2560, 1440, 60, 6.0);
  EventLog log(app, {"studio://proxy"});
  const std::string path = source.string();
  ASSERT_EQ(prepare(source).json["state"], "queued");
  ASSERT_TRUE(log.wait_state(path, "preparing"));
  const fs::path part = proxy_part_path(proxy_of(source));
  EXPECT_TRUE(call(app, "studio_proxy_cancel", Json{{"path", path}}).json.is_null());
  ASSERT_TRUE(log.wait_state(path, "cancelled"));
  EXPECT_EQ(log.states_of(path).back(), "cancelled");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(proxy_of(source)));
  // No process still names the part file, so the ffmpeg child was killed rather than left running.
  EXPECT_FALSE(process_with_argument(part.string()));
  // Prepared again, it is queued afresh.
  EXPECT_EQ(prepare(source).json["state"], "queued");
}

TEST_F(ProxyE2E, AFailingHardwareEncoderFallsBackToTheSoftwareOne) {
  // Must be set before start(), because the probe hook reports this encoder to the cache.
  encoder = "h264_nvenc";  // no such device here: that run fails
  start();
  fs::path source = testing::make_video(clips / "hw.mp4", 1920, 1080, 60, 1.0);
  EventLog log(app, {"studio://proxy"});
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(prepare(source).json["state"], "queued");
  const bool ready = log.wait_state(source.string(), "ready");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ready) << err;
  EXPECT_NE(err.find("studio proxy: h264_nvenc failed, trying libx264\n"), std::string::npos) << err;
  EXPECT_EQ(testing::probe_video(proxy_of(source)), "1280,720");
  EXPECT_FALSE(fs::exists(proxy_part_path(proxy_of(source))));
}

TEST_F(ProxyE2E, ASourceFfmpegCannotReadEndsFailed) {
  // Holding the job paused gives time to overwrite the source before ffmpeg ever opens it.
  game = true;  // holds the job until the source is spoilt
  start();
  fs::path source = testing::make_video(clips / "spoilt.mp4", 2560, 1440, 30, 1.0);
  EventLog log(app, {"studio://proxy"});
  ASSERT_EQ(prepare(source).json["state"], "queued");
  ASSERT_TRUE(log.wait_state(source.string(), "paused"));
  // Taken before the overwrite, because the name depends on the source's size and time, and both
  // change when the source is spoiled.
  const fs::path proxy = proxy_of(source);
  std::ofstream(source, std::ios::trunc) << "no longer a video";
  game = false;
  ASSERT_TRUE(log.wait_state(source.string(), "failed"));
  EXPECT_EQ(log.states_of(source.string()).back(), "failed");
  // A failed run leaves neither a proxy nor a part file behind.
  EXPECT_FALSE(fs::exists(proxy));
  EXPECT_FALSE(fs::exists(proxy_part_path(proxy)));
}

}  // namespace
}  // namespace zentrova::studio
