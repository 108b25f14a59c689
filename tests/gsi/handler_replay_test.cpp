// Replays real and hand-made game-state sessions through the two handlers on a virtual clock
// and checks the derived events, the planned clips and when they were handed to the recorder.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gsi/cs2_handler.h"
#include "gsi/dota2_handler.h"
#include "gsi_test_support.h"

namespace zentrova::gsi {
namespace {

using namespace testing;
using std::optional;
using std::string;

// One expected event. An empty optional requires the event's field to be empty too, and offset_ms
// is counted from the virtual clock's start.
struct Expected {
  string kind;
  optional<std::uint32_t> round;
  optional<std::uint32_t> round_kills;
  optional<string> weapon;
  optional<string> detail;
  std::uint64_t offset_ms;
};

// start and end give the clip's span; saved_offset_ms is the clock's offset when the sink received
// the clip.
struct ExpectedClip {
  string title;
  std::uint64_t start_offset_ms;
  std::uint64_t end_offset_ms;
  std::uint64_t saved_offset_ms;
};

using Handler = void (*)(const host::App&, const Json&);

// Each step first moves the clock to its atMs, so delayed saves due earlier run in time order
// before the handler sees the step's post at the step's time.
void replay(GameSideApp& g, const Json& session, Handler handler) {
  for (const auto& step : session["steps"]) {
    g.clock->advance_to(step["atMs"].get<std::uint64_t>());
    handler(g.app, step["post"]);
  }
}

// One line per event, with "-" for empty fields and its time as an offset, printed when the event
// counts differ.
std::string describe(const EventHistory& history) {
  std::string out;
  for (const auto& e : history) {
    out += e.kind + " r" + (e.round ? std::to_string(*e.round) : "-") + " k" +
           (e.round_kills ? std::to_string(*e.round_kills) : "-") + " " + e.weapon.value_or("-") + " " +
           e.detail.value_or("-") + " @" + std::to_string(e.at_ms - VirtualClock::kStartWallMs) + "\n";
  }
  return out;
}

void expect_history(const EventHistory& history, const std::vector<Expected>& expected) {
  // The counts must match before fields are compared; otherwise the whole history is printed.
  ASSERT_EQ(history.size(), expected.size()) << describe(history);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i) + " " + expected[i].kind);
    const GameEvent& e = history[i];
    EXPECT_EQ(e.kind, expected[i].kind);
    EXPECT_EQ(e.round, expected[i].round);
    EXPECT_EQ(e.round_kills, expected[i].round_kills);
    EXPECT_EQ(e.weapon, expected[i].weapon);
    EXPECT_EQ(e.detail, expected[i].detail);
    EXPECT_EQ(e.at_ms, at(expected[i].offset_ms));
  }
}

void expect_clips(RecordingSink& sink, const std::vector<ExpectedClip>& expected) {
  auto saved = sink.saved();
  // Clips are compared in hand-over order.
  ASSERT_EQ(saved.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("clip " + expected[i].title);
    EXPECT_EQ(saved[i].request.title, expected[i].title);
    EXPECT_EQ(ms_from_sys(saved[i].request.start), at(expected[i].start_offset_ms));
    EXPECT_EQ(ms_from_sys(saved[i].request.end), at(expected[i].end_offset_ms));
    EXPECT_EQ(saved[i].saved_at_offset_ms, expected[i].saved_offset_ms);
  }
}

// ---- Counter-Strike 2 ---------------------------------------------------------------------

struct Cs2Case {
  const char* fixture;
  std::vector<Expected> events;
  std::vector<ExpectedClip> clips;
  int ace_chimes;
};

class Cs2Replay : public ::testing::TestWithParam<Cs2Case> {};

TEST_P(Cs2Replay, GivesTheEventsAndPlannedClips) {
  const Cs2Case& c = GetParam();
  GameSideApp g;
  g.recorder_running = true;
  Json session = load_json(gsi_fixture(c.fixture));
  ASSERT_TRUE(session.is_object()) << c.fixture;
  g.cs2->token = session["token"].get<string>();
  replay(g, session, handle_cs2_state);
  g.clock->advance_to(400000);  // every delayed save comes due
  expect_history(g.cs2->history, c.events);
  expect_clips(*g.sink, c.clips);
  EXPECT_EQ(g.ace_chimes, c.ace_chimes);
}

// A headshot kill is recorded as headshot in place of kill. The third and fourth round kills add
// multiKill and the fifth adds ace instead. Each clip starts at its chain's first kill and ends 3
// s after the last, for example 1000 to 43000. Two kills in one post give two events at the same
// time, numbered 2 and 3. In the deathmatch case the fourth kill still adds multiKill, but it
// plans no clip of its own.
const Cs2Case kCs2Cases[] = {
    {"cs2/round_kills_2_to_5.json",
     {{"roundStart", 3, {}, {}, {}, 0},
      {"kill", 3, 1, "ak47", {}, 1000},
      {"kill", 3, 2, "ak47", {}, 5000},
      {"headshot", 3, 3, "ak47", {}, 10000},
      {"multiKill", 3, 3, "ak47", {}, 10000},
      {"kill", 3, 4, "ak47", {}, 30000},
      {"multiKill", 3, 4, "ak47", {}, 30000},
      {"headshot", 3, 5, "deagle", {}, 40000},
      {"ace", 3, 5, "deagle", {}, 40000},
      {"roundEnd", 3, {}, {}, "CT", 50000}},
     // The round's end hurries the ace: 2 s after the end, plus 0.5 s.
     {{"ACE \u00B7 Mirage", 1000, 43000, 52500}},
     1},
    {"cs2/two_kills_one_post.json",
     {{"roundStart", 3, {}, {}, {}, 0},
      {"kill", 3, 2, "m4a1_silencer", {}, 2000},
      {"headshot", 3, 3, "m4a1_silencer", {}, 2000},
      {"multiKill", 3, 3, "m4a1_silencer", {}, 2000},
      {"death", 3, {}, "m4a1_silencer", {}, 3000}},
     // Two deaths in one post give one death event; it hurries the triple to 2.5 s later.
     {{"3K \u00B7 Ancient", 2000, 5000, 5500}},
     0},
    {"cs2/spectating.json",
     {{"roundStart", 3, {}, {}, {}, 0},
      {"kill", 3, 1, "ak47", {}, 60000},
      {"death", 3, {}, "ak47", {}, 60000}},
     {},
     0},
    {"cs2/game_over.json",
     {{"roundStart", 24, {}, {}, {}, 0},
      {"matchEnd", {}, {}, {}, "de_nuke", 1000},
      {"roundEnd", 24, {}, {}, "T", 1000}},
     {},
     0},
    {"cs2/deathmatch_chain.json",
     {{"roundStart", 1, {}, {}, {}, 0},
      {"kill", 1, 1, "ak47", {}, 1000},
      {"kill", 1, 2, "ak47", {}, 9000},
      {"kill", 1, 3, "ak47", {}, 18900},
      {"multiKill", 1, 3, "ak47", {}, 18900},
      {"kill", 1, 4, "ak47", {}, 28901},
      {"multiKill", 1, 4, "ak47", {}, 28901}},
     // A kill 10.001 s after the chain's last one starts a new chain: the pending one goes at once.
     {{"3K \u00B7 Dust II", 1000, 21900, 28901}},
     0},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, Cs2Replay, ::testing::ValuesIn(kCs2Cases));

// The match id is the map name, a hyphen and the wall time of the match's start; here that start
// is the warmup step at 60000.
TEST(Cs2Replay, GameOverThenWarmupOnTheSameMapStartsANewMatch) {
  GameSideApp g;
  Json session = load_json(gsi_fixture("cs2/game_over.json"));
  g.cs2->token = session["token"].get<string>();
  // The warmup post keeps the round number and the statistics of the match that ended, so
  // only leaving the game-over phase can start the new match here.
  Json& warmup = session["steps"].back()["post"];
  ASSERT_EQ(warmup["map"]["phase"], "warmup");
  // The round and the statistics are set to the values of the match that ended.
  warmup["map"]["round"] = 24;
  warmup["player"]["match_stats"] = {{"kills", 20}, {"deaths", 15}};
  replay(g, session, handle_cs2_state);
  EXPECT_EQ(g.cs2->match_id, "de_nuke-" + std::to_string(at(60000)));
  EXPECT_EQ(g.cs2->match_started_ms, at(60000));
}

// The plan is made at the third kill, at 10000. At 54999 nothing has been saved, and the save
// comes at 55000 with the clip ending 3 s after that kill.
TEST(Cs2Replay, WithoutTheRoundEndTheTripleIsSaved45SecondsAfterItsPlan) {
  GameSideApp g;
  Json session = load_json(gsi_fixture("cs2/round_kills_2_to_5.json"));
  g.cs2->token = session["token"].get<string>();
  // Only the first four posts: kills at 1 s, 5 s and 10 s.
  Json cut = session;
  cut["steps"] = Json::array();
  for (int i = 0; i < 4; ++i) cut["steps"].push_back(session["steps"][i]);
  replay(g, cut, handle_cs2_state);
  g.clock->advance_to(54999);
  EXPECT_TRUE(g.sink->saved().empty());
  g.clock->advance_to(400000);
  expect_clips(*g.sink, {{"3K \u00B7 Mirage", 1000, 13000, 55000}});
}

TEST(Cs2Replay, AutoClipOffOrWarmupRecordsEventsButPlansNothing) {
  // Pass false turns the auto_clip switch off. Pass true turns it on but sets every post's phase
  // to warmup. Both passes keep all 10 events, hand nothing over and leave no job queued.
  for (bool warmup : {false, true}) {
    GameSideApp g;
    g.switches.auto_clip = warmup;  // warm-up silences even with the switch on
    Json session = load_json(gsi_fixture("cs2/round_kills_2_to_5.json"));
    g.cs2->token = session["token"].get<string>();
    if (warmup) {
      for (auto& step : session["steps"]) step["post"]["map"]["phase"] = "warmup";
    }
    replay(g, session, handle_cs2_state);
    g.clock->advance_to(400000);
    EXPECT_EQ(g.cs2->history.size(), 10u);
    EXPECT_TRUE(g.sink->saved().empty());
    EXPECT_EQ(g.clock->pending_jobs(), 0u);
  }
}

// The real posts captured from the game, in the order of their time stamps.
TEST(Cs2RealPosts, AreAcceptedAndGiveTheEventsTheyImply) {
  // The files are listed in time-stamp order rather than by their numbers, so file 12 comes before
  // 08.
  const char* files[] = {"cs2_player_01_menu.json",
                         "cs2_player_02_warmup_map_loaded.json",
                         "cs2_player_03_warmup_to_live_freezetime.json",
                         "cs2_player_04_round_live.json",
                         "cs2_player_05_kill_round_kills_0_to_1.json",
                         "cs2_player_06_round_over_added_win_team.json",
                         "cs2_player_07_next_round_freezetime.json",
                         "cs2_player_12_left_match_to_menu.json",
                         "cs2_player_08_death_health_0.json",
                         "cs2_player_09_dead_player_node_removed.json",
                         "cs2_player_10_heartbeat_no_previously.json",
                         "cs2_player_11_wingman_intermission.json"};
  GameSideApp g;
  g.cs2->token = "CCWJu64ZV3JHDT8hZc";
  std::optional<std::uint64_t> first_ts;
  for (const char* f : files) {
    SCOPED_TRACE(f);
    Json post = load_json(real_post(std::string("cs2/") + f));
    ASSERT_TRUE(post.is_object());
    std::uint64_t ts = post["provider"]["timestamp"].get<std::uint64_t>();
    if (!first_ts) first_ts = ts;
    // The time stamps are in seconds, so their difference times 1000 gives the clock offset.
    g.clock->advance_to((ts - *first_ts) * 1000);
    // The reset ensures the check below shows that this post was accepted, not an earlier one.
    g.cs2->last_payload_at.reset();
    handle_cs2_state(g.app, post);
    EXPECT_TRUE(g.cs2->last_payload_at.has_value());  // accepted
  }
  expect_history(g.cs2->history, {{"roundStart", 1, {}, {}, {}, 121000},
                                   {"kill", 1, 1, "hkp2000", {}, 144000},
                                   {"roundEnd", 1, {}, {}, "CT", 155000},
                                   {"bomb", {}, {}, {}, "defused", 155000},
                                   // Wingman on another map: a new match; the round goes live with the
                                   // bomb already planted (the phase changed, so the bomb counts).
                                   {"roundStart", 3, {}, {}, {}, 407000},
                                   {"bomb", {}, {}, {}, "planted", 407000},
                                   {"roundEnd", 5, {}, {}, "CT", 899000}});
  // The memory ends with the last post's map, mode and round.
  EXPECT_EQ(g.cs2->map_name, "de_inferno");
  EXPECT_EQ(g.cs2->map_mode, "scrimcomp2v2");
  EXPECT_EQ(g.cs2->last_round, 8u);
  EXPECT_TRUE(g.sink->saved().empty());
}

// Three tries, with no token configured, with a different token and with no auth block; none is
// accepted.
TEST(Cs2RealPosts, AWrongOrMissingTokenChangesNothing) {
  GameSideApp g;
  Json post = load_json(real_post("cs2/cs2_player_05_kill_round_kills_0_to_1.json"));
  handle_cs2_state(g.app, post);  // no token known yet
  g.cs2->token = "another-token";
  handle_cs2_state(g.app, post);
  Json without = post;
  without.erase("auth");
  handle_cs2_state(g.app, without);
  EXPECT_FALSE(g.cs2->last_payload_at.has_value());
  EXPECT_FALSE(g.cs2->map_name.has_value());
  EXPECT_TRUE(g.cs2->history.empty());
}

// The first post yields no events even with 12 kills: it only records the kill count and a match
// id made of the map name, a hyphen and the wall time.
TEST(Cs2Handler, FirstPostOnlySetsTheMemoryEvenWith12Kills) {
  GameSideApp g;
  g.cs2->token = "t";
  Json post = {{"map", {{"name", "de_vertigo"}, {"phase", "live"}, {"round", 5}}},
               {"player", {{"match_stats", {{"kills", 12}, {"deaths", 3}}}}},
               {"auth", {{"token", "t"}}}};
  handle_cs2_state(g.app, post);
  EXPECT_TRUE(g.cs2->history.empty());
  EXPECT_EQ(g.cs2->match_id, "de_vertigo-" + std::to_string(at(0)));
  EXPECT_EQ(g.cs2->last_kills, 12u);
  // Kills going down start a new match and derive nothing.
  g.clock->advance_to(1000);
  // The kills drop from 12 to 0, so a new match is stamped at 1000.
  post["player"]["match_stats"]["kills"] = 0;
  handle_cs2_state(g.app, post);
  EXPECT_TRUE(g.cs2->history.empty());
  EXPECT_EQ(g.cs2->match_id, "de_vertigo-" + std::to_string(at(1000)));
}

TEST(Cs2Handler, AnAceOfSixGetsNoChimeAndKillsWithoutRoundKillsCountOne) {
  GameSideApp g;
  g.recorder_running = true;
  g.cs2->token = "t";
  // Builds a live post; round_kills is set only when rk is given.
  auto post = [](std::uint32_t kills, std::optional<std::uint32_t> rk) {
    Json p = {{"map", {{"name", "de_inferno"}, {"phase", "live"}, {"round", 1}}},
              {"player", {{"state", Json::object()}, {"match_stats", {{"kills", kills}, {"deaths", 0}}}}},
              {"auth", {{"token", "t"}}}};
    if (rk) p["player"]["state"]["round_kills"] = *rk;
    return p;
  };
  handle_cs2_state(g.app, post(0, 0));
  // Six round kills still record an ace, but the chime does not sound.
  handle_cs2_state(g.app, post(1, 6));
  ASSERT_EQ(g.cs2->history.size(), 2u);
  EXPECT_EQ(g.cs2->history[1].kind, "ace");
  EXPECT_EQ(g.ace_chimes, 0);
  // The kills rise by 2 with no round_kills, giving two kill events, each with round_kills 1.
  handle_cs2_state(g.app, post(3, std::nullopt));
  ASSERT_EQ(g.cs2->history.size(), 4u);
  EXPECT_EQ(g.cs2->history[2].round_kills, 1u);
  EXPECT_EQ(g.cs2->history[3].round_kills, 1u);
  EXPECT_EQ(g.cs2->history[3].kind, "kill");
}

// ---- Dota 2 -------------------------------------------------------------------------------

struct DotaCase {
  const char* fixture;
  std::vector<Expected> events;
  std::vector<ExpectedClip> clips;
};

class Dota2Replay : public ::testing::TestWithParam<DotaCase> {};

TEST_P(Dota2Replay, GivesTheEventsAndPlannedClips) {
  const DotaCase& c = GetParam();
  GameSideApp g;
  Json session = load_json(gsi_fixture(c.fixture));
  ASSERT_TRUE(session.is_object()) << c.fixture;
  g.dota2->token = session["token"].get<string>();
  replay(g, session, handle_dota2_state);
  // Every delayed save falls due before 700000.
  g.clock->advance_to(700000);
  expect_history(g.dota2->history, c.events);
  expect_clips(*g.sink, c.clips);
}

// From the second kill on, detail carries the streak's label, and round is the streak's number, so
// the kill at 47000 opens streak 2. The third kill adds multiKill and the fifth adds rampage. Each
// clip ends 5 s after the streak's last kill; the rampage is saved at 25000, 20 s after its kills.
// Roshan's detail names the team, and matchEnd carries the hero with "win" or "loss".
const DotaCase kDotaCases[] = {
    {"dota2/kill_streaks.json",
     {{"kill", 1, 1, "Juggernaut", {}, 10000},
      {"kill", 1, 2, "Juggernaut", "DOUBLE KILL", 20000},
      {"kill", 1, 3, "Juggernaut", "TRIPLE KILL", 28000},
      {"multiKill", 1, 3, "Juggernaut", "TRIPLE KILL", 28000},
      {"kill", 2, 1, "Juggernaut", {}, 47000},
      {"death", {}, {}, "Juggernaut", {}, 48000}},
     // 19 s of game time after the streak's last kill: a new streak hands the triple over at once.
     {{"Triple Kill \u00B7 Juggernaut", 10000, 33000, 47000}}},
    {"dota2/streak_then_death.json",
     {{"kill", 1, 1, "Juggernaut", {}, 1000},
      {"kill", 1, 2, "Juggernaut", "DOUBLE KILL", 1000},
      {"kill", 1, 3, "Juggernaut", "TRIPLE KILL", 1000},
      {"multiKill", 1, 3, "Juggernaut", "TRIPLE KILL", 1000},
      {"death", {}, {}, "Juggernaut", {}, 2000}},
     // Death 1 s after the kills: saved 4.5 s later (5 s after the kill, less 1 s, plus 0.5 s).
     {{"Triple Kill \u00B7 Juggernaut", 1000, 6000, 6500}}},
    {"dota2/rampage.json",
     {{"kill", 1, 1, "Skeleton King", {}, 5000},
      {"kill", 1, 2, "Skeleton King", "DOUBLE KILL", 5000},
      {"kill", 1, 3, "Skeleton King", "TRIPLE KILL", 5000},
      {"multiKill", 1, 3, "Skeleton King", "TRIPLE KILL", 5000},
      {"kill", 1, 4, "Skeleton King", "ULTRA KILL", 5000},
      {"multiKill", 1, 4, "Skeleton King", "ULTRA KILL", 5000},
      {"kill", 1, 5, "Skeleton King", "RAMPAGE", 5000},
      {"rampage", 1, 5, "Skeleton King", "RAMPAGE", 5000}},
     {{"Rampage \u00B7 Skeleton King", 5000, 10000, 25000}}},
    {"dota2/roshan.json",
     {{"roshan", {}, {}, {}, "dire", 1000}, {"roshan", {}, {}, {}, "radiant", 3000}},
     {}},
    {"dota2/win_then_loss.json",
     {{"matchEnd", {}, {}, "Juggernaut", "win", 1000}, {"matchEnd", {}, {}, "Juggernaut", "loss", 601000}},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, Dota2Replay, ::testing::ValuesIn(kDotaCases));

// The second match, started at 600000, is the one remembered, with its id in digits.
TEST(Dota2Replay, ANumericMatchIdNamesTheSameMatchAsItsDigits) {
  GameSideApp g;
  Json session = load_json(gsi_fixture("dota2/win_then_loss.json"));
  g.dota2->token = session["token"].get<string>();
  replay(g, session, handle_dota2_state);
  EXPECT_EQ(g.dota2->match_id, "7400000002");
  EXPECT_EQ(g.dota2->match_started_ms, at(600000));
}

TEST(Dota2Replay, SpectatingIgnoresThePlayerButNotTheMap) {
  GameSideApp g;
  Json session = load_json(gsi_fixture("dota2/roshan.json"));
  g.dota2->token = session["token"].get<string>();
  // A different steamid on every post makes each one read as spectating, so the player's fields
  // stay empty.
  for (auto& step : session["steps"]) step["post"]["player"]["steamid"] = "76561190000000009";
  replay(g, session, handle_dota2_state);
  EXPECT_TRUE(g.dota2->history.empty());
  EXPECT_FALSE(g.dota2->hero.has_value());
  EXPECT_FALSE(g.dota2->last_kills.has_value());
  EXPECT_EQ(g.dota2->match_id, "7400000001");
  EXPECT_TRUE(g.dota2->last_payload_at.has_value());
}

TEST(Dota2Replay, AutoClipDotaOffRecordsButPlansNothing) {
  GameSideApp g;
  g.switches.auto_clip_dota = false;
  Json session = load_json(gsi_fixture("dota2/rampage.json"));
  g.dota2->token = session["token"].get<string>();
  replay(g, session, handle_dota2_state);
  g.clock->advance_to(700000);
  // All 8 events are kept while no clip is handed over.
  EXPECT_EQ(g.dota2->history.size(), 8u);
  EXPECT_TRUE(g.sink->saved().empty());
}

TEST(Dota2Handler, StreaksUseTheWallClockWithoutAWholeClockTime) {
  GameSideApp g;
  g.dota2->token = "t";
  // Builds a post; clock_time is set only when it is given.
  auto post = [](std::uint32_t kills, Json clock) {
    Json p = {{"map", {{"matchid", "1"}}}, {"player", {{"kills", kills}}}, {"auth", {{"token", "t"}}}};
    if (!clock.is_null()) p["map"]["clock_time"] = clock;
    return p;
  };
  handle_dota2_state(g.app, post(0, nullptr));
  g.clock->advance_to(18000);
  handle_dota2_state(g.app, post(1, 5.5));  // a fraction counts as absent
  g.clock->advance_to(36000);
  handle_dota2_state(g.app, post(2, nullptr));  // 18 s of wall clock: same streak
  g.clock->advance_to(55000);
  handle_dota2_state(g.app, post(3, nullptr));  // 19 s: a new streak
  // The first post only records the memory, and each later post adds one kill. The 18 s gap keeps
  // the streak at 2 kills, and the 19 s gap opens streak 2 with 1 kill.
  ASSERT_EQ(g.dota2->history.size(), 3u);
  EXPECT_EQ(g.dota2->history[1].round_kills, 2u);
  EXPECT_EQ(g.dota2->history[2].round, 2u);
  EXPECT_EQ(g.dota2->history[2].round_kills, 1u);
}

TEST(Dota2RealPosts, NeedTheTokenAndAreReadWhenItIsThere) {
  GameSideApp g;
  g.dota2->token = "0123456789abcdef0123456789abcdef";
  for (const char* f : {"dota2_player_01_hero_selection.json", "dota2_player_02_pre_game.json"}) {
    Json post = load_json(real_post(std::string("dota2/") + f));
    ASSERT_TRUE(post.is_object()) << f;
    g.dota2->last_payload_at.reset();
    handle_dota2_state(g.app, post);  // the captured posts carry no auth block
    EXPECT_FALSE(g.dota2->last_payload_at.has_value());
    // The same post is accepted once an auth block with the configured token is added.
    post["auth"] = {{"token", *g.dota2->token}};
    handle_dota2_state(g.app, post);
    EXPECT_TRUE(g.dota2->last_payload_at.has_value());
  }
  EXPECT_FALSE(g.dota2->match_id.has_value());  // matchid "0" is no match
  EXPECT_EQ(g.dota2->hero, "Beastmaster");
  EXPECT_EQ(g.dota2->game_state, "DOTA_GAMERULES_STATE_PRE_GAME");
  // The pre-game post's kill count of 0 is recorded, and no event is derived from it.
  EXPECT_EQ(g.dota2->last_kills, 0u);
  EXPECT_TRUE(g.dota2->history.empty());
}

}  // namespace
}  // namespace zentrova::gsi
