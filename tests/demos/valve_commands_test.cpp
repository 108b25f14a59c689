// The Valve commands through the application's dispatcher: the match list from a real helper
// process (this build's program against the stand-in Steam library) and from stand-in helper
// scripts; the replay download from a loopback server that the replay host's name is pointed at.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/folders.h"
#include "core/fs.h"
#include "demos/command_runner.h"
#include "demos/proto_build.h"
#include "demos/registry.h"
#include "demos/valve_download.h"
#include "demos/valve_matches.h"
#include "net/test_hooks.h"
#include "support/command_client.h"
#include "support/https_server.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace zentrova::demos {
namespace {

namespace fs = std::filesystem;
using namespace zentrova::testing;

constexpr std::uint64_t kSteamId = 76561197960265728u + 99;
const std::string kUrl = "http://replay7.valve.net/730/0037_42.dem.bz2";

std::map<std::string, std::string> urls_of(DemoMovie& movie) {
  return movie.valve_urls.with([](const auto& u) { return u; });
}

struct Valve {
  TempHome home;
  TempDir dir;
  host::App app = host::App::create();
  std::shared_ptr<DemoMovie> movie;
  fs::path scenario = dir.path() / "scenario.txt";

  explicit Valve(DemoMovie::Options o = {}) {
    if (o.helper_program.empty()) o.helper_program = ZENTROVA_PROGRAM;
    o.helper_poll = std::chrono::milliseconds(5);
    movie = std::make_shared<DemoMovie>(o);
    app.manage(movie);
    home.set_env("ZENTROVA_FAKE_STEAM", scenario.string());
    home.set_env(kSteamApiVariable, std::string(FAKE_STEAM_API));
    home.set_env("VALVE_TEST_RESULT", std::nullopt);
  }
  fs::path result_file() const {
    return home.data() / kAppIdentifier / "valve" / ("valve-matches-" + std::to_string(::getpid()) + ".json");
  }
};

TEST(ValveMatches, TheHelperProcessAnswersTheListAndTheUsableUrlsAreKept) {
  Valve v;
  const fs::path reply = v.dir.path() / "reply.bin";
  const std::string round = pb_bytes(2, pb_packed(1, {99})) + pb_bytes(3, kUrl) + pb_packed(5, {30});
  std::ofstream(reply, std::ios::binary) << pb_bytes(4, pb_varint(1, 42) + pb_varint(2, 10) + pb_bytes(5, round)) +
                                                pb_bytes(4, pb_varint(1, 43) + pb_varint(2, 20) +
                                                         pb_bytes(5, pb_bytes(3, "http://replay7.valve.net/730/x.dem.bz2")));
  std::ofstream(v.scenario) << "welcome=yes\nsteam_id=" << kSteamId << "\nreply=" << reply.string() << "\n";
  const host::Answer a = call(v.app, "demo_movie_valve_matches");
  ASSERT_EQ(a.kind, host::Answer::Kind::json) << a.json.dump();
  EXPECT_EQ(a.json, Json::parse(R"([
    {"matchId":"43","time":20,"map":null,"score":null,"kills":null,"assists":null,"deaths":null,"duration":null,"available":false},
    {"matchId":"42","time":10,"map":null,"score":null,"kills":30,"assists":null,"deaths":null,"duration":null,"available":true}])"));
  EXPECT_EQ(urls_of(*v.movie), (std::map<std::string, std::string>{{"42", kUrl}}));
  EXPECT_FALSE(fs::exists(v.result_file()));

  // A signed-out user: the helper's word, and the kept URLs stay as they were.
  std::ofstream(v.scenario) << "user=off\n";
  EXPECT_EQ(rejection_of(call(v.app, "demo_movie_valve_matches")), "steamSignedOut");
  EXPECT_EQ(urls_of(*v.movie).size(), 1u);
}

TEST(ValveMatches, HelperResultsBecomeTheirCodes) {
  Valve v(DemoMovie::Options{.helper_program = fs::path(VALVE_HELPER_SCRIPTS) / "write.sh"});
  v.movie->valve_urls.with([](auto& u) { u["1"] = kUrl; });
  const auto word = [](const std::string& w) { return R"({"matches":[],"urls":[],"error":")" + w + R"("})"; };
  const std::string m = R"({"matchId":"7","time":1,"available":true,"url":")" + kUrl + R"("})";
  const std::string n = R"({"matchId":"8","time":0,"available":false})";
  const struct {
    std::optional<std::string> result;  // none: the helper writes nothing and exits with 2
    std::string answer;                 // an error code, or the list's "available" flags
  } cases[] = {
      {word("gcBusy"), "gcBusy"},
      {word("unsupported"), "unsupported"},
      {word("steamSignedOut"), "steamSignedOut"},
      {word("steamNotRunning"), "steamNotRunning"},
      {word("steamLibraryMissing"), "steamLibraryMissing"},
      {word("gcTimeout"), "gcTimeout"},
      {word("somethingNew"), "gcTimeout"},
      {std::nullopt, "gcTimeout"},
      {"{\"matches\":[],\"urls\":[]", "gcTimeout"},
      // urls shorter than matches, and a URL the check refuses, whatever the record claimed
      {"{\"matches\":[" + m + "," + n + "," + m + "],\"urls\":[\"" + kUrl + "\",\"" + kUrl + "\"]}", "[true,true,false]"},
      {"{\"matches\":[" + m + "],\"urls\":[\"https://replay7.valve.net/730/1.dem.bz2\"]}", "[false]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.value_or("<nothing>"));
    const auto before = urls_of(*v.movie);
    // A left-over file of an earlier run is removed before the helper starts, never read.
    ensure_dir(v.result_file().parent_path()).ok();
    std::ofstream(v.result_file()) << R"({"matches":[],"urls":[],"error":null})";
    v.home.set_env("VALVE_TEST_RESULT", c.result);
    const host::Answer a = call(v.app, "demo_movie_valve_matches");
    EXPECT_FALSE(fs::exists(v.result_file()));
    if (c.answer.starts_with('[')) {
      ASSERT_EQ(a.kind, host::Answer::Kind::json) << a.json.dump();
      Json flags = Json::array();
      for (const auto& e : a.json) {
        flags.push_back(e["available"]);
        EXPECT_FALSE(e.contains("url"));
      }
      EXPECT_EQ(flags.dump(), c.answer);
    } else {
      EXPECT_EQ(rejection_of(a), c.answer);
      EXPECT_EQ(urls_of(*v.movie), before);
    }
  }
  // The last list held one match with a refused URL: nothing is kept for it.
  EXPECT_TRUE(urls_of(*v.movie).empty());
}

TEST(ValveMatches, AHangingHelperIsKilledAndAMissingLibraryStartsNone) {
  Valve v(DemoMovie::Options{.helper_program = fs::path(VALVE_HELPER_SCRIPTS) / "hang.sh",
                             .helper_wait = std::chrono::milliseconds(300)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rejection_of(call(v.app, "demo_movie_valve_matches")), "gcTimeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  v.home.set_env(kSteamApiVariable, std::nullopt);
  v.home.set_env("VALVE_TEST_RESULT", std::string(R"({"matches":[],"urls":[]})"));
  EXPECT_EQ(rejection_of(call(v.app, "demo_movie_valve_matches")), "steamLibraryMissing");
  v.home.set_env(kSteamApiVariable, (v.dir.path() / "missing.so").string());
  EXPECT_EQ(rejection_of(call(v.app, "demo_movie_valve_matches")), "steamLibraryMissing");
  // The carried library beside the program comes first; this test program carries none.
  EXPECT_EQ(steam_api_dll_path(v.dir.path()), v.dir.path() / "missing.so");
  fs::create_directories(v.dir.path() / "steam");
  std::ofstream(v.dir.path() / "steam" / kSteamApiLibrary) << "lib";
  EXPECT_EQ(steam_api_dll_path(v.dir.path()), v.dir.path() / "steam" / kSteamApiLibrary);
  EXPECT_EQ(DemoMovie::Options{}.helper_wait, std::chrono::seconds(60));
  EXPECT_EQ(DemoMovie::Options{}.helper_poll, std::chrono::milliseconds(200));
}

// Five lists while the Steam client library's start never returns (the helper hangs until it is
// killed): the wait holds no task thread, so commands that need one answer meanwhile, and one
// helper runs, not five. (Each request once held a task worker for its whole wait, one after the
// other: the fifth answered after five waits, other commands only after two.)
TEST(ValveMatches, ListsWaitingForAHelperThatNeverAnswersHoldNoTaskThread) {
  Valve v(DemoMovie::Options{.helper_wait = std::chrono::minutes(10)});
  std::ofstream(v.scenario) << "init=hang\n";
  std::vector<std::future<host::Answer>> lists;
  for (int i = 0; i < 5; ++i) lists.push_back(invoke_async(v.app, "demo_movie_valve_matches", Json::object()));
  // Twice as many commands as there are task workers, each taking one: all answer while the
  // helper hangs (held workers would keep them waiting for two ten-minute waits).
  for (int i = 0; i < 8; ++i) {
    auto running = invoke_async(v.app, "demo_movie_game_running", Json::object());
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the task workers are held";
  }
  // One helper runs; the requests that came after it started wait for the next run.
  ASSERT_TRUE(wait_until([&] { return v.movie->valve_lists.runs_started() == 1; }));
  EXPECT_LE(v.movie->valve_lists.waiting(), 4u);
  for (auto& l : lists) EXPECT_NE(l.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // The application's end kills the hanging helper and starts no other; every request is
  // answered: those of the killed run "gcTimeout", those waiting for the next run "cancelled".
  const std::size_t waited = v.movie->valve_lists.waiting();
  const std::weak_ptr<DemoMovie> gone = v.movie;
  v.movie.reset();
  v.app.shutdown();
  EXPECT_TRUE(gone.expired());
  std::size_t killed = 0;
  std::size_t cancelled = 0;
  for (auto& l : lists) {
    ASSERT_EQ(l.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const std::string answer = rejection_of(l.get());
    killed += answer == "gcTimeout";
    cancelled += answer == "cancelled";
  }
  EXPECT_GE(killed, 1u);
  EXPECT_GE(cancelled, waited);
  EXPECT_EQ(killed + cancelled, lists.size());
}

// ---- replay download ------------------------------------------------------------------------

std::string bzip2(const std::string& data) {
  std::string out(data.size() + data.size() / 100 + 700, '\0');
  auto n = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9,
                                     0, 0),
            BZ_OK);
  out.resize(n);
  return out;
}

// A plain-http replay server that the replay host's name reaches.
struct Replays : Valve {
  std::string demo = read_file(shared_dir() / "demos/cs2_14155.dem").value();
  // The demo as two concatenated bzip2 streams.
  std::string packed = bzip2(demo.substr(0, demo.size() / 3)) + bzip2(demo.substr(demo.size() / 3));
  std::function<Reply(const ServedRequest&)> answer = [this](const ServedRequest&) { return Reply::ok(packed); };
  std::unique_ptr<HttpsTestServer> server = HttpsTestServer::start(
      HttpsTestServer::Options{.tls = false}, [this](const ServedRequest& r) { return answer(r); });
  net::ScopedTestHooks hooks{net::TestHooks{{}, {"replay7.valve.net:80:127.0.0.1:" + std::to_string(server->port())}}};
  fs::path demos = home.data() / kAppIdentifier / "demos";

  explicit Replays(DemoMovie::Options o = {}) : Valve(o) {
    movie->valve_urls.with([](auto& u) {
      u["42"] = kUrl;
      u["4x"] = kUrl;
    });
  }
  host::Answer download(const std::string& id = "42") { return call(app, "demo_movie_valve_download", {{"matchId", id}}); }
  // Every file the demos folder holds.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(demos, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(ValveDownload, UnpacksBothStreamsRegistersTheDemoAndReusesItLater) {
  Replays r;
  ASSERT_TRUE(r.server);
  Events progress(r.app, "demo-movie://download");
  const host::Answer a = r.download();
  ASSERT_EQ(a.kind, host::Answer::Kind::json) << a.json.dump();
  EXPECT_EQ(a.json["name"], "match730_42.dem");
  EXPECT_EQ(a.json["sizeBytes"], r.demo.size());
  EXPECT_EQ(read_file(r.demos / "match730_42.dem").value(), r.demo);
  EXPECT_EQ(find_demo(*r.movie, a.json["demoId"].get<std::string>()).value(), r.demos / "match730_42.dem");
  EXPECT_EQ(r.files(), std::vector<std::string>{"match730_42.dem"});
  const auto events = progress.payloads();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), 1.0);
  EXPECT_DOUBLE_EQ(events[events.size() - 2].get<double>(), 0.9);  // the whole body
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_LE(events[i].get<double>(), 0.9);
  EXPECT_EQ(r.server->requests().at(0).target, "/730/0037_42.dem.bz2");

  // Already there: one event, no request, a new id for the same file.
  const host::Answer again = r.download();
  EXPECT_NE(again.json["demoId"], a.json["demoId"]);
  EXPECT_EQ(progress.payloads().size(), events.size() + 1);
  EXPECT_EQ(r.server->request_count(), 1u);
}

TEST(ValveDownload, FailuresAnswerTheirCodeAndLeaveNoFile) {
  Replays r(DemoMovie::Options{.max_replay_bytes = 300000});
  ASSERT_TRUE(r.server);
  const std::string not_demo = bzip2("PBDEMS1" + std::string(100, '\0'));
  const std::string whole = bzip2(std::string(400000, 'a'));  // small packed, too large unpacked
  const struct {
    std::string name;
    Reply reply;
    std::string code;
    std::string logged;
  } cases[] = {
      {"404", Reply::status_only(404), "demoExpired", ""},
      {"302", Reply::redirect(302, "http://replay7.valve.net/730/1_2.dem.bz2"), "demoDownloadFailed",
       "valve: the replay host answered 302 Found\n"},
      {"599", Reply::status_only(599), "demoDownloadFailed", "valve: the replay host answered 599 <unknown status code>\n"},
      {"announced too large", Reply{.generated_body = 300001}, "demoDownloadFailed", ""},
      {"too large unannounced", Reply{.generated_body = 300001, .content_length = false}, "demoDownloadFailed", ""},
      {"cut short", Reply::ok(r.packed.substr(0, r.packed.size() - 40)), "demoDownloadFailed", ""},
      {"not a demo", Reply::ok(not_demo), "demoDownloadFailed", ""},
      {"unpacks too large", Reply::ok(whole), "demoDownloadFailed", ""},
      {"not bzip2", Reply::ok("PBDEMS2"), "demoDownloadFailed", ""},
      {"body reset", Reply{.action = Reply::Action::cut_body, .generated_body = 1000, .cut_after = 10},
       "demoDownloadFailed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.answer = [&c](const ServedRequest&) { return c.reply; };
    ::testing::internal::CaptureStderr();
    const host::Answer a = r.download();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rejection_of(a), c.code);
    EXPECT_EQ(err, c.logged);
    EXPECT_EQ(r.files(), std::vector<std::string>{});
  }
  EXPECT_EQ(r.server->request_count(), std::size(cases));  // the redirect was not followed
  // A demo of exactly the limit passes.
  Replays exact(DemoMovie::Options{.max_replay_bytes = r.demo.size()});
  ASSERT_EQ(exact.download().kind, host::Answer::Kind::json);
  EXPECT_EQ(kMaxReplayBytes, 2147483648u);
  EXPECT_EQ(DemoMovie::Options{}.max_replay_bytes, 2147483648u);
}

TEST(ValveDownload, UnknownMatchesNoServerNoLengthAndCancel) {
  Replays r;
  ASSERT_TRUE(r.server);
  EXPECT_EQ(rejection_of(r.download("43")), "demoExpired");  // not in the last list
  EXPECT_EQ(rejection_of(r.download("4x")), "demoDownloadFailed");
  EXPECT_EQ(r.server->request_count(), 0u);

  // No length announced: no progress until the final 1.0.
  {
    Events progress(r.app, "demo-movie://download");
    r.answer = [&r](const ServedRequest&) { return Reply{.body = r.packed, .content_length = false}; };
    ASSERT_EQ(r.download().kind, host::Answer::Kind::json);
    EXPECT_EQ(progress.payloads(), std::vector<Json>{Json(1.0)});
    fs::remove(r.demos / "match730_42.dem");
  }

  // Cancelled while the body pauses: the next piece ends it.
  {
    Events progress(r.app, "demo-movie://download");
    r.answer = [](const ServedRequest&) {
      return Reply{.generated_body = 4 << 20, .pause_at = 1 << 16, .pause_for = std::chrono::milliseconds(1500)};
    };
    std::thread canceller([&] {
      if (progress.wait_for(1)) call(r.app, "demo_movie_valve_cancel");
    });
    EXPECT_EQ(rejection_of(r.download()), "cancelled");
    canceller.join();
    EXPECT_EQ(r.files(), std::vector<std::string>{});
    // A cancel with no download running, or one that has finished, changes nothing.
    EXPECT_EQ(call(r.app, "demo_movie_valve_cancel").json, Json(nullptr));
  }

  // Nobody answers at the replay host's address.
  r.server->stop();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rejection_of(r.download()), "demoDownloadFailed");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("valve: demo download failed: ")) << err;
  EXPECT_EQ(r.files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zentrova::demos
