// Player avatars: the profile check, and "demo_movie_avatars" against a loopback HTTPS server
// that the community site's name is pointed at.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>

#include "demos/avatars.h"
#include "demos/command_runner.h"
#include "support/command_client.h"
#include "net/test_hooks.h"
#include "support/https_server.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace zentrova::demos {
namespace {

using namespace zentrova::testing;

std::string profile(const std::string& avatar) {
  return "<?xml version=\"1.0\"?><profile><avatarMedium><![CDATA[https://avatars.steamstatic.com/m.jpg]]></avatarMedium>"
         "<avatarFull><![CDATA[" + avatar + "]]></avatarFull></profile>";
}

TEST(AvatarXml, OnlyHttpsUrlsOnTheStaticServersAreTaken) {
  const struct {
    std::string text;
    std::optional<std::string> url;
  } cases[] = {
      {profile(" \n\thttps://avatars.steamstatic.com/ab_full.jpg\r\n "), "https://avatars.steamstatic.com/ab_full.jpg"},
      {profile("https://steamstatic.com/x.jpg?s=1"), "https://steamstatic.com/x.jpg?s=1"},
      {profile("https://a.b.steamstatic.com"), "https://a.b.steamstatic.com"},
      {profile("\u3000https://avatars.steamstatic.com/x.jpg\u2029"), "https://avatars.steamstatic.com/x.jpg"},
      {profile("http://avatars.steamstatic.com/x.jpg"), std::nullopt},
      {profile("https://avatars.steamstatic.com:443/x.jpg"), std::nullopt},
      {profile("https://Avatars.SteamStatic.com/x.jpg"), std::nullopt},
      {profile("https://evilsteamstatic.com/x.jpg"), std::nullopt},
      {profile("https://steamstatic.com.evil/x.jpg"), std::nullopt},
      // Only a plain host name: a user part, a query or a fragment could hide another host.
      {profile("https://user@avatars.steamstatic.com/x.jpg"), std::nullopt},
      {profile("https://evil.example#.steamstatic.com/x.jpg"), std::nullopt},
      {profile("https://evil.example?.steamstatic.com"), std::nullopt},
      {profile("https://evil.example\\.steamstatic.com/x.jpg"), std::nullopt},
      {profile("https://AVATARS.steamstatic.com/x.jpg"), "https://AVATARS.steamstatic.com/x.jpg"},
      {profile("https://"), std::nullopt},
      {profile(""), std::nullopt},
      {"<avatarFull><![CDATA[https://avatars.steamstatic.com/x.jpg</avatarFull>", std::nullopt},
      {"<avatarfull><![CDATA[https://avatars.steamstatic.com/x.jpg]]></avatarfull>", std::nullopt},
      {"not xml at all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(avatar_from_profile_xml(c.text), c.url) << c.text;
  for (const std::string id : {"7656119800000000", "765611980000000012", "7656119800000000a", ""}) {
    EXPECT_FALSE(is_steam_id64(id)) << id;
  }
  EXPECT_TRUE(is_steam_id64("76561198000000001"));
}

const std::string kA = "76561198000000001", kB = "76561198000000002", kC = "76561198000000003",
                  kD = "76561198000000004", kE = "76561198000000005", kF = "76561198000000006",
                  kG = "76561198000000007", kH = "76561198000000008";

struct Avatars {
  TempHome home;
  host::App app = host::App::create();
  std::shared_ptr<DemoMovie> movie =
      std::make_shared<DemoMovie>(DemoMovie::Options{.avatar_timeout = std::chrono::milliseconds(1500)});
  std::atomic<bool> b_recovered{false};
  std::unique_ptr<HttpsTestServer> server = HttpsTestServer::start(
      HttpsTestServer::Options{.names = {"steamcommunity.com"}}, [this](const ServedRequest& r) { return answer(r); });
  net::ScopedTestHooks hooks{
      net::TestHooks{server->ca_file(), {"steamcommunity.com:443:127.0.0.1:" + std::to_string(server->port())}}};

  Avatars() { app.manage(movie); }

  Reply answer(const ServedRequest& r) {
    const std::string id = r.target.substr(10, 17);
    if (r.target != "/profiles/" + id + "/?xml=1") return Reply::status_only(400);
    if (id == kA) return Reply::ok(profile("\n  https://avatars.steamstatic.com/a_full.jpg  \n"));
    if (id == kB) return b_recovered ? Reply::ok(profile("https://steamstatic.com/b.jpg")) : Reply::status_only(503);
    if (id == kC) return Reply::ok(profile("https://images.example.com/c.jpg"));
    if (id == kD) return Reply{.generated_body = 300000};
    if (id == kE) {  // exactly the limit
      std::string page = profile("https://avatars.steamstatic.com/e.jpg");
      return Reply::ok(page + std::string(kMaxProfileBytes - page.size(), ' '));
    }
    if (id == kF) return Reply{.action = Reply::Action::stall_after_body};
    if (id == kG) return Reply::redirect(302, "https://steamcommunity.com/profiles/" + kA + "/?xml=1");
    if (id == kH) return Reply::ok("<html>private profile</html>");
    return Reply::status_only(404);
  }
  Json avatars(const std::vector<std::string>& ids) { return call(app, "demo_movie_avatars", {{"steamIds", ids}}).json; }
};

TEST(AvatarsCommand, AnswersFoundAvatarsCachesThemAndFetchesFailuresAgain) {
  Avatars a;
  ASSERT_TRUE(a.server);
  const auto start = std::chrono::steady_clock::now();
  const Json got = a.avatars({kA, kB, kC, kD, kE, kF, kG, kH, kA, "7656119800000000", "x", "765611980000000012"});
  EXPECT_EQ(got, Json::parse(R"({"76561198000000001":"https://avatars.steamstatic.com/a_full.jpg",
                                 "76561198000000005":"https://avatars.steamstatic.com/e.jpg"})")) << got.dump();
  // Side by side: the stalled profile bounds the whole call once, not once per player.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(a.server->request_count(), 9u);  // kA twice; malformed ids never
  EXPECT_EQ(a.movie->avatar_cache.with([](const auto& c) { return c.size(); }), 2u);

  // Cached ids cost no request; a failed one is asked again and kept once it succeeds.
  a.b_recovered = true;
  EXPECT_EQ(a.avatars({kA, kE}).size(), 2u);
  EXPECT_EQ(a.server->request_count(), 9u);
  EXPECT_EQ(a.avatars({kB, kA}), Json::parse(R"({"76561198000000001":"https://avatars.steamstatic.com/a_full.jpg",
                                                  "76561198000000002":"https://steamstatic.com/b.jpg"})"));
  EXPECT_EQ(a.server->request_count(), 10u);
  EXPECT_EQ(a.avatars({}), Json::object());
  EXPECT_EQ(call(a.app, "demo_movie_avatars", {{"steamIds", "not a list"}}).kind, host::Answer::Kind::error);
  EXPECT_EQ(DemoMovie::Options{}.avatar_timeout, std::chrono::seconds(4));
  EXPECT_EQ(kMaxProfileBytes, 262144u);
}

// An application whose profile requests time out after `timeout`, and the community site's name
// pointed at a loopback server that answers with `answer`.
struct ProfileHost {
  TempHome home;
  host::App app = host::App::create();  // the program's runtime: 4 workers, at most 64 blocking threads
  std::shared_ptr<DemoMovie> movie;
  std::unique_ptr<HttpsTestServer> server;
  std::optional<net::ScopedTestHooks> hooks;

  ProfileHost(std::chrono::milliseconds timeout, HttpsTestServer::Handler answer)
      : movie(std::make_shared<DemoMovie>(DemoMovie::Options{.avatar_timeout = timeout})),
        server(HttpsTestServer::start(HttpsTestServer::Options{.names = {"steamcommunity.com"}}, std::move(answer))) {
    app.manage(movie);
    if (server) {
      hooks.emplace(net::TestHooks{server->ca_file(), {"steamcommunity.com:443:127.0.0.1:" + std::to_string(server->port())}});
    }
  }
};

// Profile requests wait their turn: however many ids one call (or several) asks for, at most
// eight requests are in flight, on threads of their own (never the task runtime's).
TEST(AvatarsCommand, AtMostEightProfileRequestsAtOnce) {
  ProfileHost h(std::chrono::seconds(60), [](const ServedRequest& r) {
    Reply reply = Reply::ok(profile("https://avatars.steamstatic.com/" + r.target.substr(10, 17) + ".jpg"));
    reply.delay = std::chrono::milliseconds(30);
    return reply;
  });
  ASSERT_TRUE(h.server);
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("765611980000001" + std::to_string(10 + i));
  const Json got = call(h.app, "demo_movie_avatars", {{"steamIds", ids}}).json;
  EXPECT_EQ(got.size(), 40u) << got.dump();
  EXPECT_EQ(h.server->request_count(), 40u);
  EXPECT_LE(h.server->max_in_flight(), 8u);
  // Each slot is given back once its request has ended.
  EXPECT_TRUE(wait_until([&] { return h.movie->avatar_lookups.running() == 0; }));
  EXPECT_LE(h.movie->avatar_lookups.threads(), 8u);
}

// The call ends by one time-out however many ids it has: requests not started by then are not
// made, so a long list against a stalled server does not take one time-out per eight ids.
TEST(AvatarsCommand, OneTimeOutEndsTheWholeCall) {
  ProfileHost h(std::chrono::seconds(2), [](const ServedRequest&) { return Reply{.action = Reply::Action::stall_after_body}; });
  ASSERT_TRUE(h.server);
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("765611980000002" + std::to_string(10 + i));
  EXPECT_EQ(call(h.app, "demo_movie_avatars", {{"steamIds", ids}}).json, Json::object());
  // One round of eight requests (a second only when the call was late to end the first), where
  // a request per id would have been made one round after another.
  EXPECT_LT(h.server->request_count(), 40u);
  EXPECT_GE(h.server->request_count(), 1u);
}

// Seventy calls of three ids against a profile host that takes every request and never
// answers: each call is answered by its time-out, with nothing found, and the task runtime stays
// free for other commands meanwhile. (The calls once held the blocking pool while they waited
// for requests that needed that same pool: none of them, nor anything else on the pool, was
// ever answered.)
TEST(AvatarsCommand, ManyCallsAgainstAHostThatNeverAnswersEndByTheirTimeOut) {
  ProfileHost h(std::chrono::seconds(1), [](const ServedRequest&) { return Reply{.action = Reply::Action::stall_before_body}; });
  ASSERT_TRUE(h.server);
  std::vector<std::future<host::Answer>> calls;
  for (int i = 0; i < 70; ++i) {
    std::vector<std::string> ids;
    for (int k = 0; k < 3; ++k) ids.push_back("7656119800000" + std::to_string(1000 + i * 3 + k));
    calls.push_back(invoke_async(h.app, "demo_movie_avatars", Json{{"steamIds", ids}}));
  }
  // Work on the blocking pool and on the task workers is not held up by the calls.
  auto running = invoke_async(h.app, "demo_movie_game_running", Json::object());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the task runtime is held";
  EXPECT_EQ(running.get().kind, host::Answer::Kind::json);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i].wait_for(std::chrono::seconds(60)), std::future_status::ready) << "call " << i << " never ended";
    EXPECT_EQ(calls[i].get().json, Json::object()) << "call " << i;
  }
  // Each call's requests were cancelled or never made: nothing is left running or waiting.
  EXPECT_TRUE(wait_until([&] { return h.movie->avatar_lookups.running() == 0; }));
  EXPECT_EQ(h.movie->avatar_lookups.waiting(), 0u);
  EXPECT_LE(h.movie->avatar_lookups.threads(), 8u);
}

}  // namespace
}  // namespace zentrova::demos
