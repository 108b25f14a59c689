// The proxy queue and its small commands, with the worker held back by a running game.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/folders.h"
#include "studio/proxy_cache.h"
#include "studio/proxy_worker.h"
#include "studio_support.h"
#include "support/temp_home.h"

namespace zentrova::studio {
namespace {

using testing::call;
using testing::error_text;
using testing::EventLog;

struct Queue : ::testing::Test {
  zentrova::testing::TempHome home;
  host::App app = host::App::create(host::App::Options{2, 8});
  // Starts true and is never cleared, so every job the worker takes is paused rather than started.
  std::atomic<bool> game{true};
  std::shared_ptr<Proxies> proxies;

  void SetUp() override {
    ProxyTuning t;
    t.game_running = [this] { return game.load(); };
    // At 20 ms, the 200 ms sleep in the first test covers about ten checks, enough to show that a
    // repeated check does not pause a job again.
    t.game_check_interval = std::chrono::milliseconds(20);
    proxies = std::make_shared<Proxies>(t);
    app.manage(proxies);
    // The handler captures its own copy of `app`, not a reference into the fixture.
    app.set_command_handler([a = app](host::InvokeRequest& r) { return shell::dispatch_command(a, r); });
  }
  void TearDown() override { proxies->shutdown(); }

  // The same path fills all three string fields of the job.
  ProxyJob job(const std::string& path) { return ProxyJob{SourceProbe{1.0, 30.0, 2560, 1440}, path, path, path}; }
  std::vector<std::string> queued_paths() {
    // The worker thread also touches the queue, so the copy is taken under its mutex.
    std::lock_guard lock(proxies->mu);
    std::vector<std::string> out;
    for (const auto& j : proxies->queue) out.push_back(j.path);
    return out;
  }
};

TEST_F(Queue, WaitingJobsArePausedOnceWhileAGameRuns) {
  EventLog log(app, {"studio://proxy"});
  for (const char* p : {"a.mp4", "b.mp4"}) enqueue_proxy(app, *proxies, job(p));
  ASSERT_TRUE(log.wait_state("a.mp4", "paused", std::chrono::milliseconds(5000)));
  ASSERT_TRUE(log.wait_state("b.mp4", "paused", std::chrono::milliseconds(5000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ten more game checks
  // The queue announces each job once, then the worker pauses it once.
  EXPECT_EQ(log.states_of("a.mp4"), (std::vector<std::string>{"queued", "paused"}));
  EXPECT_EQ(log.states_of("b.mp4"), (std::vector<std::string>{"queued", "paused"}));
  EXPECT_EQ(queued_paths(), (std::vector<std::string>{"a.mp4", "b.mp4"}));
  // Another job for a path that waits already is dropped, unannounced.
  enqueue_proxy(app, *proxies, job("a.mp4"));
  EXPECT_EQ(queued_paths(), (std::vector<std::string>{"a.mp4", "b.mp4"}));
  EXPECT_EQ(log.states_of("a.mp4"), (std::vector<std::string>{"queued", "paused"}));
}

TEST_F(Queue, CancelAndStatusCommands) {
  EventLog log(app, {"studio://proxy"});
  for (const char* p : {"a.mp4", "b.mp4", "c.mp4"}) enqueue_proxy(app, *proxies, job(p));
  ASSERT_TRUE(log.wait_state("c.mp4", "paused", std::chrono::milliseconds(5000)));

  // A queued job: removed and reported at once; the others keep their order.
  auto cancelled = call(app, "studio_proxy_cancel", Json{{"path", "b.mp4"}});
  EXPECT_EQ(cancelled.kind, host::Answer::Kind::json);
  EXPECT_TRUE(cancelled.json.is_null());
  EXPECT_EQ(log.states_of("b.mp4"), (std::vector<std::string>{"queued", "paused", "cancelled"}));
  EXPECT_EQ(queued_paths(), (std::vector<std::string>{"a.mp4", "c.mp4"}));
  // An unknown path: nothing at all.
  const auto before = log.all().size();
  EXPECT_TRUE(call(app, "studio_proxy_cancel", Json{{"path", "zzz.mp4"}}).json.is_null());
  EXPECT_EQ(log.all().size(), before);

  // The answer has one entry per known path, in request order: "never.mp4" is left out, and the
  // cancelled "b.mp4" is still reported.
  auto status = call(app, "studio_proxy_status", Json{{"paths", {"b.mp4", "never.mp4", "a.mp4"}}});
  ASSERT_EQ(status.kind, host::Answer::Kind::json);
  EXPECT_EQ(status.json.dump(),
            R"([{"path":"b.mp4","state":"cancelled","progress":0.0,"proxyPath":null},)"
            R"({"path":"a.mp4","state":"paused","progress":0.0,"proxyPath":null}])");
  EXPECT_EQ(call(app, "studio_proxy_status", Json{{"paths", Json::array()}}).json, Json::array());
  // `paths` must be an array; a single string is rejected during argument parsing.
  EXPECT_EQ(error_text(call(app, "studio_proxy_status", Json{{"paths", "a.mp4"}})),
            "invalid args `paths` for command `studio_proxy_status`: invalid type: string \"a.mp4\", expected a "
            "sequence");
}

TEST_F(Queue, KeepReplacesTheSetAndTouchesPresentProxies) {
  fs::path clips = *clips_root();
  std::ofstream(clips / "a.mp4") << "a";
  std::ofstream(clips / "b.mp4") << "b";
  auto proxy_a = proxy_path(fs::canonical(clips / "a.mp4"));
  auto proxy_b = proxy_path(fs::canonical(clips / "b.mp4"));
  ASSERT_TRUE(proxy_a.ok() && proxy_b.ok());
  std::ofstream(*proxy_a) << "proxy";
  // Backdating the proxy by a day makes the touch from the keep command visible at the check after
  // it.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(*proxy_a, old_time);

  // "/etc/passwd" lies outside the clips root, and the kept set checked below holds only the two
  // clip proxies.
  auto kept = call(app, "studio_proxy_keep",
                   Json{{"paths", {(clips / "a.mp4").string(), (clips / "b.mp4").string(), "/etc/passwd"}}});
  ASSERT_EQ(kept.kind, host::Answer::Kind::json) << error_text(kept);
  EXPECT_TRUE(kept.json.is_null());
  {
    std::lock_guard lock(proxies->mu);
    EXPECT_EQ(proxies->kept_proxies, (std::set<fs::path>{*proxy_a, *proxy_b}));
  }
  EXPECT_GT(fs::last_write_time(*proxy_a), old_time);
  EXPECT_FALSE(fs::exists(*proxy_b));  // kept before it exists, never made here

  // An empty list replaces the set, leaving nothing kept.
  ASSERT_EQ(call(app, "studio_proxy_keep", Json{{"paths", Json::array()}}).kind, host::Answer::Kind::json);
  std::lock_guard lock(proxies->mu);
  EXPECT_TRUE(proxies->kept_proxies.empty());
}

}  // namespace
}  // namespace zentrova::studio
