// The event history's limits, the events sidecar's exact bytes and the sidecar reader.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "gsi/events_file.h"
#include "gsi_test_support.h"

namespace zentrova::gsi {
namespace {

// Builds a bare event of the given kind at an absolute millisecond time, with every optional field
// left empty, so each test sets only the fields it checks.
GameEvent ev(const char* kind, std::uint64_t at_ms) {
  GameEvent e;
  e.kind = kind;
  e.at_ms = at_ms;
  return e;
}

// Events sit at 50,000,000 to 50,020,000 and are pruned at 50,030,000, so none is old enough to
// go; the count limit alone removes the oldest one, leaving the event at 50,000,001 in front.
TEST(EventHistory, KeepsTheNewest20000) {
  EventHistory h;
  for (std::uint64_t i = 0; i < 20001; ++i) h.push_back(ev("kill", 50'000'000 + i));
  prune_event_history(h, 50'030'000);
  ASSERT_EQ(h.size(), 20000u);
  EXPECT_EQ(h.front().at_ms, 50'000'001u);
}

TEST(EventHistory, DropsWhatIsMoreThanThreeHoursOld) {
  const std::uint64_t now = 100'000'000;
  // The age limit is 10,800,000 ms and is inclusive: "b", exactly that old, stays, and "a", one
  // millisecond older, is dropped.
  EventHistory h{ev("a", now - 10'800'001), ev("b", now - 10'800'000), ev("c", now)};
  prune_event_history(h, now);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.front().kind, "b");
  // Early in the epoch only surplus entries go.
  EventHistory early{ev("a", 0), ev("b", 5)};
  // With now at 10,000,000 the three-hour cutoff lies before time zero, and the events at 0 and 5
  // ms both stay.
  prune_event_history(early, 10'000'000);
  EXPECT_EQ(early.size(), 2u);
}

// The span runs from 1000 to 4000 ms and both ends count: 999 and 4001 are left out, 1000 and 4000
// are kept. Each "t" is in seconds from the span's start, so 2234 gives 1.234 and 4000 gives 3.0.
TEST(EventsSidecar, IsWrittenByteForByte) {
  zentrova::testing::TempDir dir;
  EventHistory h;
  h.push_back(ev("roundStart", 999));  // a millisecond before the span
  GameEvent k = ev("kill", 1000);
  k.round = 3;
  k.round_kills = 1;
  k.weapon = "ak47";
  h.push_back(k);
  GameEvent end = ev("roundEnd", 2234);
  end.round = 3;
  end.detail = "C\"T\\\x01\n\xC3\xA9";
  h.push_back(end);
  h.push_back(ev("bomb", 4000));  // the span's end is included
  h.push_back(ev("death", 4001));
  // The sidecar goes next to the clip, with the .mp4 extension replaced by .events.json.
  const fs::path clip = dir.path() / "Zentrova_2026-01-01_10-00-00.mp4";
  // The map keeps its surrounding spaces in the output, and MatchHead{"de_dust2-5", 5} becomes the
  // match object with its id and startedAtMs.
  ASSERT_EQ(write_clip_events(clip, "cs2", std::string(" de_dust2 "), MatchHead{"de_dust2-5", 5}, h,
                              sys_from_ms(1000), sys_from_ms(4000)),
            EventsWrite::written);
  auto text = read_file(dir.path() / "Zentrova_2026-01-01_10-00-00.events.json");
  ASSERT_TRUE(text);
  // Empty optional fields are left out rather than written as null, and whole seconds still carry
  // one decimal, as 0.0 and 3.0.
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 2,\n"
            "  \"game\": \"cs2\",\n"
            "  \"map\": \" de_dust2 \",\n"
            "  \"match\": {\n"
            "    \"id\": \"de_dust2-5\",\n"
            "    \"startedAtMs\": 5\n"
            "  },\n"
            "  \"events\": [\n"
            "    {\n"
            "      \"t\": 0.0,\n"
            "      \"kind\": \"kill\",\n"
            "      \"round\": 3,\n"
            "      \"roundKills\": 1,\n"
            "      \"weapon\": \"ak47\"\n"
            "    },\n"
            "    {\n"
            "      \"t\": 1.234,\n"
            "      \"kind\": \"roundEnd\",\n"
            "      \"round\": 3,\n"
            "      \"detail\": \"C\\\"T\\\\\\u0001\\n\xC3\xA9\"\n"
            "    },\n"
            "    {\n"
            "      \"t\": 3.0,\n"
            "      \"kind\": \"bomb\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// With the span 11 to 20 the only event, at 10, lies outside, so the answer is no_events and no
// file is created. With 0 to 20 it is written at t 0.01, and a whitespace-only map and an absent
// match leave both keys out.
TEST(EventsSidecar, BlankMapNoMatchAndEmptySpan) {
  zentrova::testing::TempDir dir;
  EventHistory h{ev("kill", 10)};
  const fs::path clip = dir.path() / "c.mp4";
  EXPECT_EQ(write_clip_events(clip, "cs2", std::string("x"), std::nullopt, h, sys_from_ms(11), sys_from_ms(20)),
            EventsWrite::no_events);
  EXPECT_FALSE(fs::exists(dir.path() / "c.events.json"));
  ASSERT_EQ(write_clip_events(clip, "dota2", std::string("  \t"), std::nullopt, h, sys_from_ms(0), sys_from_ms(20)),
            EventsWrite::written);
  auto text = read_file(dir.path() / "c.events.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"version\": 2,\n  \"game\": \"dota2\",\n  \"events\": [\n    {\n      \"t\": 0.01,\n"
                   "      \"kind\": \"kill\"\n    }\n  ]\n}");
}

// The clip's directory does not exist, so the write fails; the answer is failed, and stderr begins
// with the game's name and "could not write events: ".
TEST(EventsSidecar, AFailedWriteIsAnsweredAndLogged) {
  zentrova::testing::TempDir dir;
  EventHistory h{ev("kill", 10)};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(write_clip_events(dir.path() / "missing" / "c.mp4", "cs2", std::nullopt, std::nullopt, h,
                              sys_from_ms(0), sys_from_ms(20)),
            EventsWrite::failed);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("cs2: could not write events: ", 0), 0u) << log;
}

// Both records hold an event at 100 ms. The first Cs2 write, with a span starting at 101, finds
// nothing and answers false. The Dota2 write creates a.events.json, and the later Cs2 write to the
// same clip replaces it.
TEST(EventsSidecar, Cs2EventsWinOverDota2) {
  testing::GameSideApp g;
  zentrova::testing::TempDir dir;
  g.cs2->history.push_back(ev("kill", 100));
  g.cs2->match_id = "";
  g.dota2->history.push_back(ev("roshan", 100));
  g.dota2->match_id = "77";
  g.dota2->match_started_ms = 9;
  const fs::path clip = dir.path() / "a.mp4";
  EXPECT_FALSE(write_game_events_for_clip<Cs2>(g.app, clip, sys_from_ms(101), sys_from_ms(200)));
  EXPECT_TRUE(write_game_events_for_clip<Dota2>(g.app, clip, sys_from_ms(0), sys_from_ms(200)));
  // Each sidecar is checked by reading it back through the reader instead of comparing its text.
  auto dota = read_events_file(*read_file(dir.path() / "a.events.json"));
  ASSERT_TRUE(dota);
  EXPECT_EQ(dota->game, "dota2");
  EXPECT_FALSE(dota->map);
  ASSERT_TRUE(dota->match);
  EXPECT_EQ(dota->match->id, "77");
  EXPECT_EQ(dota->match->started_at_ms, 9u);
  EXPECT_TRUE(write_game_events_for_clip<Cs2>(g.app, clip, sys_from_ms(0), sys_from_ms(200)));
  auto cs2 = read_events_file(*read_file(dir.path() / "a.events.json"));
  ASSERT_TRUE(cs2);
  EXPECT_EQ(cs2->game, "cs2");
  EXPECT_FALSE(cs2->match);  // an empty match id gives no match
}

TEST(EventsReader, ReadsWhatItListsAndSkipsTheRest) {
  // Unknown keys such as "extra" and a version other than 2 are accepted; fields the document
  // leaves out stay empty.
  auto f = read_events_file(R"({"version": 7, "extra": {"a": [1]}, "game": "dota2",
                               "events": [{"t": 1.5, "kind": "kill", "detail": "x"}]})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->game, "dota2");
  EXPECT_FALSE(f->map);
  EXPECT_FALSE(f->match);
  ASSERT_EQ(f->events.size(), 1u);
  EXPECT_EQ(f->events[0].kind, "kill");
  EXPECT_FALSE(f->events[0].round);
  EXPECT_FALSE(f->events[0].round_kills);
  EXPECT_FALSE(f->events[0].weapon);

  // A null game or match counts as absent, and a missing events list reads as empty.
  auto nulls = read_events_file(R"({"game": null, "match": null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->match);
  EXPECT_TRUE(nulls->events.empty());

  // The positional array form is read as well: game, map, a match as [id, startedAtMs], and events
  // as arrays whose fourth item is the weapon. Null map and match entries in a three-item array
  // are accepted.
  auto arrays = read_events_file(R"(["cs2", "de_x", ["id", 5], [["kill", 1, 2, "awp"]]])");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->match->started_at_ms, 5u);
  EXPECT_EQ(arrays->events[0].weapon, "awp");
  EXPECT_TRUE(read_events_file(R"(["cs2", null, null])"));
}

// Any fault rejects the whole document: a missing kind, a round outside u32 (-1 or 2^32), a wrong
// type, null where a sequence or string is needed, a duplicate key at either level, trailing text,
// or an array holding only the game.
TEST(EventsReader, RejectsTheWholeDocument) {
  struct Row {
    const char* text;
    const char* error_part;
  } rows[] = {
      {R"({"events": [{"t": 0.0}]})", "kind"},
      {R"({"events": [{"kind": "kill", "round": -1}]})", "u32"},
      {R"({"events": [{"kind": "kill", "round": 4294967296}]})", "u32"},
      {R"({"match": "m"})", "struct MatchHead"},
      {R"({"events": [5]})", "struct Event"},
      {R"("x")", "struct EventsFile"},
      {R"({"events": null})", "sequence"},
      {R"({"events": [{"kind": null}]})", "string"},
      {R"({"game": "a", "game": "b"})", "duplicate"},
      {R"({"events": [{"kind": "a", "kind": "b"}]})", "duplicate"},
      {R"({"game": "a"} x)", "malformed"},
      {R"(["cs2"])", "struct EventsFile"},
  };
  for (const auto& r : rows) {
    auto f = read_events_file(r.text);
    ASSERT_FALSE(f) << r.text;
    // Only a fragment of the error text has to match, so the wording around the type or key name
    // may change.
    EXPECT_NE(f.error().find(r.error_part), std::string::npos) << r.text << " -> " << f.error();
  }
}

}  // namespace
}  // namespace zentrova::gsi
