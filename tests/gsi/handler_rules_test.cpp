// One test (or table row) per rule of the two game-state handlers that the session replays
// do not pin down on their own: each post sequence here makes exactly that rule decide.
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

// Each test copies this value into the handler's token before posting, so the auth token in every
// built post matches the configured one.
const string kToken = "0123456789abcdef0123456789abcdef";
// The same id is sent as the provider's steamid and as the player's default steamid, so by default
// the posted player is the local player.
const string kSteamId = "76561190000000001";

// ---- Counter-Strike 2 ---------------------------------------------------------------------

struct Cs2Player {
  // Aggregate order matters: Cs2Player{10, 0, 2, 2} means 10 match kills, 0 deaths, 2 kills this
  // round and 2 headshots this round. The first two fields go into match_stats and the next two
  // into the player state.
  std::uint32_t kills = 0;
  std::uint32_t deaths = 0;
  std::uint32_t round_kills = 0;
  std::uint32_t round_killhs = 0;
  optional<string> steamid = kSteamId;
};

// The defaults describe a live competitive round 5 on de_mirage with a provider, no round block
// and no player. Designated initializers in the tests must name fields in this declaration order.
struct Cs2Post {
  optional<std::uint32_t> map_round = 5;
  string map_phase = "live";
  string mode = "competitive";
  string map_name = "de_mirage";
  optional<string> round_phase;
  optional<Cs2Player> player;
  bool provider = true;
};

// Unset optionals are left out of the JSON entirely rather than written as null, so each test
// controls which blocks a post carries.
Json cs2_json(const Cs2Post& p) {
  Json j = {{"auth", {{"token", kToken}}}};
  if (p.provider) j["provider"] = {{"name", "Counter-Strike: Global Offensive"}, {"steamid", kSteamId}};
  j["map"] = {{"name", p.map_name}, {"phase", p.map_phase}, {"mode", p.mode}};
  if (p.map_round) j["map"]["round"] = *p.map_round;
  if (p.round_phase) j["round"] = {{"phase", *p.round_phase}};
  if (p.player) {
    // Health and the single active weapon are fixed, so only the kill, death and headshot counters
    // vary between posts.
    Json player = {{"state", {{"health", 100}, {"round_kills", p.player->round_kills}, {"round_killhs", p.player->round_killhs}}},
                   {"match_stats", {{"kills", p.player->kills}, {"deaths", p.player->deaths}}},
                   {"weapons", {{"weapon_1", {{"name", "weapon_ak47"}, {"state", "active"}}}}}};
    // With an empty steamid the player block has no steamid key at all.
    if (p.player->steamid) player["steamid"] = *p.player->steamid;
    j["player"] = std::move(player);
  }
  return j;
}

struct Step {
  // This is an absolute time on the fake clock, not a gap from the previous step.
  std::uint64_t at_ms;
  Json post;
};

// The fake clock is moved before each call so that the handler reads that step's time. Steps run
// in vector order.
void play(GameSideApp& g, const std::vector<Step>& steps, void (*handler)(const host::App&, const Json&)) {
  for (const auto& s : steps) {
    g.clock->advance_to(s.at_ms);
    handler(g.app, s.post);
  }
}

std::vector<string> kinds(const EventHistory& history) {
  std::vector<string> out;
  for (const auto& e : history) out.push_back(e.kind);
  return out;
}

std::size_t kills_in(const EventHistory& history) {
  std::size_t n = 0;
  // The bool adds 0 or 1, so both kill kinds count toward the total.
  for (const auto& e : history) n += e.kind == "kill" || e.kind == "headshot";
  return n;
}

// The round-6 post has round_killhs 1, below the earlier 2. The final kill is expected to be a
// headshot, and that holds only if the player-less round start at 2000 cleared the count from
// round 5.
TEST(Cs2Rules, ARoundStartForgetsTheLastRoundsHeadshots) {
  GameSideApp g;
  g.cs2->token = kToken;
  play(g,
       {{0, cs2_json({.round_phase = "live", .player = Cs2Player{10, 0, 2, 2}})},
        {1000, cs2_json({.round_phase = "over"})},
        // The new round begins in a post that carries no player.
        {2000, cs2_json({.map_round = 6, .round_phase = "live"})},
        {3000, cs2_json({.map_round = 6, .round_phase = "live", .player = Cs2Player{11, 0, 1, 1}})}},
       handle_cs2_state);
  ASSERT_FALSE(g.cs2->history.empty());
  EXPECT_EQ(g.cs2->history.back().kind, "headshot");
}

// The before post runs at 0 ms and the after post at 5000 ms. new_match says whether match_id must
// change, which in turn sets whether match_started_ms must move to 5000.
struct NewMatchRow {
  const char* name;
  Cs2Post before;
  Cs2Post after;
  bool new_match;
};

TEST(Cs2Rules, WhatStartsANewMatch) {
  // That is 20 kills and 15 deaths with no kills this round, so no row produces kill events of its
  // own.
  const Cs2Player stats{20, 15, 0, 0};
  const NewMatchRow rows[] = {
      {"the round number going backwards (as it does in real sessions)",
       {.map_round = 10, .player = stats},
       {.map_round = 3, .player = stats},
       true},
      {"leaving the game-over phase on the same map",
       {.map_round = 24, .map_phase = "gameover", .player = stats},
       {.map_round = 24, .map_phase = "warmup", .player = stats},
       true},
      {"the statistics going backwards", {.map_round = 10, .player = stats}, {.map_round = 10, .player = Cs2Player{3, 15}}, true},
      {"another map", {.map_round = 10, .player = stats}, {.map_round = 10, .map_name = "de_nuke", .player = stats}, true},
      {"the next round", {.map_round = 10, .player = stats}, {.map_round = 11, .player = stats}, false},
      {"staying in the game-over phase",
       {.map_round = 24, .map_phase = "gameover", .player = stats},
       {.map_round = 24, .map_phase = "gameover", .player = stats},
       false},
  };
  // Each row gets a fresh app, so no row sees the match state left by another.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GameSideApp g;
    g.cs2->token = kToken;
    play(g, {{0, cs2_json(row.before)}}, handle_cs2_state);
    const string first = g.cs2->match_id;
    play(g, {{5000, cs2_json(row.after)}}, handle_cs2_state);
    EXPECT_EQ(g.cs2->match_id != first, row.new_match) << first << " then " << g.cs2->match_id;
    EXPECT_EQ(g.cs2->match_started_ms, at(row.new_match ? 5000 : 0));
  }
}

// Without the provider block there is no provider steamid to compare with. The player is still
// tracked: the first post gives roundStart, and round_kills rising to 1 with no headshot gives a
// plain kill.
TEST(Cs2Rules, WithoutAProviderSteamIdThePlayerIsTheLocalOne) {
  GameSideApp g;
  g.cs2->token = kToken;
  play(g,
       {{0, cs2_json({.round_phase = "live", .player = Cs2Player{0, 0}, .provider = false})},
        {1000, cs2_json({.round_phase = "live", .player = Cs2Player{1, 0, 1, 0}, .provider = false})}},
       handle_cs2_state);
  EXPECT_EQ(kinds(g.cs2->history), (std::vector<string>{"roundStart", "kill"}));
}

TEST(Cs2Rules, AChainGoesOnForKillsAtMostTenSecondsApart) {
  // The rows are gap and expected chain. Gaps of 9999 and 10000 ms continue the chain to 2, and
  // 10001 ms restarts it at 1, so the 10-second limit is inclusive.
  const std::pair<std::uint64_t, std::uint32_t> rows[] = {{9999, 2}, {10000, 2}, {10001, 1}};
  for (const auto& [gap, chain] : rows) {
    SCOPED_TRACE("gap " + std::to_string(gap) + " ms");
    GameSideApp g;
    g.cs2->token = kToken;
    // Deathmatch is used, so the two kills fall in one round and only the time gap between them
    // decides the chain.
    Cs2Post dm{.map_round = 1, .mode = "deathmatch", .round_phase = "live"};
    dm.player = Cs2Player{0, 0};
    Cs2Post one = dm, two = dm;
    one.player = Cs2Player{1, 0, 1};
    two.player = Cs2Player{2, 0, 2};
    // The first kill is at 1000 ms and the second at 1000 + gap.
    play(g, {{0, cs2_json(dm)}, {1000, cs2_json(one)}, {1000 + gap, cs2_json(two)}}, handle_cs2_state);
    EXPECT_EQ(g.cs2->chain_kills, chain);
  }
}

// ---- both games ---------------------------------------------------------------------------

TEST(HandlerRules, OnePostGivesAtMostAHundredKills) {
  {
    GameSideApp g;
    g.cs2->token = kToken;
    play(g,
         {{0, cs2_json({.round_phase = "live", .player = Cs2Player{0, 0}})},
          {1000, cs2_json({.round_phase = "live", .player = Cs2Player{100000, 0, 5}})}},
         handle_cs2_state);
    // A jump from 0 to 100000 kills in one post gives only kMaxKillsPerPost kill or headshot
    // events.
    EXPECT_EQ(kills_in(g.cs2->history), kMaxKillsPerPost);
  }
  {
    GameSideApp g;
    g.dota2->token = kToken;
    // This minimal Dota post has no hero block, so the cap is checked without anything that
    // dota_json adds.
    auto post = [](std::uint32_t kills) {
      return Json{{"auth", {{"token", kToken}}},
                  {"map", {{"matchid", "7000000001"}, {"game_state", "DOTA_GAMERULES_STATE_GAME_IN_PROGRESS"}, {"clock_time", 100}}},
                  {"player", {{"kills", kills}, {"deaths", 0}}}};
    };
    play(g, {{0, post(0)}, {1000, post(100000)}}, handle_dota2_state);
    EXPECT_EQ(kills_in(g.dota2->history), kMaxKillsPerPost);
  }
  // This pins the cap at 100 so that the two checks above cannot pass with a changed constant.
  EXPECT_EQ(kMaxKillsPerPost, 100u);
}

// ---- Dota 2 -------------------------------------------------------------------------------

struct DotaPost {
  string matchid = "7000000001";
  string state = "DOTA_GAMERULES_STATE_GAME_IN_PROGRESS";
  // The default game clock is 100 s into the match. Tests raise it between posts.
  std::int64_t clock = 100;
  std::uint32_t kills = 0;
  std::uint32_t deaths = 0;
  optional<string> win_team;
  optional<string> team_name;
  optional<std::int64_t> roshan_at;
};

Json dota_json(const DotaPost& p) {
  Json j = {{"auth", {{"token", kToken}}},
            {"map", {{"matchid", p.matchid}, {"game_state", p.state}, {"clock_time", p.clock}}},
            {"player", {{"kills", p.kills}, {"deaths", p.deaths}}},
            {"hero", {{"name", "npc_dota_hero_axe"}}}};
  if (p.win_team) j["map"]["win_team"] = *p.win_team;
  if (p.team_name) j["player"]["team_name"] = *p.team_name;
  if (p.roshan_at) {
    // The roshan event carries its own game_time. Tests repeat the same time to check duplicate
    // handling.
    j["events"] = Json::array({{{"event_type", "roshan_killed"}, {"game_time", *p.roshan_at}, {"killed_by_team", "radiant"}}});
  }
  return j;
}

// There are kills at 105 and 110, a death at 112, then a kill at 115. The last event's round_kills
// is 1 because the death restarted the streak count, which would otherwise have reached 3.
TEST(Dota2Rules, ADeathEndsTheStreak) {
  GameSideApp g;
  g.dota2->token = kToken;
  play(g,
       {{0, dota_json({.clock = 100})},
        {1000, dota_json({.clock = 105, .kills = 1})},
        {2000, dota_json({.clock = 110, .kills = 2})},
        {3000, dota_json({.clock = 112, .kills = 2, .deaths = 1})},
        {4000, dota_json({.clock = 115, .kills = 3, .deaths = 1})}},
       handle_dota2_state);
  ASSERT_EQ(kinds(g.dota2->history), (std::vector<string>{"kill", "kill", "death", "kill"}));
  EXPECT_EQ(g.dota2->history.back().round_kills, 1u);
}

TEST(Dota2Rules, ANewMatchForgetsTheKillsOfTheLastOne) {
  GameSideApp g;
  g.dota2->token = kToken;
  // Match 1 ends with 1 kill, and match 2's first post shows 4. No kill events are expected, so
  // the 4 must be taken as a starting point and not as 3 new kills.
  play(g,
       {{0, dota_json({.kills = 1})},
        // The next match's first post: its kills are where it starts, not kills of ours.
        {60000, dota_json({.matchid = "7000000002", .kills = 4})}},
       handle_dota2_state);
  EXPECT_EQ(kills_in(g.dota2->history), 0u);
}

TEST(Dota2Rules, ANewMatchForgetsTheRoshansItSaw) {
  GameSideApp g;
  g.dota2->token = kToken;
  // The first two posts report the same roshan at game time 900, which gives one event. The new
  // match reports 900 again, which must give a second event.
  play(g,
       {{0, dota_json({.roshan_at = 900})},
        {1000, dota_json({.roshan_at = 900})},
        {60000, dota_json({.matchid = "7000000002", .roshan_at = 900})}},
       handle_dota2_state);
  EXPECT_EQ(kinds(g.dota2->history), (std::vector<string>{"roshan", "roshan"}));
}

TEST(Dota2Rules, TheMatchEndSaysWinLossOrTheWinningTeamAsSent) {
  struct Row {
    optional<string> win;
    optional<string> team;
    optional<string> detail;
  };
  // The rows are win_team, team_name and expected detail. A matching team gives "win", a different
  // team "loss", and "none" passes through. With no team_name the winner is reported as sent, and
  // with no win_team there is no detail.
  const Row rows[] = {
      {"radiant", "radiant", "win"}, {"dire", "radiant", "loss"},  {"none", "radiant", "none"},
      {"radiant", {}, "radiant"},    {{}, "radiant", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.win.value_or("-") + "/" + row.team.value_or("-"));
    GameSideApp g;
    g.dota2->token = kToken;
    play(g,
         {{0, dota_json({})},
          {1000, dota_json({.state = "DOTA_GAMERULES_STATE_POST_GAME", .win_team = row.win, .team_name = row.team})}},
         handle_dota2_state);
    // The first post yields no events, so the post-game post must yield exactly one matchEnd.
    ASSERT_EQ(kinds(g.dota2->history), std::vector<string>{"matchEnd"});
    EXPECT_EQ(g.dota2->history.back().detail, row.detail);
  }
}

TEST(Dota2Rules, TheMatchEndHurriesAPendingClip) {
  GameSideApp g;
  g.dota2->token = kToken;
  play(g,
       {{0, dota_json({.clock = 100})},
        {1000, dota_json({.clock = 101, .kills = 1})},
        {2000, dota_json({.clock = 102, .kills = 2})},
        {3000, dota_json({.clock = 103, .kills = 3})},
        {4000, dota_json({.state = "DOTA_GAMERULES_STATE_POST_GAME", .clock = 104, .kills = 3, .win_team = "radiant",
                          .team_name = "radiant"})}},
       handle_dota2_state);
  // Running the clock well past any 20-second wait lets every pending clip save finish before the
  // check.
  g.clock->advance_to(60000);
  auto saved = g.sink->saved();
  ASSERT_EQ(saved.size(), 1u);
  // The triple's clip ends 5 s after its last kill; the match end sends it 0.5 s after that
  // instead of 20 s after the kill.
  EXPECT_EQ(saved[0].saved_at_offset_ms, 8500u);
}

}  // namespace
}  // namespace zentrova::gsi
