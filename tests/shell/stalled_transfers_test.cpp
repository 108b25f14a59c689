// A stalled server holds nothing that other commands need: while forty-one transfers wait on a
// loopback server that takes every request and never answers (twelve cloud downloads, twenty-four
// page fetches, four uploads and one avatar call of 400 ids), seventy more avatar calls of three
// ids wait behind them and five match lists wait for a Valve helper that never ends, commands
// that do not touch the network answer at once, on the program's own task runtime (four workers,
// 64 blocking threads). They are asked only once every transfer that may run has reached the
// server, and every transfer is checked to be still waiting after they answered: they did not
// wait for the network.
//
// Each local command's answer time is measured and must stay under 5 s. Unjammed they take
// milliseconds (a listing, a /proc walk, a stat; under the sanitizers on a busy two-core machine
// well under a second); a jammed pool or held workers keep them for the transfers' ten-minute
// limits: minutes against seconds, so the bound tells the two apart without timing the machine.
#include <gtest/gtest.h>

#include <future>
#include <iostream>

#include "core/folders.h"
#include "core/fs.h"
#include "demos/demo_movie.h"
#include "demos/valve_matches.h"
#include "net/test_hooks.h"
#include "shell/facilities/facilities.h"
#include "shell/platform_call.h"
#include "shell/states.h"
#include "support/command_client.h"
#include "support/https_server.h"
#include "support/temp_home.h"
#include "upload/transfers.h"

namespace zentrova::shell {
namespace {

using namespace std::chrono_literals;
using zentrova::testing::HttpsTestServer;
using zentrova::testing::Reply;

// What a local command may take while the transfers stall (see the top of the file).
constexpr auto kAnswerBound = 5s;

TEST(StalledTransfers, CommandsThatDoNotTouchTheNetworkAnswerMeanwhile) {
  zentrova::testing::TempHome home;
  host::App app = host::App::create();  // the program's runtime: 4 workers, at most 64 blocking threads
  // Long waits everywhere, so that every transfer is still waiting when the test looks.
  app.manage(std::make_shared<demos::DemoMovie>(demos::DemoMovie::Options{
      .helper_program = fs::path(VALVE_HELPER_SCRIPTS) / "hang.sh", .helper_wait = 10min, .avatar_timeout = 10min}));
  upload::UploadTimings timings;
  timings.stall_limit = 10min;
  upload::register_upload_states(app, timings);
  register_states(app);
  PlatformContext ctx{app, nullptr, nullptr, "Zentrova", "0.8.0", "com.quillbrook.zentrova",
                      std::make_shared<Facilities>(), {}};

  // Takes every request and never answers.
  auto server = HttpsTestServer::start(
      HttpsTestServer::Options{.names = {"localhost", "127.0.0.1", "steamcommunity.com"}},
      [](const zentrova::testing::ServedRequest&) { return Reply{.action = Reply::Action::stall_before_body}; });
  ASSERT_TRUE(server);
  net::TestHooks hooks{server->ca_file(), {"steamcommunity.com:443:127.0.0.1:" + std::to_string(server->port())}};
  hooks.stall_limit = 10min;
  net::ScopedTestHooks scoped(hooks);
  auto root = clips_root();
  ASSERT_TRUE(root);
  const fs::path clip = *root / "Zentrova_Clip.mp4";
  ASSERT_TRUE(write_file(clip, std::string(1000, 'c')));

  std::vector<std::future<host::Answer>> transfers;
  std::vector<std::string> uploads;
  std::vector<Json> fetches;
  // Whatever happens, the transfers end (the server goes, every transfer is cancelled) before
  // the runtime joins its threads.
  struct LetGo {
    std::function<void()> fn;
    ~LetGo() { fn(); }
  } let_go{[&] {
    server->stop();
    for (const auto& id : uploads) zentrova::testing::invoke(app, "upload_transfer_cancel", Json{{"transferId", id}});
    ctx.facilities->resources.close_all();
    for (auto& t : transfers) EXPECT_EQ(t.wait_for(120s), std::future_status::ready);
  }};

  for (int i = 0; i < 12; ++i) {
    transfers.push_back(zentrova::testing::invoke_async(
        app, "recorder_download_clip",
        Json{{"url", server->url("/clip/" + std::to_string(i))}, {"localId", "cloud" + std::to_string(i)},
             {"clipId", "c" + std::to_string(i)}, {"title", nullptr}}));
  }
  for (int i = 0; i < 4; ++i) {
    uploads.push_back("t" + std::to_string(i));
    ASSERT_EQ(zentrova::testing::error_of(
                  zentrova::testing::invoke(app, "upload_transfer_open", Json{{"transferId", uploads.back()}})),
              "");
    Json part = {{"partNumber", 1}, {"offset", 0}, {"size", 100}, {"url", server->url("/part/" + std::to_string(i))},
                 {"headers", Json::object()}};
    transfers.push_back(zentrova::testing::invoke_async(
        app, "upload_transfer_send",
        Json{{"transferId", uploads.back()}, {"path", clip.string()}, {"parts", Json::array({part})}, {"report", false}}));
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 400; ++i) ids.push_back(std::to_string(76561198000000000ull + static_cast<unsigned>(i)));
  transfers.push_back(zentrova::testing::invoke_async(app, "demo_movie_avatars", Json{{"steamIds", ids}}));
  for (int i = 0; i < 24; ++i) {
    auto rid = testing::call_platform(ctx, "plugin:http|fetch", Json{{"url", server->url("/page/" + std::to_string(i))}});
    ASSERT_TRUE(rid.ok()) << rid.error();
    fetches.push_back(rid.json());
    transfers.push_back(testing::start_platform(ctx, "plugin:http|fetch_send", Json{{"rid", rid.json()}}));
  }

  // Every transfer that may run has reached the server: the downloads, the uploads, and as many
  // profile requests and fetches as run at once.
  const std::size_t running = 12 + 4 + 8 + kMaxFetches;
  ASSERT_TRUE(server->wait_for_requests(running, 120s))
      << "only " << server->request_count() << " of " << running
      << " transfers reached the server: the others wait behind threads that other transfers hold";

  // Seventy avatar calls of three ids: their requests wait behind the 400 ids' (at most eight
  // run at once), the calls wait for their ten-minute limit, and nothing of theirs holds a thread
  // of the task runtime.
  for (int i = 0; i < 70; ++i) {
    std::vector<std::string> three;
    for (int k = 0; k < 3; ++k) three.push_back(std::to_string(76561198000010000ull + static_cast<unsigned>(3 * i + k)));
    transfers.push_back(zentrova::testing::invoke_async(app, "demo_movie_avatars", Json{{"steamIds", three}}));
  }
  // Five match lists while the helper never ends. (Not among the transfers: only the end of the
  // application stops the helper.)
  home.set_env(demos::kSteamApiVariable, clip.string());  // any file: the stand-in helper loads nothing
  std::vector<std::future<host::Answer>> lists;
  for (int i = 0; i < 5; ++i) lists.push_back(zentrova::testing::invoke_async(app, "demo_movie_valve_matches", Json::object()));

  const struct {
    const char* name;
    Json body;
    std::string error;
  } local[] = {
      {"recorder_clips", Json::object(), ""},                    // on the blocking pool
      {"demo_movie_game_running", Json::object(), ""},           // on a task worker
      {"recorder_set_clip_title", Json{{"path", (*root / "gone.mp4").string()}, {"title", "x"}}, "clipNotFound"},
      {"upload_transfers", Json::object(), ""},                  // on the main thread
  };
  for (const auto& c : local) {
    const auto asked = std::chrono::steady_clock::now();
    auto answer = zentrova::testing::invoke_async(app, c.name, c.body);
    const bool answered = answer.wait_for(kAnswerBound) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::cout << c.name << " answered in " << took.count() << " ms while the transfers stall\n";
    RecordProperty(std::string(c.name) + "_ms", std::to_string(took.count()));
    ASSERT_TRUE(answered) << c.name << " waited for the stalled transfers (no answer after " << took.count() << " ms)";
    EXPECT_EQ(zentrova::testing::error_of(answer.get()), c.error) << c.name;
  }
  // ...while every transfer is still waiting on the server: the commands did not wait for them.
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    EXPECT_NE(transfers[i].wait_for(0s), std::future_status::ready) << "transfer " << i << " ended";
  }
  for (auto& l : lists) EXPECT_NE(l.wait_for(0s), std::future_status::ready) << "a match list ended";
  EXPECT_EQ(server->request_count(), running);
}

}  // namespace
}  // namespace zentrova::shell
