// The kill list from hand-made summaries, the kill lines of single events and of real demos, and
// their joining.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "demos/demo_forge.h"
#include "movie/lines.h"
#include "movie/summaries.h"
#include "support/temp_home.h"
#include "tickreel/game_event.h"
#include "tickreel/parser/parser.h"
#include "tickreel/stream/byte_source.h"

namespace zentrova::movie {
namespace {

using testing::SummaryMaker;

// The player whose kills most tests collect; five_a_side puts this id on side 2 of round 1.
constexpr PlayerId kLinesPlayer = 1;

// Five a side in round 1 (ticks 1000 to 9000): me and 2..5 on side 2, 11..15 on side 3.
SummaryMaker five_a_side() {
  SummaryMaker m;
  // The calls chain on the same maker: round gives the round's start and end ticks, and each sides
  // call lists the players on one side of that round.
  m.round(1, 1000, 9000).sides(1, 2, {1, 2, 3, 4, 5}).sides(1, 3, {11, 12, 13, 14, 15});
  return m;
}

TEST(CollectKills, FirstKillOfAFullRoundAndItsRecord) {
  SummaryMaker m = five_a_side();
  m.s.names[11] = "Eleven";
  // The arguments read as attacker, victim, tick, round, attacker side and victim side. The lambda
  // then edits the stored kill before collect_kills sees it.
  m.kill(kLinesPlayer, 11, 1640, 1, 2, 3, [](demos::SummaryKill& k) {
    k.weapon = "weapon_ak47";
    k.headshot = true;
  });
  const auto kills = collect_kills(m.s, kLinesPlayer);
  ASSERT_EQ(kills.size(), 1u);
  DemoKill expected;
  // The id joins the tick and the victim id with a dash, so two kills in one tick stay apart when
  // their victims differ.
  expected.id = "1640-11";
  expected.round = 1;
  expected.tick = 1640;
  // (1640 - 1000) ticks / 64 = 10.0 seconds, so the count runs at 64 ticks a second from the
  // round's start.
  expected.seconds_in_round = 10.0;
  expected.victim = 11;
  expected.victim_name = "Eleven";
  // The "weapon_" prefix of the event's name is dropped.
  expected.weapon = "ak47";
  expected.headshot = true;
  expected.mates_alive = 5;
  expected.foes_alive = 5;
  expected.nth_in_round = 1;
  expected.round_kills = 1;
  // The base for one kill in the round is 10, and the headshot adds 6.
  expected.score = 10 + 6;
  expected.bullet = false;
  // Before attach_kill_lines runs, a kill is not a bullet shot and its hit height is the full 1.0.
  expected.hit_height = 1.0;
  EXPECT_EQ(kills[0], expected);
}

TEST(CollectKills, ScoreBaseByKillsInTheRound) {
  const struct {
    std::uint32_t kills;
    double base;
  } cases[] = {{1, 10}, {2, 25}, {3, 40}, {4, 55}, {5, 70}};
  for (const auto& c : cases) {
    SummaryMaker m = five_a_side();
    // Victims 11, 12, ... die 100 ticks apart, all inside round 1 and all on side 3.
    for (std::uint32_t i = 0; i < c.kills; ++i) m.kill(kLinesPlayer, 11 + i, 2000 + 100 * i, 1, 2, 3);
    const auto kills = collect_kills(m.s, kLinesPlayer);
    ASSERT_EQ(kills.size(), c.kills);
    for (std::uint32_t i = 0; i < c.kills; ++i) {
      EXPECT_EQ(kills[i].score, c.base) << c.kills << " kills, kill " << i;
      EXPECT_EQ(kills[i].round_kills, c.kills);
      EXPECT_EQ(kills[i].nth_in_round, i + 1);
      EXPECT_EQ(kills[i].foes_alive, 5 - i);  // the victim counts as alive
      EXPECT_EQ(kills[i].mates_alive, 5u);
    }
  }
}

// This table is checked against the single kill of each case: how the weapon name is stripped, and
// what each flag and each special weapon adds to the base of 10.
TEST(CollectKills, WeaponNamesFlagsAndSpecialWeapons) {
  const struct {
    std::string event_weapon;
    std::string weapon;
    bool headshot, noscope, thrusmoke, inair, blind;
    double score;
  } cases[] = {
      {"ak47", "ak47", false, false, false, false, false, 10},
      {"weapon_knife_karambit", "knife_karambit", false, false, false, false, false, 15},
      {"bayonet", "bayonet", false, false, false, false, false, 15},
      {"knife_t", "knife_t", false, false, false, false, false, 15},
      {"weapon_taser", "taser", false, false, false, false, false, 15},
      {"hegrenade", "hegrenade", false, false, false, false, false, 15},
      {"molotov", "molotov", false, false, false, false, false, 10},
      {"deagle", "deagle", true, false, false, false, false, 21},
      {"ssg08", "ssg08", false, true, true, true, true, 47},
      {"weapon_", "", false, false, false, false, false, 10},
      {"weapon", "weapon", false, false, false, false, false, 10},
      {"", "", false, false, false, false, false, 10},
  };
  for (const auto& c : cases) {
    SummaryMaker m = five_a_side();
    m.kill(kLinesPlayer, 11, 2000, 1, 2, 3, [&](demos::SummaryKill& k) {
      k.weapon = c.event_weapon;
      k.headshot = c.headshot;
      k.noscope = c.noscope;
      k.thrusmoke = c.thrusmoke;
      k.attackerinair = c.inair;
      k.attackerblind = c.blind;
    });
    const auto kills = collect_kills(m.s, kLinesPlayer);
    ASSERT_EQ(kills.size(), 1u) << c.event_weapon;
    EXPECT_EQ(kills[0].weapon, c.weapon) << c.event_weapon;
    EXPECT_EQ(kills[0].score, c.score) << c.event_weapon;
    EXPECT_EQ(kills[0].no_scope, c.noscope);
    EXPECT_EQ(kills[0].through_smoke, c.thrusmoke);
    EXPECT_EQ(kills[0].in_air, c.inair);
    EXPECT_EQ(kills[0].blind, c.blind);
  }
}

TEST(CollectKills, TwoAgainstTwoClutchAndTheLastKillOfAnAce) {
  // Two a side: my mate dies, then I face both foes alone.
  SummaryMaker two;
  two.round(1, 1000, 9000).sides(1, 2, {kLinesPlayer, 2}).sides(1, 3, {11, 12});
  // Foe 11 kills mate 2 at tick 1500, so each of my kills at 1600 and 1700 counts one mate alive,
  // namely me.
  two.kill(11, 2, 1500, 1, 3, 2).kill(kLinesPlayer, 11, 1600, 1, 2, 3).kill(kLinesPlayer, 12, 1700, 1, 2, 3);
  const auto clutch = collect_kills(two.s, kLinesPlayer);
  ASSERT_EQ(clutch.size(), 2u);
  EXPECT_EQ(clutch[0].mates_alive, 1u);
  EXPECT_EQ(clutch[0].foes_alive, 2u);
  // Two kills in the round give the base 25. Being the last alive adds 20 plus 5 for each foe
  // still alive, here 2.
  EXPECT_EQ(clutch[0].score, 25 + 20 + 5 * 2);
  // With one foe left the clutch term is gone.
  EXPECT_EQ(clutch[1].foes_alive, 1u);
  EXPECT_EQ(clutch[1].score, 25);

  SummaryMaker ace = five_a_side();
  // Victims 11 to 15 die at ticks 2110 to 2150, ten ticks apart.
  for (PlayerId v = 11; v <= 15; ++v) ace.kill(kLinesPlayer, v, static_cast<std::uint32_t>(2000 + 10 * v), 1, 2, 3);
  const auto aced = collect_kills(ace.s, kLinesPlayer);
  ASSERT_EQ(aced.size(), 5u);
  EXPECT_EQ(aced.back().foes_alive, 1u);
  EXPECT_EQ(aced.back().round_kills, 5u);
  // At the fifth kill only the victim is left alive, so no clutch term applies, and the score is
  // the five-kill base alone.
  EXPECT_EQ(aced.back().score, 70);
}

// Six mates down in a round that counts five a side (a casual match with more players): the
// count of mates alive stays at 1, and the kill is a clutch.
TEST(CollectKills, MoreMatesDownThanTheTeamSizeNeverWrap) {
  SummaryMaker m;
  m.round(1, 1000, 9000).sides(1, 2, {1, 2, 3, 4, 5, 6, 7, 8}).sides(1, 3, {11, 12, 13, 14, 15, 16, 17, 18});
  // Foe 11 kills mates 2 to 7 at ticks 1102 to 1107, all before my kill at 2000.
  for (PlayerId mate = 2; mate <= 7; ++mate) m.kill(11, mate, static_cast<std::uint32_t>(1100 + mate), 1, 3, 2);
  m.kill(kLinesPlayer, 11, 2000, 1, 2, 3);
  const auto kills = collect_kills(m.s, kLinesPlayer);
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].mates_alive, 1u);
  EXPECT_EQ(kills[0].foes_alive, 5u);
  // The base for one kill is 10. The clutch term is 20 + 5 * 5, because foes_alive stays at the
  // team size of 5 even though side 3 lists eight players.
  EXPECT_EQ(kills[0].score, 10 + 20 + 5 * 5);
}

TEST(CollectKills, SuicidesTeamKillsAndDeathsGiveNoEntry) {
  SummaryMaker m = five_a_side();
  // The last two arguments are the attacker's and the victim's sides. Equal sides mark a team
  // kill, and side 0 stands for a side not known.
  m.kill(kLinesPlayer, 2, 1500, 1, 2, 2);   // a team mate
  m.kill(kLinesPlayer, kLinesPlayer, 1600, 1, 2, 2); // myself
  m.kill(0, kLinesPlayer, 1700, 1, 0, 2);   // the world
  m.kill(11, kLinesPlayer, 1800, 1, 3, 2);  // a foe kills me
  m.kill(kLinesPlayer, 12, 1900, 1, 0, 3);  // no side known for me
  EXPECT_TRUE(collect_kills(m.s, kLinesPlayer).empty());
  EXPECT_TRUE(collect_kills(m.s, 99).empty());  // nobody of that id
}

TEST(CollectKills, RoundOrderTickOrderAndTheRoundStart) {
  SummaryMaker m;
  // Round 1 runs from 1000 to 3000 and round 2 from 3500 to 6000. The kills below are added out of
  // order.
  m.round(1, 1000, 3000).round(2, 3500, 6000);  // no sides seen: five a side
  m.kill(kLinesPlayer, 12, 4000, 2, 3, 2);
  m.kill(kLinesPlayer, 11, 2000, 1, 3, 2);
  m.kill(kLinesPlayer, 13, 3400, 2, 3, 2);  // counted in round 2 before its start
  // The output is sorted by round first and then by tick, whatever order the kills were added in.
  const auto kills = collect_kills(m.s, kLinesPlayer);
  ASSERT_EQ(kills.size(), 3u);
  EXPECT_EQ(kills[0].id, "2000-11");
  EXPECT_EQ(kills[1].id, "3400-13");
  // A kill whose tick lies before its round's start is clamped to 0 seconds rather than counting
  // down below zero.
  EXPECT_EQ(kills[1].seconds_in_round, 0.0);
  EXPECT_EQ(kills[1].nth_in_round, 1u);
  EXPECT_EQ(kills[2].id, "4000-12");
  // (4000 - 3500) / 64 = 7.8125 seconds into round 2.
  EXPECT_EQ(kills[2].seconds_in_round, 7.8125);
  EXPECT_EQ(kills[2].round_kills, 2u);
  EXPECT_EQ(kills[0].mates_alive, 5u);
  // A victim with no entry in the summary's names gets an empty name.
  EXPECT_EQ(kills[0].victim_name, "");
}

TEST(CollectKills, TeamSizeFromTheSidesSeen) {
  SummaryMaker none;
  // With no sides recorded, the team size falls back to 5.
  EXPECT_EQ(team_size(none.s), 5);
  SummaryMaker three;
  three.sides(1, 2, {1, 2}).sides(1, 3, {11}).sides(2, 3, {11, 12, 13});
  // The size is the largest side seen in any round: side 3 of round 2 lists three players.
  EXPECT_EQ(team_size(three.s), 3);
  SummaryMaker ten;
  ten.sides(4, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // A side of ten does not raise the size above 5.
  EXPECT_EQ(team_size(ten.s), 5);
}

// ---- kill lines of single events --------------------------------------------------------

struct EventMaker {
  // Each event made here points back at this map, so the maker must outlive its events.
  tickreel::GameEventDescriptors descriptors;

  // A player_death (or other) event with exactly these keys and values.
  tickreel::DemoGameEvent make(const std::string& name,
                               const std::vector<std::pair<std::string, tickreel::EventValue>>& values) {
    // Each call builds a fresh descriptor whose keys follow the order of values, so key i finds
    // values[i].
    auto d = std::make_shared<tickreel::GameEventDescriptor>();
    d->name = name;
    tickreel::DemoGameEvent e;
    for (std::uint32_t i = 0; i < values.size(); ++i) {
      auto key = std::make_shared<tickreel::GameEventKey>(tickreel::GameEventKey{values[i].first, i, 0});
      d->keys.push_back(key);
      d->keys_by_name[values[i].first] = key;
      e.values.push_back(values[i].second);
    }
    // Ids count up from 1, one new id per call, so earlier events keep their own descriptors.
    const auto id = static_cast<std::int32_t>(descriptors.size() + 1);
    descriptors[id] = d;
    e.id = id;
    e.descriptors = &descriptors;
    return e;
  }
};

// The player list's counts, all players at once, are the sizes of each player's kill list, on
// random summaries with repeated round numbers, kills outside every round and odd sides.
TEST(CollectKills, TheCountsOfEveryPlayerAreTheSizesOfTheirLists) {
  // The fixed seed makes every run draw the same 200 summaries.
  std::mt19937 rng(533);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 200; ++i) {
    SummaryMaker m;
    // Round numbers 1 to 5 may repeat, and kills may name rounds 0 to 6, so some fall in no round
    // at all.
    for (int r = pick(1, 6); r > 0; --r) m.round(static_cast<std::uint32_t>(pick(1, 5)), 0, 1000);
    for (int k = pick(0, 60); k > 0; --k) {
      // Attacker 0, side 0 and equal attacker and victim are all possible, which covers world
      // kills, unknown sides, suicides and team kills.
      m.kill(static_cast<PlayerId>(pick(0, 8)), static_cast<PlayerId>(pick(1, 8)), static_cast<std::uint32_t>(pick(0, 999)),
             static_cast<std::uint32_t>(pick(0, 6)), static_cast<std::uint8_t>(pick(0, 4)),
             static_cast<std::uint8_t>(pick(0, 4)));
    }
    const auto counts = kill_counts(m.s);
    for (PlayerId p = 0; p <= 8; ++p) {
      const auto it = counts.find(p);
      // A player missing from kill_counts must have an empty kill list.
      EXPECT_EQ(it == counts.end() ? 0 : it->second, collect_kills(m.s, p).size()) << i << " player " << p;
    }
  }
}

// 1,000 rounds, 50,000 kills (a thousand of them in one round) among 1,000 players: the kill
// list of a player and the counts of all cost time in proportion to the kills (compared round by
// round with every kill, a list takes 5 * 10^7 steps, and the player list took that for every
// player). The bound is generous.
TEST(CollectKills, ManyRoundsKillsAndPlayersInTimeProportionalToTheirNumber) {
  // Each round r spans ticks r*100 to r*100+90.
  constexpr std::uint32_t kRounds = 1000, kKills = 50000, kPlayers = 1000;
  SummaryMaker m;
  for (std::uint32_t r = 1; r <= kRounds; ++r) m.round(r, r * 100, r * 100 + 90);
  for (std::uint32_t i = 0; i < kKills; ++i) {
    // Because 1000 is even, a and v always differ in parity, so the sides 2 + a%2 and 2 + v%2
    // always differ and every kill is against a foe.
    const PlayerId a = 1 + i % kPlayers, v = 1 + (i * 7 + 3) % kPlayers;
    // Every 50th kill goes to round 4, which gives 1,000 kills in that one round. Every tick,
    // round*100 + 20 + i%60, lies inside its round's span.
    const std::uint32_t round = i % 50 == 0 ? 4 : 1 + i % kRounds;
    m.kill(a, v, round * 100 + 20 + i % 60, round, static_cast<std::uint8_t>(2 + a % 2), static_cast<std::uint8_t>(2 + v % 2));
  }
  for (PlayerId p = 1; p <= kPlayers; ++p) m.s.names[p] = "p" + std::to_string(p);

  const auto started = std::chrono::steady_clock::now();
  const auto counts = kill_counts(m.s);
  std::size_t listed = 0;
  // Only every 100th player, ten in all, gets a list. The counts cover all players at once.
  for (PlayerId p = 1; p <= kPlayers; p += 100) listed += collect_kills(m.s, p).size();
  const auto took = std::chrono::steady_clock::now() - started;

  std::size_t counted = 0;
  for (PlayerId p = 1; p <= kPlayers; p += 100) counted += counts.at(p);
  EXPECT_EQ(listed, counted);
  EXPECT_GT(listed, 0u);
  // The timed part covers kill_counts and the ten lists only.
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(KillLineEvents, ValuesDefaultsAndKeys) {
  using V = tickreel::EventValue;
  // Ten units of event distance, scaled by 39.37007874015748 each, as the code stores them.
  const double metres10 = 10.0 * 39.37007874015748;
  const struct {
    std::string what;
    std::string name;
    std::vector<std::pair<std::string, V>> values;
    // The slot is the user id plus 1: user 3 is keyed at slot 4.
    std::optional<std::uint32_t> slot;  // none: no line stored
    KillLine line;
  } cases[] = {
      {"full", "player_death",
       {{"userid", V(std::int32_t{3})}, {"penetrated", V(std::int32_t{1})}, {"distance", V(10.0f)},
        {"hitgroup", V(std::int32_t{2})}},
       4, {1, metres10, 2}},
      {"negative count", "player_death", {{"userid", V(std::int32_t{3})}, {"penetrated", V(std::int32_t{-3})}}, 4,
       {0, std::nullopt, std::nullopt}},
      {"no keys but the user", "player_death", {{"userid", V(std::int32_t{3})}}, 4, {-1, std::nullopt, std::nullopt}},
      {"count as text", "player_death", {{"userid", V(std::int32_t{3})}, {"penetrated", V(std::string("1"))}}, 4,
       {-1, std::nullopt, std::nullopt}},
      {"zero and negative distance, negative group", "player_death",
       {{"userid", V(std::int32_t{3})}, {"distance", V(0.0f)}, {"hitgroup", V(std::int32_t{-1})}}, 4,
       {-1, std::nullopt, std::nullopt}},
      {"distance not a float", "player_death", {{"userid", V(std::int32_t{3})}, {"distance", V(std::int32_t{10})}}, 4,
       {-1, std::nullopt, std::nullopt}},
      {"group zero", "player_death", {{"userid", V(std::int32_t{3})}, {"hitgroup", V(std::int32_t{0})}}, 4,
       {-1, std::nullopt, 0}},
      {"user id past one byte", "player_death", {{"userid", V(std::int32_t{0x1FF})}}, 256, {-1, std::nullopt, std::nullopt}},
      {"no user id", "player_death", {{"penetrated", V(std::int32_t{0})}}, std::nullopt, {}},
      {"negative user id", "player_death", {{"userid", V(std::int32_t{-1})}}, std::nullopt, {}},
      {"user id as text", "player_death", {{"userid", V(std::string("3"))}}, std::nullopt, {}},
      {"another event", "player_hurt", {{"userid", V(std::int32_t{3})}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EventMaker maker;
    tickreel::ParserContext ctx;
    ctx.tick = 777;
    KillLines lines;
    on_kill_event(lines, ctx, maker.make(c.name, c.values));
    if (!c.slot) {
      EXPECT_TRUE(lines.by_key.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(lines.by_key.size(), 1u) << c.what;
    // Lines are keyed by the tick of the parser context together with the slot.
    auto it = lines.by_key.find({777, *c.slot});
    ASSERT_NE(it, lines.by_key.end()) << c.what;
    EXPECT_EQ(it->second, c.line) << c.what;
  }
}

TEST(KillLineEvents, ALaterEventWithTheSameKeyReplacesTheLine) {
  using V = tickreel::EventValue;
  EventMaker maker;
  tickreel::ParserContext ctx;
  ctx.tick = 50;
  KillLines lines;
  on_kill_event(lines, ctx, maker.make("player_death", {{"userid", V(std::int32_t{2})}, {"hitgroup", V(std::int32_t{1})}}));
  // Same tick and same user: the second event overwrites the first, so the hit group becomes 6.
  on_kill_event(lines, ctx, maker.make("player_death", {{"userid", V(std::int32_t{2})}, {"hitgroup", V(std::int32_t{6})}}));
  ctx.tick = 51;
  // A new tick makes a separate entry, and this event has no hit group.
  on_kill_event(lines, ctx, maker.make("player_death", {{"userid", V(std::int32_t{2})}}));
  ASSERT_EQ(lines.by_key.size(), 2u);
  EXPECT_EQ(lines.by_key.at({50, 3}).hitgroup, 6);
  EXPECT_FALSE(lines.by_key.at({51, 3}).hitgroup);
}

// ---- kill lines of demos ----------------------------------------------------------------

const std::filesystem::path& real_demo() {
  // The path is built once and shared by every test that reads the demo.
  static const std::filesystem::path p = zentrova::testing::shared_dir() / "demos/cs2_14090.dem";
  return p;
}

TEST(ReadKillLines, TheRecordedKillsOfARealDemo) {
  // cs2_14090.dem records two kills: at tick 363 of userid 0 (galilar, hit group 5, 15.096063 m)
  // and at tick 464 of userid 6 (ak47, hit group 7, 8.685593 m), both through no surface.
  for (const KillLines& lines : {read_kill_lines(real_demo()), spawn_kill_lines_reader(real_demo())}) {
    ASSERT_EQ(lines.by_key.size(), 2u);
    // User id 0 maps to slot 1, and user id 6 to slot 7.
    const KillLine& first = lines.by_key.at({363, 1});
    EXPECT_EQ(first.penetrated, 0);
    ASSERT_TRUE(first.distance);
    // The float distance is widened to double before scaling, so the expected value matches to the
    // last bit.
    EXPECT_DOUBLE_EQ(*first.distance, static_cast<double>(15.096063f) * 39.37007874015748);
    EXPECT_EQ(first.hitgroup, 5);
    const KillLine& second = lines.by_key.at({464, 7});
    EXPECT_DOUBLE_EQ(*second.distance, static_cast<double>(8.685593f) * 39.37007874015748);
    EXPECT_EQ(second.hitgroup, 7);
  }
}

// The demo with the kind of its 300th command made unknown: the read fails in the middle.
tickreel::Bytes broken_in_the_middle(tickreel::Bytes b) {
  // Reading starts at byte 16, and n counts the commands passed so far.
  std::size_t pos = 16, n = 0;
  // Each varint stores 7 bits per byte, lowest group first. A byte below 0x80 ends the number.
  auto varint = [&] {
    std::uint64_t x = 0;
    for (unsigned s = 0;; s += 7) {
      const std::uint8_t c = b[pos++];
      x |= std::uint64_t{c & 0x7Fu} << s;
      if (c < 0x80) return x;
    }
  };
  while (pos < b.size()) {
    const std::size_t start = pos;
    // The first two varints of each command are read only to move past them. The third gives the
    // size of the payload to skip.
    varint();
    varint();
    const std::uint64_t size = varint();
    if (++n == 300) {
      // 0x3F is below 0x80, so the first varint stays one byte long, and every later offset in the
      // file is unchanged.
      b[start] = 0x3F;
      break;
    }
    pos += size;
  }
  return b;
}

TEST(ReadKillLines, FailuresGiveNoLines) {
  zentrova::testing::TempDir dir;
  const auto good = zentrova::testing::read_bytes(real_demo());
  const auto write = [&](const std::string& name, const tickreel::Bytes& bytes) {
    zentrova::testing::write_bytes(dir.path() / name, bytes);
    return dir.path() / name;
  };
  const struct {
    std::string what;
    std::filesystem::path path;
    std::string diagnostic;
  } cases[] = {
      {"missing file", dir.path() / "none.dem", ""},
      {"not a demo", write("text.dem", tickreel::Bytes{'h', 'e', 'l', 'l', 'o'}), ""},
      {"cut short", write("cut.dem", tickreel::Bytes(good.begin(), good.begin() + 1000)), ""},
      {"broken in the middle", write("broken.dem", broken_in_the_middle(good)),
       "demo movie: could not read the kill lines: "},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // Each case goes through the spawned reader, with stderr captured.
    const KillLines lines = spawn_kill_lines_reader(c.path);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Every failure yields an empty set of lines. Only the break in the middle prints anything.
    EXPECT_TRUE(lines.by_key.empty()) << c.what;
    if (c.diagnostic.empty()) {
      EXPECT_EQ(err, "") << c.what;
    } else {
      // rfind(prefix, 0) == 0 checks that the message starts with the prefix, and exactly one line
      // must be printed.
      EXPECT_EQ(err.rfind(c.diagnostic, 0), 0u) << c.what << ": " << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
  // A raised stop flag ends the read quietly.
  std::atomic<bool> stop{true};
  ::testing::internal::CaptureStderr();
  // With stop already true, the read returns nothing and prints nothing.
  EXPECT_TRUE(read_kill_lines(real_demo(), &stop).by_key.empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- joining ---------------------------------------------------------------------------

TEST(AttachKillLines, BulletCameraAndHitHeight) {
  // Round 1 (0 to 5000) and the last round 2 (5000 to 10000); the victim 11 has slot 4.
  SummaryMaker m;
  m.round(1, 0, 5000).round(2, 5000, 10000);
  // Kill lines are looked up by the victim's slot, so victim 11 is found at slot 4.
  m.s.slots[11] = 4;
  const auto line = [](std::int32_t penetrated, std::optional<double> distance, std::optional<std::int32_t> group) {
    return KillLine{penetrated, distance, group};
  };
  const struct {
    std::string what;
    std::string weapon = "ak47";
    std::uint32_t tick = 1000;
    std::uint32_t round = 1;
    bool headshot = false;
    bool smoke = false;
    std::optional<KillLine> line;
    // The rows show that a bullet needs a kill line with 0 surfaces, a gun rather than a knife,
    // taser or grenade, no smoke, a distance of 250 to 3000 units when one is given, and a kill
    // before the last second of the last round.
    bool bullet;
    // From the rows: group 1 gives 1.0, 2 gives 0.78, 3 gives 0.62, 4 and 5 give 0.75, 6 and 7
    // give 0.3, and 8 gives 0.93. Group 0, group 10 and a missing group give 0.78, or 1.0 on a
    // headshot.
    double height;
  } cases[] = {
      {"a clean rifle kill", "ak47", 1000, 1, false, false, line(0, std::nullopt, 1), true, 1.0},
      {"no count of surfaces", "ak47", 1000, 1, false, false, line(-1, std::nullopt, 2), false, 0.78},
      {"through a wall", "ak47", 1000, 1, false, false, line(2, std::nullopt, 3), false, 0.62},
      {"at 250 units", "awp", 1000, 1, false, false, line(0, 250.0, 4), true, 0.75},
      {"at 3000 units", "awp", 1000, 1, false, false, line(0, 3000.0, 5), true, 0.75},
      {"at 249.9 units", "awp", 1000, 1, false, false, line(0, 249.9, 6), false, 0.3},
      {"at 3000.1 units", "awp", 1000, 1, false, false, line(0, 3000.1, 7), false, 0.3},
      {"a silenced rifle", "m4a1_silencer_off", 1000, 1, false, false, line(0, 900.0, 8), true, 0.93},
      {"a knife", "knife", 1000, 1, false, false, line(0, 300.0, 1), false, 1.0},
      {"the taser", "taser", 1000, 1, false, false, line(0, 300.0, 1), false, 1.0},
      {"a grenade", "hegrenade", 1000, 1, false, false, line(0, 300.0, 1), false, 1.0},
      {"through smoke", "ak47", 1000, 1, false, true, line(0, 300.0, 1), false, 1.0},
      {"no line, headshot", "ak47", 1000, 1, true, false, std::nullopt, false, 1.0},
      {"no line", "ak47", 1000, 1, false, false, std::nullopt, false, 1.0},
      {"group 0, headshot", "ak47", 1000, 1, true, false, line(0, std::nullopt, 0), true, 1.0},
      {"group 0", "ak47", 1000, 1, false, false, line(0, std::nullopt, 0), true, 0.78},
      {"group 10", "ak47", 1000, 1, false, false, line(0, std::nullopt, 10), true, 0.78},
      {"no group, headshot", "ak47", 1000, 1, true, false, line(0, std::nullopt, std::nullopt), true, 1.0},
      {"last second of the last round", "ak47", 9936, 2, false, false, line(0, std::nullopt, 3), false, 0.62},
      {"just before it", "ak47", 9935, 2, false, false, line(0, std::nullopt, 3), true, 0.62},
      {"last second of another round", "ak47", 4990, 1, false, false, line(0, std::nullopt, 3), true, 0.62},
  };
  for (const auto& c : cases) {
    DemoKill k = zentrova::testing::demo_kill(c.tick, c.round, 11);
    k.weapon = c.weapon;
    k.headshot = c.headshot;
    k.through_smoke = c.smoke;
    KillLines lines;
    if (c.line) lines.by_key[{c.tick, 4}] = *c.line;
    // Lines of other kills never match.
    lines.by_key[{c.tick + 1, 4}] = line(0, std::nullopt, 1);
    lines.by_key[{c.tick, 5}] = line(0, std::nullopt, 1);
    // The first decoy shares slot 4 and sits one tick later. The second shares the tick but uses
    // slot 5.
    const auto out = attach_kill_lines({k}, m.s, lines);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bullet, c.bullet) << c.what;
    EXPECT_EQ(out[0].hit_height, c.height) << c.what;
  }
}

TEST(AttachKillLines, OrderKeptAndVictimsWithoutASlot) {
  SummaryMaker m;
  m.round(1, 0, 5000).round(2, 5000, 10000);
  m.s.slots[11] = 4;
  KillLines lines;
  lines.by_key[{1000, 4}] = KillLine{0, std::nullopt, 2};
  lines.by_key[{2000, 4}] = KillLine{0, std::nullopt, 2};
  std::vector<DemoKill> kills{zentrova::testing::demo_kill(2000, 1, 11), zentrova::testing::demo_kill(1000, 1, 12),
                              zentrova::testing::demo_kill(1000, 1, 11)};
  for (auto& k : kills) k.weapon = "ak47";
  // The output keeps the input order rather than sorting by tick.
  const auto out = attach_kill_lines(kills, m.s, lines);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, "2000-11");
  EXPECT_TRUE(out[0].bullet);
  EXPECT_EQ(out[1].id, "1000-12");  // no slot for 12
  // Victim 12 has no slot, so no line is found and the defaults stay: no bullet and a height of
  // 1.0.
  EXPECT_FALSE(out[1].bullet);
  EXPECT_EQ(out[1].hit_height, 1.0);
  EXPECT_TRUE(out[2].bullet);
  // The kill at tick 1000 on slot 4 finds group 2, which gives 0.78.
  EXPECT_EQ(out[2].hit_height, 0.78);
}

TEST(PlayerIds, DecimalTextOnly) {
  const struct {
    std::string text;
    std::optional<PlayerId> id;
  } cases[] = {
      {"76561197966986733", 76561197966986733ull},
      {"+76561197966986733", 76561197966986733ull},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_player_id(c.text), c.id) << c.text;
}

}  // namespace
}  // namespace zentrova::movie
