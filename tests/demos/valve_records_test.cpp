// The match records: the wire walk, the decoding of a match-list reply, the replay URL check,
// and the result file's JSON form.
#include <gtest/gtest.h>

#include "demos/proto_build.h"
#include "demos/valve_records.h"

namespace zentrova::demos {
namespace {

using namespace zentrova::testing;

constexpr std::uint64_t kBase = 76561197960265728u;
constexpr std::uint32_t kAccount = 4242;
// The decoder finds the user by kAccount, this id less kBase, in each round's player list.
constexpr std::uint64_t kSteamId = kBase + kAccount;
// A numbered replay host, the /730/ folder and a digits-and-underscore name: a shape is_replay_url
// accepts.
const std::string kUrl = "http://replay183.valve.net/730/003712345678901234567_1234567890.dem.bz2";

// Player ids sit under field 1 of a field-2 message, either packed into one run or as one varint
// each.
std::string players(std::initializer_list<std::uint64_t> ids, bool packed) {
  return pb_bytes(2, packed ? pb_packed(1, ids) : pb_repeated(1, ids));
}

// A match is a field-4 message led by its id and time; rest supplies the map message (field 3) and
// the rounds (field 5).
std::string match(std::uint64_t id, std::uint64_t time, const std::string& rest) {
  return pb_bytes(4, pb_varint(1, id) + pb_varint(2, time) + rest);
}

// Kills, assists, deaths and score are read at the user's slot. Slot 7 gets the score pair swapped
// (9,13 becomes 13,9), while slot 2 and an absent user keep the wire order. Assists given as plain
// varints read the same as packed ones.
TEST(MatchList, DecodesEveryFieldNewestFirstAndSkipsBrokenMatches) {
  // The user in slot 7 (packed ids in the first round); the last round carries the stats.
  const std::string slot7 =
      pb_bytes(3, pb_varint(1, 5) + pb_bytes(10, "de_inferno")) +
      pb_bytes(5, players({1, 2, 3, 4, 5, 6, 7, kAccount, 9, 10}, true)) +
      pb_bytes(5, pb_bytes(3, kUrl) + pb_packed(5, {0, 1, 2, 3, 4, 5, 6, 21, 8, 9}) +
                      pb_repeated(6, {0, 0, 0, 0, 0, 0, 0, 4, 0, 0}) + pb_packed(7, {1, 1, 1, 1, 1, 1, 1, 17, 1, 1}) +
                      pb_packed(12, {9, 13}) + pb_varint(15, 2400));
  // The user in slot 2 given as plain varints; the URL is not a replay URL.
  const std::string slot2 = pb_bytes(5, players({kAccount + 1, 3, kAccount}, false) +
                                            pb_bytes(3, "https://replay1.valve.net/730/1.dem.bz2") +
                                            pb_packed(5, {1, 2, 30}) + pb_packed(12, {16, 4}));
  // Not among the players: no kills, assists or deaths; the score keeps its order. A negative
  // value survives as signed 32 bits.
  const std::string absent = pb_bytes(3, pb_bytes(10, "")) +
                             pb_bytes(5, players({1, 2}, true) + pb_packed(5, {3, 4}) +
                                             pb_packed(12, {0xffffffffu, 5}) + pb_varint(15, 0x1ffffffffull));
  // Match 444 with no rounds, 555 with only a broken round, and the broken field-4 message are all
  // dropped; the stray top-level fields 1 and 9 are passed over.
  const std::string body = match(111, 100, slot7) + match(222, 300, slot2) + match(333, 100, absent) +
                           match(444, 400, pb_bytes(3, pb_bytes(10, "de_nuke"))) +  // no rounds
                           match(555, 500, pb_bytes(5, "\x0b")) +                   // only a broken round
                           pb_bytes(4, "\x08") +                                    // a broken match
                           pb_varint(1, 77) + pb_bytes(9, "ignored");
  // In the absent case, 0xffffffff in the score and 0x1ffffffff as duration both become -1, their
  // low 32 bits read as signed; an empty map string comes out null.
  const auto matches = decode_match_list(body, kSteamId);
  Json written = Json::array();
  for (const auto& m : matches) written.push_back(m.to_json());
  EXPECT_EQ(written, Json::parse(R"([
    {"matchId":"222","time":300,"map":null,"score":[16,4],"kills":30,"assists":null,"deaths":null,"duration":null,"available":false},
    {"matchId":"111","time":100,"map":"de_inferno","score":[13,9],"kills":21,"assists":4,"deaths":17,"duration":2400,"available":true},
    {"matchId":"333","time":100,"map":null,"score":[-1,5],"kills":null,"assists":null,"deaths":null,"duration":-1,"available":false}
  ])")) << written.dump();
  // The URL stays on the record for the caller: it is set for 111, whose URL passed the check, and
  // empty for 222's https one.
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[1].url, kUrl);
  EXPECT_EQ(matches[0].url, std::nullopt);
}

TEST(MatchList, ABodyThatIsNotWireDataGivesNothing) {
  // A tag with wire type 7, a length past the end, and a good match followed by an unterminated
  // varint: any bad byte discards the whole list, including earlier good matches.
  for (const std::string& body : {std::string("\x0f"), std::string("\x22\x05" "ab"), match(1, 2, "") + "\x80"}) {
    EXPECT_TRUE(decode_match_list(body, kSteamId).empty());
  }
  // A default result is written with empty lists and a null error.
  HelperResult empty;
  EXPECT_EQ(empty.serialize(), R"({"matches":[],"urls":[],"error":null})");
}

TEST(WireWalk, ReadsEveryWireTypeAndRefusesMalformedInput) {
  // Tag (3<<3)|1 is field 3 as fixed64; its eight bytes are little-endian, so 01 02 … 80 reads as
  // 0x8000000000000201.
  const std::string fixed64 = varint((3 << 3) | 1) + std::string("\x01\x02\0\0\0\0\0\x80", 8);
  const std::string fixed32 = varint((4 << 3) | 5) + std::string("\xff\xff\xff\xff", 4);
  const std::string wire = pb_varint(1, 300) + pb_bytes(2, "abc") + fixed64 + fixed32;
  auto fields = decode_proto_fields(wire);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 4u);
  EXPECT_EQ((*fields)[0].value, 300u);
  EXPECT_EQ((*fields)[1].bytes, "abc");
  // For a bytes field, value holds the length, here 3, alongside the bytes.
  EXPECT_EQ((*fields)[1].value, 3u);
  EXPECT_EQ((*fields)[2].value, 0x8000000000000201ull);
  EXPECT_EQ((*fields)[3].value, 0xffffffffull);
  // A fixed-width field carries only its value, with no bytes.
  EXPECT_FALSE((*fields)[3].bytes);

  const std::string malformed[] = {
      std::string("\x0b"),                              // wire type 3
      std::string("\x0c"),                              // wire type 4
      std::string("\x0e\x01"),                          // wire type 6
      std::string("\x08\x80"),                          // a varint past the end
      std::string("\x08") + std::string(10, '\x80') + "\x01",  // an 11-byte varint
      std::string("\x12\x05" "abcd"),                   // bytes past the end
      std::string("\x19\x01\x02\x03"),                  // fixed64 past the end
      std::string("\x25\x01"),                          // fixed32 past the end
  };
  for (const auto& m : malformed) EXPECT_FALSE(decode_proto_fields(m)) << ::testing::PrintToString(m);
  // Ten bytes is the longest varint accepted: nine ff bytes and a final 01 decode, while the
  // eleven-byte one above is refused.
  EXPECT_TRUE(decode_proto_fields(std::string("\x08") + std::string(9, '\xff') + "\x01"));  // 10 bytes
}

TEST(WireWalk, PackedAndPlainValuesGiveTheSameList) {
  // 0xfffffffe reads as -2 and 0x100000007 as 7, because only the low 32 bits are kept, signed.
  const std::string plain_wire = pb_repeated(1, {5, 0xfffffffeu, 0x100000007ull});
  const std::string packed_wire = pb_packed(1, {5, 0xfffffffeu, 0x100000007ull});
  auto plain = decode_proto_fields(plain_wire);
  auto packed = decode_proto_fields(packed_wire);
  ASSERT_TRUE(plain && packed);
  const std::vector<std::int32_t> expected{5, -2, 7};
  EXPECT_EQ(field_int32_values(*plain, 1), expected);
  EXPECT_EQ(field_int32_values(*packed, 1), expected);
  // A broken packed run ends the whole collection with what was gathered.
  const std::string broken_wire = pb_varint(1, 1) + pb_bytes(1, "\x02\x80") + pb_varint(1, 3);
  auto broken = decode_proto_fields(broken_wire);
  ASSERT_TRUE(broken);
  EXPECT_EQ(field_int32_values(*broken, 1), (std::vector<std::int32_t>{1, 2}));
  // Byte slices list only the length-delimited occurrences of field 1, not its varints.
  EXPECT_EQ(field_byte_slices(*broken, 1), std::vector<std::string_view>{"\x02\x80"});
}

TEST(ReplayUrl, AcceptsOnlyTheReplayServersShape) {
  const std::string host = "http://replay12.valve.net/730/";
  const struct {
    std::string url;
    bool ok;
  } cases[] = {
      {host + "0037_123.dem.bz2", true},
      {host + "_.dem.bz2", true},
      {host + ".dem.bz2.dem.bz2", true},
      {host + "123.dem.bz2", true},
      {host + ".dem.bz2", false},                  // 8 bytes after /730/
      {host + "12a.dem.bz2", false},
      {host + "1.dem.bz2_2.dem.bz2", false},
      {host + "123.dem.bz2x", false},
      {host + "123.dem", false},
      {"https://replay12.valve.net/730/123.dem.bz2", false},
      {"http://replay.valve.net/730/123.dem.bz2", false},
      {"http://Replay12.valve.net/730/123.dem.bz2", false},
      {"http://replay12.valve.net:80/730/123.dem.bz2", false},
      {"http://replay12.evil.net/730/123.dem.bz2", false},
      {"http://replay12.valve.net.evil/730/123.dem.bz2", false},
      {"http://replay12.valve.net/570/123.dem.bz2", false},
      {"http://replay12.valve.net/730/x/123.dem.bz2", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_replay_url(c.url), c.ok) << c.url;
}

TEST(ResultFile, WritesAndReadsTheRecordsByTheirRules) {
  HelperResult r;
  ValveMatch m;
  // Id and time both hold the largest 64-bit value; the id is written as a string, the time as a
  // bare number, and both read back exactly.
  m.match_id = "18446744073709551615";
  m.time = 18446744073709551615u;
  m.map = "de_mirage";
  m.score = std::array<std::int32_t, 2>{-3, 16};
  m.kills = 2147483647;
  m.url = kUrl;  // never written
  m.available = true;
  r.matches = {m};
  // URLs go out only through this parallel list, so the parsed match lacks url and is compared
  // with m after url is reset.
  r.urls = {kUrl};
  const std::string text = r.serialize();
  EXPECT_EQ(text, R"({"matches":[{"matchId":"18446744073709551615","time":18446744073709551615,"map":"de_mirage",)"
                  R"("score":[-3,16],"kills":2147483647,"assists":null,"deaths":null,"duration":null,"available":true}],)"
                  R"("urls":[")" + kUrl + R"("],"error":null})");
  auto back = HelperResult::parse(text);
  ASSERT_TRUE(back);
  m.url.reset();
  EXPECT_EQ(back->matches, std::vector<ValveMatch>{m});
  EXPECT_EQ(back->urls, r.urls);
  EXPECT_EQ(back->error, std::nullopt);

  // The least a match needs is a string matchId, a time and available; any other key may be
  // missing, null or unknown.
  const std::string good = R"({"matchId":"1","time":2,"available":false)";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"matches":[],"urls":[]})", true},
      {R"({"matches":[],"urls":[null],"error":"gcBusy"})", true},
      {R"({"matches":[)" + good + R"(,"url":"x","other":[1],"map":null}],"urls":[]})", true},
      {R"({"matches":[],"error":null})", false},
      {R"({"urls":[]})", false},
      {R"({"matches":[],"urls":[],"error":3})", false},
      {R"({"matches":[],"urls":[1]})", false},
      {R"({"matches":[{"matchId":"1","time":2}],"urls":[]})", false},
      {R"({"matches":[{"matchId":1,"time":2,"available":true}],"urls":[]})", false},
      {R"({"matches":[{"matchId":"1","time":-2,"available":true}],"urls":[]})", false},
      {R"({"matches":[{"matchId":"1","time":2.5,"available":true}],"urls":[]})", false},
      {R"({"matches":[)" + good + R"(,"time":3}],"urls":[]})", false},  // a key twice
      {R"({"matches":[)" + good + R"(,"kills":2147483648}],"urls":[]})", false},
      {R"({"matches":[)" + good + R"(,"score":[1]}],"urls":[]})", false},
      {R"({"matches":[)" + good + R"(,"score":[1,null]}],"urls":[]})", false},
      {R"({"matches":[],"urls":[],"urls":[]})", false},
      {R"([])", false},
      {"not json", false},
  };
  // Parsing refuses a missing matches or urls, an error that is neither string nor null,
  // non-string URLs and a match without available. It also refuses a numeric matchId, a negative
  // or fractional time, a key given twice, kills past 32 bits, a score that is not two integers,
  // and a top level that is not an object.
  for (const auto& c : cases) EXPECT_EQ(HelperResult::parse(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace zentrova::demos
