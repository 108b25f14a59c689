// The planning commands through the application's dispatcher, on a real demo with rounds added:
// cs2_14090.dem records two kills (Ferris kills Partridge at tick 363, Walt kills a bot at 464);
// the forged events add two kills by Ferris (round 1, won at 700) and two by Partridge (round 2,
// from 720, won at 900). Partridge is the local Steam account.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "demos/command_runner.h"
#include "demos/demo_forge.h"
#include "demos/inspect.h"
#include "demos/registry.h"
#include "demos/steam_tree.h"
#include "movie/planning.h"
#include "support/temp_home.h"

namespace zentrova::movie {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::rejection_of;
using testing::kFerris;
using testing::kPartridge;
using testing::kWalt;

struct Fixture {
  testing::TempHome home;
  testing::SteamTree tree = testing::make_steam_tree(home);
  host::App app = host::App::create();
  std::shared_ptr<demos::DemoMovie> demos =
      std::make_shared<demos::DemoMovie>(demos::DemoMovie::Options{std::chrono::milliseconds(1)});
  std::shared_ptr<MovieState> state = std::make_shared<MovieState>();
  fs::path forged = home.root() / "match.dem";
  tickreel::Bytes bytes =
      testing::forge_demo(testing::shared_dir() / "demos/cs2_14090.dem", testing::two_round_events());
  std::string id;

  Fixture() {
    app.manage(demos);
    app.manage(state);
    tree.write_loginusers("\"users\"{\"" + std::to_string(kPartridge) + "\"{\"MostRecent\" \"1\"}}");
    testing::write_bytes(forged, bytes);
    id = demos::register_demo(*demos, forged);
  }
  void inspect() {
    const host::Answer a = call(app, "demo_movie_inspect", {{"demoId", id}});
    ASSERT_EQ(a.kind, host::Answer::Kind::json) << a.json.dump();
  }
  host::Answer kills(const std::string& player) { return call(app, "demo_movie_kills", {{"demoId", id}, {"player", player}}); }
  host::Answer plan(const std::string& player, Json choices, std::optional<Json> direction = std::nullopt) {
    Json body{{"demoId", id}, {"player", player}, {"choices", std::move(choices)}};
    if (direction) body["direction"] = *direction;
    return call(app, "demo_movie_plan", std::move(body));
  }
};

// (tick, victim id, weapon) of every kill event whose killer is the player.
struct EventKill {
  std::uint32_t tick;
  std::string victim;
  std::string weapon;
  bool operator==(const EventKill&) const = default;
};

std::vector<EventKill> kills_in_events(const tickreel::Bytes& demo, const demos::DemoSummary& summary, PlayerId player) {
  std::map<std::string, std::string> by_userid;  // "Int(n)" of the event's userid -> player id
  for (const auto& [pid, slot] : summary.slots) by_userid["Int(" + std::to_string(slot - 1) + ")"] = std::to_string(pid);
  std::vector<EventKill> out;
  for (const auto& e : testing::read_events(demo)) {
    if (e.name != "player_death") continue;
    if (by_userid[e.values.at("attacker")] != std::to_string(player)) continue;
    std::string weapon = e.values.at("weapon");  // String("ak47")
    weapon = weapon.substr(8, weapon.size() - 10);
    out.push_back({e.tick, by_userid[e.values.at("userid")], weapon});
  }
  return out;
}

TEST(MovieKillsCommand, KillsAgreeWithTheDemosEvents) {
  Fixture f;
  f.inspect();
  const auto summary = inspected_summary(*f.demos, f.id).value();
  for (PlayerId player : {kPartridge, kFerris, kWalt}) {
    const host::Answer a = f.kills(std::to_string(player));
    ASSERT_EQ(a.kind, host::Answer::Kind::json) << a.json.dump();
    std::vector<EventKill> answered;
    for (const auto& k : a.json["kills"]) {
      answered.push_back({k["tick"].get<std::uint32_t>(), k["victim"].get<std::string>(), k["weapon"].get<std::string>()});
      EXPECT_EQ(k["id"], std::to_string(k["tick"].get<std::uint32_t>()) + "-" + k["victim"].get<std::string>());
      EXPECT_EQ(k["victimName"], summary->names.at(std::stoull(k["victim"].get<std::string>())));
      EXPECT_EQ(k.size(), 19u);
    }
    const auto expected = kills_in_events(f.bytes, *summary, player);
    EXPECT_FALSE(expected.empty()) << player;
    EXPECT_EQ(answered, expected) << player << ": " << a.json.dump();
  }

  // Ferris: three kills in round 1, the first with its line from the recording (hit group 5,
  // 15 m), the added two with lines of the added events (hit group 0).
  const Json ferris = f.kills(std::to_string(kFerris)).json;
  ASSERT_EQ(ferris["kills"].size(), 3u);
  const Json& first = ferris["kills"][0];
  EXPECT_EQ(first["id"], "363-" + std::to_string(kPartridge));
  EXPECT_EQ(first["round"], 1);
  EXPECT_EQ(first["secondsInRound"], 363 / 64.0);
  EXPECT_EQ(first["victimName"], "Partridge");
  EXPECT_EQ(first["weapon"], "galilar");
  EXPECT_EQ(first["bullet"], true);
  EXPECT_EQ(first["hitHeight"], 0.75);
  EXPECT_EQ(ferris["kills"][1]["headshot"], true);
  EXPECT_EQ(ferris["kills"][1]["hitHeight"], 1.0);
  EXPECT_EQ(ferris["kills"][2]["hitHeight"], 0.78);
  for (const auto& k : ferris["kills"]) {
    EXPECT_EQ(k["roundKills"], 3);
    EXPECT_EQ(k["score"].get<double>() >= 40, true);
  }
  // One round of three: the last kill with the bullet camera, slowed; the others as they come.
  EXPECT_EQ(ferris["suggested"], Json::parse(R"([{"id":"363-76561197966986733","camera":"player","slow":false},
    {"id":"600-11","camera":"player","slow":false},{"id":"610-8","camera":"bullet","slow":true}])"));
}

TEST(MoviePlanCommand, ThePlanCoversEveryChosenKill) {
  Fixture f;
  f.inspect();
  for (PlayerId player : {kPartridge, kFerris, kWalt}) {
    const Json list = f.kills(std::to_string(player)).json;
    for (const char* camera : {"player", "victim", "bullet", "cinematic"}) {
      for (bool slow : {false, true}) {
        Json choices = Json::array();
        for (const auto& k : list["kills"]) choices.push_back({{"id", k["id"]}, {"camera", camera}, {"slow", slow}});
        for (const auto& direction : {Json::object(), Json{{"intro", false}, {"leadSeconds", 1}}}) {
          const host::Answer a = f.plan(std::to_string(player), choices, direction);
          ASSERT_EQ(a.kind, host::Answer::Kind::json) << a.json.dump();
          ASSERT_FALSE(a.json.empty());
          for (const auto& k : list["kills"]) {
            const std::uint32_t tick = k["tick"];
            // Some shot films the kill's tick (a kill close after a bullet shot's kill is seen in
            // that shot); a shot that names the kill films it.
            bool covered = false;
            for (const auto& shot : a.json) {
              const std::uint32_t start = shot["startTick"], end = shot["endTick"];
              EXPECT_LE(start, end);
              if (start <= tick && tick <= end) covered = true;
              const auto& ids = shot["kills"];
              if (std::find(ids.begin(), ids.end(), k["id"]) != ids.end()) {
                EXPECT_LE(start, tick);
                EXPECT_GE(end, tick);
              }
            }
            EXPECT_TRUE(covered) << k["id"] << " " << camera << " " << a.json.dump();
          }
        }
      }
    }
  }
  // The suggested movie, as the front end sends it back: an array form of a choice is read too.
  const Json ferris = f.kills(std::to_string(kFerris)).json;
  Json choices = ferris["suggested"];
  choices[0] = Json::array({choices[0]["id"], "player", false});
  const Json plan = f.plan(std::to_string(kFerris), choices).json;
  ASSERT_TRUE(plan.is_array());
  EXPECT_EQ(plan.back()["kind"], "action");
  bool bullet = false;
  for (const auto& shot : plan) {
    if (shot["camera"] == "bullet") {
      bullet = true;
      EXPECT_EQ(shot["killTick"], 610);
      EXPECT_EQ(shot["target"], "8");
      EXPECT_EQ(shot["aim"], 0.78);
      EXPECT_EQ(shot["seconds"], 4.0);
    }
  }
  EXPECT_TRUE(bullet) << plan.dump();
}

TEST(MoviePlanningCommands, Errors) {
  Fixture f;
  // Registered but never inspected.
  EXPECT_EQ(rejection_of(f.kills(std::to_string(kFerris))), "demoNotFound");
  EXPECT_EQ(rejection_of(f.plan(std::to_string(kFerris), Json::array())), "demoNotFound");
  EXPECT_EQ(rejection_of(call(f.app, "demo_movie_movie_players", {{"demoId", f.id}})), "demoNotFound");
  f.inspect();
  EXPECT_EQ(rejection_of(call(f.app, "demo_movie_kills", {{"demoId", std::string(32, 'a')}, {"player", "9"}})),
            "demoNotFound");
  for (const char* player : {"", "+", "-9", "abc", "9 ", "18446744073709551616"}) {
    EXPECT_EQ(rejection_of(f.kills(player)), "playerNotInDemo") << player;
    EXPECT_EQ(rejection_of(f.plan(player, Json::array())), "playerNotInDemo") << player;
  }
  EXPECT_EQ(f.kills("+" + std::to_string(kFerris)).json["kills"].size(), 3u);
  // A well-formed id of nobody in the demo: no kills, no error.
  EXPECT_EQ(f.kills("123").json, Json::parse(R"({"kills":[],"suggested":[]})"));
  // No choice: the empty plan.
  EXPECT_EQ(f.plan(std::to_string(kFerris), Json::array()).json, Json::array());

  // Argument faults, before anything runs.
  const struct {
    Json body;
    std::string error;
  } faults[] = {
      {{{"demoId", f.id}, {"player", "9"}},
       "invalid args `choices` for command `demo_movie_plan`: command demo_movie_plan missing required key choices"},
      {{{"demoId", f.id}, {"player", "9"}, {"choices", {{{"id", "600-11"}, {"camera", "bullet"}}}}},
       "invalid args `choices` for command `demo_movie_plan`: missing field `slow`"},
      {{{"demoId", f.id}, {"player", "9"}, {"choices", Json::array({Json::array({"600-11", "bullet"})})}},
       "invalid args `choices` for command `demo_movie_plan`: invalid length 2, expected struct KillChoice with 3 "
       "elements"},
      {{{"demoId", f.id}, {"player", "9"}, {"choices", Json::object()}},
       "invalid args `choices` for command `demo_movie_plan`: invalid type: map, expected a sequence"},
      {{{"demoId", f.id}, {"player", "9"}, {"choices", Json::array()}, {"direction", {{"intro", nullptr}}}},
       "invalid args `direction` for command `demo_movie_plan`: invalid type: null, expected a boolean"},
      {{{"demoId", f.id}, {"player", 9}, {"choices", Json::array()}},
       "invalid args `player` for command `demo_movie_plan`: invalid type: integer `9`, expected a string"},
  };
  for (const auto& fault : faults) EXPECT_EQ(rejection_of(call(f.app, "demo_movie_plan", fault.body)), fault.error);
  // A null direction is no direction.
  EXPECT_EQ(call(f.app, "demo_movie_plan",
                 {{"demoId", f.id}, {"player", "9"}, {"choices", Json::array()}, {"direction", nullptr}})
                .json,
            Json::array());
}

TEST(MoviePlayersCommand, PlayersWithKillsTheLocalAccountFirst) {
  Fixture f;
  f.inspect();
  const host::Answer a = call(f.app, "demo_movie_movie_players", {{"demoId", f.id}});
  EXPECT_EQ(a.json, Json::parse(R"([{"steamId":"76561197966986733","name":"Partridge","you":true,"kills":2},
    {"steamId":"9","name":"Ferris","you":false,"kills":3},{"steamId":"10","name":"Walt","you":false,"kills":1}])"))
      << a.json.dump();
}

// The first request for a demo waits for a whole demo read; it must not hold up the main thread.
// The kill-lines lock is held elsewhere while the command is dispatched: the dispatch returns at
// once, and the answer comes when the lock is free.
TEST(MovieKillsCommand, TheKillLinesReadRunsOffTheMainThread) {
  Fixture f;
  f.inspect();
  std::promise<void> locked, release;
  std::atomic<bool> gave_up{false};
  std::thread holder([&] {
    f.state->kill_lines.with([&](std::optional<CachedKillLines>&) {
      locked.set_value();
      if (release.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) gave_up = true;
    });
  });
  locked.get_future().wait();
  auto answer = std::make_shared<std::promise<host::Answer>>();
  auto answered = answer->get_future();
  host::InvokeRequest r;
  r.command = "demo_movie_kills";
  r.body = Json{{"demoId", f.id}, {"player", std::to_string(kFerris)}};
  r.responder = host::Responder([answer](host::Answer a) { answer->set_value(std::move(a)); });
  EXPECT_TRUE(shell::dispatch_command(f.app, r));
  release.set_value();
  holder.join();
  EXPECT_FALSE(gave_up) << "the dispatch waited for the kill lines";
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(answered.get().json["kills"].size(), 3u);
}

TEST(LoadDemoKills, OneReadPerDemoAndOneDemoCached) {
  Fixture f;
  const fs::path other = f.home.root() / "other.dem";
  testing::write_bytes(other, f.bytes);
  const std::string other_id = demos::register_demo(*f.demos, other);

  const auto first = load_demo_kills(*f.state, *f.demos, f.id);
  EXPECT_EQ(first->by_key.size(), 6u);  // two recorded kills and four added
  // The file changes: the cached lines stay.
  testing::write_bytes(f.forged, tickreel::Bytes{'x'});
  EXPECT_EQ(load_demo_kills(*f.state, *f.demos, f.id), first);
  // Another demo replaces the cache; asking again reads the changed file: no lines, and that
  // empty set is kept.
  EXPECT_EQ(load_demo_kills(*f.state, *f.demos, other_id)->by_key.size(), 6u);
  const auto failed = load_demo_kills(*f.state, *f.demos, f.id);
  EXPECT_TRUE(failed->by_key.empty());
  testing::write_bytes(f.forged, f.bytes);
  EXPECT_EQ(load_demo_kills(*f.state, *f.demos, f.id), failed);
  // An id that resolves to no demo gives no lines and leaves the cache alone.
  EXPECT_TRUE(load_demo_kills(*f.state, *f.demos, std::string(32, 'b'))->by_key.empty());
  f.state->kill_lines.with([&](const std::optional<CachedKillLines>& c) {
    ASSERT_TRUE(c);
    EXPECT_EQ(c->demo_id, f.id);
  });
}

TEST(MovieKillsCommand, AnInspectedDemoWhoseFileIsGoneHasNoLines) {
  Fixture f;
  f.inspect();
  fs::remove(f.forged);
  const Json list = f.kills(std::to_string(kFerris)).json;
  ASSERT_EQ(list["kills"].size(), 3u);
  for (const auto& k : list["kills"]) {
    EXPECT_EQ(k["bullet"], false);
    EXPECT_EQ(k["hitHeight"], 1.0);
  }
  f.state->kill_lines.with([](const std::optional<CachedKillLines>& c) { EXPECT_FALSE(c); });
}

TEST(PrepareMovies, ChecksInOrderAndTheRequests) {
  Fixture f;
  const std::vector<KillChoice> one{{"600-11", KillCamera::bullet, true}};
  // No choice: nothing to film, before the demo is even looked up.
  EXPECT_EQ(prepare_kill_movie(*f.demos, *f.state, "nonsense", "x", {}, std::nullopt, std::nullopt).error(),
            demos::DemoError::nothing_to_film);
  EXPECT_EQ(prepare_kill_movie(*f.demos, *f.state, "nonsense", "x", one, std::nullopt, std::nullopt).error(),
            demos::DemoError::demo_not_found);
  EXPECT_EQ(prepare_kill_movie(*f.demos, *f.state, f.id, "x", one, std::nullopt, std::nullopt).error(),
            demos::DemoError::player_not_in_demo);
  auto kill_movie = prepare_kill_movie(*f.demos, *f.state, f.id, std::to_string(kFerris), one, std::nullopt, std::nullopt);
  ASSERT_TRUE(kill_movie);
  EXPECT_EQ(kill_movie->demo_path, f.forged);
  const auto& request = std::get<KillMovieRequest>(kill_movie->request);
  EXPECT_EQ(request.player, kFerris);
  EXPECT_EQ(request.choices, one);
  EXPECT_EQ(request.direction, (Direction{true, 3.5}));
  EXPECT_EQ(request.cosmetics, Cosmetics{});
  EXPECT_EQ(request.lines->by_key.size(), 6u);

  EXPECT_EQ(prepare_round_movie(*f.demos, "nonsense", std::nullopt, std::nullopt).error(),
            demos::DemoError::demo_not_found);
  EXPECT_EQ(prepare_round_movie(*f.demos, f.id, Choice{"-1", 2}, std::nullopt).error(),
            demos::DemoError::player_not_in_demo);
  auto round_movie = prepare_round_movie(*f.demos, f.id, Choice{"+9", 2}, Look::body_cam);
  ASSERT_TRUE(round_movie);
  const auto& round = std::get<RoundMovieRequest>(round_movie->request);
  EXPECT_EQ(round.choice, (RoundMovieRequest::RoundChoice{9, 2}));
  EXPECT_EQ(round.look, Look::body_cam);
  auto any_round = prepare_round_movie(*f.demos, f.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(any_round);
  EXPECT_FALSE(std::get<RoundMovieRequest>(any_round->request).choice);
  EXPECT_EQ(std::get<RoundMovieRequest>(any_round->request).look, Look::normal);
}

}  // namespace
}  // namespace zentrova::movie
