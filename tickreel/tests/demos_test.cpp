// The reader over the real demos recorded by the game (<repo>/../shared/demos).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "support/failing_source.h"
#include "tickreel/game_event.h"
#include "tickreel/parser/parser.h"

namespace tickreel {
namespace {

// One .dem file found in the demo directory: its file name, used to label failures, and its whole
// contents, which every test reads from memory.
struct Demo {
  std::string name;
  Bytes bytes;
};

// Loads the demos once, inside a function-local static, so all tests share the same bytes. A
// missing or unreadable directory is reported through the error_code overload rather than an
// exception, and leaves the list empty. Files that fail to read are skipped. Sorting by name gives
// a fixed order, so failures, and the draws of the seeded random test, repeat from run to run.
const std::vector<Demo>& demos() {
  static const std::vector<Demo> all = [] {
    std::vector<Demo> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(TICKREEL_DEMO_DIR, ec)) {
      // Only the extension is checked; every other file in the directory is ignored.
      if (entry.path().extension() != ".dem") continue;
      auto bytes = read_whole_file(entry.path().string());
      if (bytes) out.push_back({entry.path().filename().string(), std::move(bytes.value())});
    }
    // directory_iterator gives no defined order, so the names are sorted here.
    std::sort(out.begin(), out.end(), [](const Demo& a, const Demo& b) { return a.name < b.name; });
    return out;
  }();
  return all;
}

// Guards every other test: each one loops over demos(), so an empty directory would otherwise let
// them all pass without checking anything.
TEST(RealDemos, AreThere) { ASSERT_GE(demos().size(), 4u) << "no demos in " << TICKREEL_DEMO_DIR; }

// Collects what the run shows.
class Collector final : public Observer {
 public:
  // The mask is returned unchanged by interests(), so each test chooses which hooks the parser
  // calls on this observer.
  explicit Collector(ObserverInterests mask) : mask_(mask) {}
  ObserverInterests interests() const override { return mask_; }
  // Counts by raw command kind. A kind that never arrives stays absent from the map, which the
  // count(4) and count(5) checks below rely on.
  HookResult on_demo_command(const ParserContext&, std::uint32_t kind, ByteView) override {
    ++commands[kind];
    return {};
  }
  HookResult on_tick_start(const ParserContext&) override {
    ++tick_starts;
    return {};
  }
  HookResult on_tick_end(const ParserContext&) override {
    ++tick_ends;
    return {};
  }
  // The map entry for the event name is created before the descriptor lookup. An event with no
  // descriptor is still listed, with an empty key set, and its key names build up as a union over
  // every occurrence.
  HookResult on_game_event(const ParserContext&, const DemoGameEvent& event) override {
    auto& keys = events[std::string(game_event_name(event))];
    const auto it = event.descriptors->find(event.id);
    if (it == event.descriptors->end()) {
      ++events_without_descriptor;
      return {};
    }
    for (const auto& key : it->second->keys) keys.insert(key->name);
    // The descriptor's key list and the event's value list must line up one to one.
    if (it->second->keys.size() != event.values.size()) ++events_with_wrong_key_count;
    return {};
  }
  HookResult on_entity(const ParserContext&, EntityEvent, const Entity&) override {
    ++entity_events;
    return {};
  }

  std::map<std::uint32_t, int> commands;
  int tick_starts = 0, tick_ends = 0, entity_events = 0;
  int events_without_descriptor = 0, events_with_wrong_key_count = 0;
  // Event name mapped to the set of key names seen across all events of that name in the run.
  std::map<std::string, std::set<std::string>> events;

 private:
  ObserverInterests mask_;
};

// Leaves out kDecodeEntities and kEntityEvents; the tests add those on top when they want entity
// work.
constexpr ObserverInterests kAllButEntities =
    interest::kDemoCommands | interest::kNetMessages | interest::kSvcMessages | interest::kUserMessages |
    interest::kGameEvents | interest::kTickStart | interest::kTickEnd | interest::kAllStringTableUpdates |
    interest::kStringTableEvents | interest::kStop | interest::kGameUserMessages | interest::kExtMessages;

// Keeps the parser alive after the run, so tests can inspect its context. Both pointers stay null
// when opening fails.
struct Run {
  std::unique_ptr<DemoParser> parser;
  std::shared_ptr<Collector> collector;
  Status status;
};

// Opens a parser over an in-memory copy of the bytes, registers a fresh Collector with the given
// mask and runs it to the end. When opening fails, the error goes into status and no parser
// exists, so callers assert status.ok() before dereferencing.
Run run_demo(const Bytes& bytes, ObserverInterests mask) {
  Run run;
  auto parser = open_demo_parser(make_memory_source(bytes));
  if (!parser) {
    run.status = parser.take_error();
    return run;
  }
  run.parser = std::move(parser.value());
  run.collector = register_observer(*run.parser, std::make_shared<Collector>(mask));
  run.status = run_parser(*run.parser);
  return run;
}

TEST(RealDemos, WholeStreamReadsWithEveryReaderInterest) {
  for (const auto& demo : demos()) {
    auto run = run_demo(demo.bytes, kAllButEntities);
    ASSERT_TRUE(run.status.ok()) << demo.name << ": " << run.status.error().message();
    const auto& c = *run.collector;
    // at(7) throws if kind 7 never came, which also fails the test.
    EXPECT_GT(c.commands.at(7), 0) << demo.name;              // packets
    EXPECT_EQ(c.commands.count(4), 1u) << demo.name;          // send tables
    EXPECT_EQ(c.commands.count(5), 1u) << demo.name;          // class info
    // Every tick start must be matched by a tick end.
    EXPECT_EQ(c.tick_starts, c.tick_ends) << demo.name;       // ticks only go forward in these demos
    EXPECT_GT(c.tick_starts, 50) << demo.name;
    EXPECT_EQ(c.events_without_descriptor, 0) << demo.name;
    EXPECT_EQ(c.events_with_wrong_key_count, 0) << demo.name;
    // Even with no entity interests, the run must still record class_id_bits and a non-negative
    // full_packet_tick in the context.
    EXPECT_GT(run.parser->context.entity.class_id_bits, 0u) << demo.name;
    EXPECT_GE(run.parser->context.full_packet_tick, 0) << demo.name;
  }
}

TEST(RealDemos, WholeStreamReadsWithEntitiesDecoded) {
  for (const auto& demo : demos()) {
    // Same stream with entity decoding and entity hooks on top, so entity creation runs over every
    // demo.
    auto run = run_demo(demo.bytes, kAllButEntities | interest::kDecodeEntities | interest::kEntityEvents);
    ASSERT_TRUE(run.status.ok()) << demo.name << ": " << run.status.error().message();
    EXPECT_GT(run.collector->entity_events, 0) << demo.name;
    EXPECT_FALSE(run.parser->context.entity.classes.empty()) << demo.name;
    EXPECT_FALSE(run.parser->context.entity.serializers.empty()) << demo.name;
  }
}

// Zero capacity, not just emptiness, shows the vectors were never reserved. It is asking for
// kDecodeEntities that allocates the entity slots, the path work area and the send tables.
TEST(RealDemos, EntityWorkOnlyForAParserThatKeepsEntities) {
  for (const auto& demo : demos()) {
    SCOPED_TRACE(demo.name);
    // Events only, and every other hook but entities: no entity slots, no decoder work area, no send tables.
    for (const ObserverInterests mask : {interest::kGameEvents, kAllButEntities | interest::kEntityEvents}) {
      auto run = run_demo(demo.bytes, mask);
      ASSERT_TRUE(run.status.ok()) << run.status.error().message();
      const EntityTables& entity = run.parser->context.entity;
      EXPECT_EQ(entity.entities.capacity(), 0u);
      EXPECT_EQ(entity.decoder.paths.capacity(), 0u);
      EXPECT_TRUE(entity.serializers.empty());
      EXPECT_TRUE(entity.classes.empty());
      EXPECT_EQ(run.collector->entity_events, 0);
    }
    // kDecodeEntities alone, with no hooks at all, sizes the slots to kMaxEntities and the path
    // area to kMaxFieldPathsPerUpdate.
    auto run = run_demo(demo.bytes, interest::kDecodeEntities);
    ASSERT_TRUE(run.status.ok()) << run.status.error().message();
    EXPECT_EQ(run.parser->context.entity.entities.size(), kMaxEntities);
    EXPECT_EQ(run.parser->context.entity.decoder.paths.size(), kMaxFieldPathsPerUpdate);
    EXPECT_FALSE(run.parser->context.entity.serializers.empty());
  }
}

TEST(RealDemos, GameEventsComeWithTheirKeys) {
  // Each event only has to appear in some demo. Wherever it does appear, every listed key must be
  // among the keys collected for it.
  const std::map<std::string, std::vector<std::string>> expected_keys = {
      {"player_death", {"userid", "attacker", "weapon", "headshot"}},
      {"weapon_fire", {"userid", "weapon"}},
      {"player_hurt", {"userid", "attacker", "health", "weapon", "dmg_health", "hitgroup"}},
      {"item_pickup", {"userid", "item"}},
  };
  std::set<std::string> seen;
  for (const auto& demo : demos()) {
    auto run = run_demo(demo.bytes, interest::kGameEvents);
    ASSERT_TRUE(run.status.ok()) << demo.name << ": " << run.status.error().message();
    EXPECT_FALSE(run.collector->events.empty()) << demo.name;
    for (const auto& [name, keys] : expected_keys) {
      const auto it = run.collector->events.find(name);
      // An event missing from this demo is skipped; the check at the end makes sure each one
      // appears somewhere.
      if (it == run.collector->events.end()) continue;
      seen.insert(name);
      for (const auto& key : keys) EXPECT_EQ(it->second.count(key), 1u) << demo.name << " " << name << "." << key;
    }
  }
  EXPECT_EQ(seen.size(), expected_keys.size()) << "every one of the four events shows up in some demo";
}

TEST(RealDemos, StringTablesIncludeBaselinesAndUsers) {
  for (const auto& demo : demos()) {
    // Mask 0 registers no hooks, yet the string tables and the baseline bytes must still be kept
    // in the context.
    auto run = run_demo(demo.bytes, 0);
    ASSERT_TRUE(run.status.ok()) << demo.name;
    const auto& tables = run.parser->context.string_tables;
    auto baselines = string_table_by_name(tables, "instancebaseline");
    ASSERT_TRUE(baselines.ok()) << demo.name;
    EXPECT_FALSE(baselines.value()->entries.empty()) << demo.name;
    EXPECT_TRUE(string_table_by_name(tables, "userinfo").ok()) << demo.name;
    EXPECT_FALSE(run.parser->context.entity.baseline_bytes.empty()) << demo.name;
  }
}

// Decoding and re-encoding every message the reader decodes gives back the game's own bytes.
class RoundTrip final : public Observer {
 public:
  ObserverInterests interests() const override {
    return interest::kDemoCommands | interest::kSvcMessages | interest::kNetMessages | interest::kGameEvents;
  }
  // Decodes the bytes as M and encodes the result again. A decode error or any byte difference is
  // recorded by name instead of failing at once, so one run lists every mismatch.
  template <class M>
  void check(ByteView bytes, const char* what) {
    auto msg = decode_message<M>(bytes);
    if (!msg) {
      failures.push_back(std::string(what) + ": " + msg.error().message());
      return;
    }
    ++checked;
    if (encode_message(msg.value()) != Bytes(bytes.begin(), bytes.end())) failures.push_back(what);
  }
  // serialized_entities is decoded but never written back: the re-encoding is the original without it.
  void check_packet_entities(ByteView bytes) {
    auto msg = decode_svc_packet_entities(bytes);
    if (!msg) {
      failures.push_back("CSvcMsgPacketEntities: " + msg.error().message());
      return;
    }
    ++checked;
    std::size_t dropped = 0;
    if (msg->serialized_entities) {
      const std::size_t n = msg->serialized_entities->size();
      // One byte for the field tag, the length varint, then the data. For example, 300 bytes of
      // data give 1 + 2 + 300 = 303 bytes missing from the encoding.
      dropped = 1 + proto::varint_size(n) + n;
    }
    const Bytes encoded = encode_svc_packet_entities(msg.value());
    auto again = decode_svc_packet_entities(encoded);
    if (encoded.size() + dropped != bytes.size() || !again || again->serialized_entities ||
        encode_svc_packet_entities(again.value()) != encoded || again->entity_data != msg->entity_data) {
      failures.push_back("CSvcMsgPacketEntities");
    }
  }
  // Only the kinds named here are checked; 7 and 8 are both decoded as CDemoPacket, and every
  // other kind passes through untouched.
  HookResult on_demo_command(const ParserContext&, std::uint32_t kind, ByteView payload) override {
    switch (kind) {
      case 1: check<CDemoFileHeader>(payload, "CDemoFileHeader"); break;
      case 2: check<CDemoFileInfo>(payload, "CDemoFileInfo"); break;
      case 4: check<CDemoSendTables>(payload, "CDemoSendTables"); break;
      case 5: check<CDemoClassInfo>(payload, "CDemoClassInfo"); break;
      case 6: check<CDemoStringTables>(payload, "CDemoStringTables"); break;
      case 7:
      case 8: check<CDemoPacket>(payload, "CDemoPacket"); break;
      case 13: check<CDemoFullPacket>(payload, "CDemoFullPacket"); break;
      default: break;
    }
    return {};
  }
  HookResult on_net_message(const ParserContext&, std::uint32_t id, ByteView bytes) override {
    if (id == 4) check<CNetMsgTick>(bytes, "CNetMsgTick");
    return {};
  }
  // Ids 40, 44, 45 and 55 are checked; 55 goes through the packet-entities check because of its
  // dropped field.
  HookResult on_svc_message(const ParserContext&, std::uint32_t id, ByteView bytes) override {
    switch (id) {
      case 40: check<CSvcMsgServerInfo>(bytes, "CSvcMsgServerInfo"); break;
      case 44: check<CSvcMsgCreateStringTable>(bytes, "CSvcMsgCreateStringTable"); break;
      case 45: check<CSvcMsgUpdateStringTable>(bytes, "CSvcMsgUpdateStringTable"); break;
      case 55: check_packet_entities(bytes); break;
      default: break;
    }
    return {};
  }
  HookResult on_game_event_message(const ParserContext&, std::uint32_t id, ByteView bytes) override {
    if (id == 205) check<CSvcMsgGameEventList>(bytes, "CSvcMsgGameEventList");
    if (id == 207) check<CSvcMsgGameEvent>(bytes, "CSvcMsgGameEvent");
    return {};
  }
  int checked = 0;
  std::vector<std::string> failures;
};

// Unlike run_demo, this test registers only the RoundTrip observer. More than 200 messages must be
// checked per demo, so a silent hook cannot pass.
TEST(RealDemos, MessagesRoundTripToTheSameBytes) {
  for (const auto& demo : demos()) {
    auto parser = open_demo_parser(make_memory_source(demo.bytes));
    ASSERT_TRUE(parser.ok());
    auto round_trip = register_observer(*parser.value(), std::make_shared<RoundTrip>());
    ASSERT_TRUE(run_parser(*parser.value()).ok()) << demo.name;
    EXPECT_GT(round_trip->checked, 200) << demo.name;
    // The streamed text is evaluated only when the expectation fails, so failures[0] exists
    // whenever it is read.
    EXPECT_TRUE(round_trip->failures.empty())
        << demo.name << ": " << round_trip->failures.size() << " messages differ, first " << round_trip->failures[0];
  }
}

// Reads commands straight from the parser's reader, without run_parser, stopping at the first kind
// 4. A null command means the stream ended without one.
TEST(RealDemos, FlattenedSerializerDecodesAndRoundTrips) {
  for (const auto& demo : demos()) {
    auto parser = open_demo_parser(make_memory_source(demo.bytes));
    ASSERT_TRUE(parser.ok());
    std::optional<DemoCommand> send_tables;
    while (true) {
      auto command = read_demo_command(parser.value()->reader);
      ASSERT_TRUE(command.ok());
      if (!command.value()) break;
      if (command.value()->kind == 4) {
        send_tables = std::move(command.value());
        break;
      }
    }
    ASSERT_TRUE(send_tables) << demo.name;
    auto message = decode_demo_send_tables(send_tables->payload);
    ASSERT_TRUE(message.ok() && message->data);
    // The send-tables data is a varint byte count followed by the flattened serializer message.
    // SendTablesFixture::command in the entity tests writes the same layout.
    SliceReader reader(*message->data);
    const std::uint32_t size = reader.read_varint32();
    auto body = reader.read_message_bytes(size);
    ASSERT_TRUE(body.has_value());
    auto flattened = decode_svc_flattened_serializer(*body);
    ASSERT_TRUE(flattened.ok()) << flattened.error().message();
    EXPECT_GT(flattened->serializers.size(), 100u);
    EXPECT_GT(flattened->fields.size(), 1000u);
    // The re-encoding must match the game's bytes exactly, not just decode equal.
    EXPECT_EQ(encode_message(flattened.value()), *body) << demo.name;
  }
}

// ---- corrupted copies ----

struct Frame {
  std::size_t offset;      // of the command header
  std::size_t payload_at;  // of the payload
  // The kind varint exactly as written, including flag bits such as the 0x40 tested below.
  std::uint32_t raw_kind;
  // Payload byte count; frames_of skips this many bytes without reading them.
  std::uint32_t size;
};

// Walks the command frames without decoding them, starting at byte 16, which is past the header
// bytes that the corruptions treat as the magic (0–7) and the file info offset (8–15). Each frame
// is three varints, kind, tick and size, and the tick is thrown away. A frame whose size runs past
// the end is still listed, and the walk then stops.
std::vector<Frame> frames_of(const Bytes& b) {
  std::vector<Frame> out;
  std::size_t p = 16;
  // Reads at most five bytes and stops at the end of the data, keeping whatever bits were read.
  // For example, 0x96 0x01 gives 0x16 | (1 << 7) = 150.
  auto varint = [&](std::uint32_t& v) {
    v = 0;
    for (unsigned i = 0; i < 5 && p < b.size(); ++i) {
      const auto byte = b[p++];
      v |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return;
    }
  };
  while (p < b.size()) {
    Frame f{p, 0, 0, 0};
    std::uint32_t tick;
    varint(f.raw_kind);
    varint(tick);
    varint(f.size);
    f.payload_at = p;
    p += f.size;
    out.push_back(f);
  }
  return out;
}

TEST(RealDemos, CorruptedCopiesGiveReaderErrors) {
  struct Corruption {
    const char* name;
    std::function<void(Bytes&)> apply;
    std::optional<ErrorKind> kind;  // expected error kind, when it is fixed
  };
  // Each corruption must be detected. Where kind is set, the exact error kind is checked as well.
  const Corruption corruptions[] = {
      // The missing offset reads as 0: the magic itself is then framed as a command that runs past the end.
      {"truncated to 8 bytes", [](Bytes& b) { b.resize(8); }, ErrorKind::Malformed},
      {"truncated to the header", [](Bytes& b) { b.resize(16); }, ErrorKind::WrongFileInfoOffset},
      {"truncated in half", [](Bytes& b) { b.resize(b.size() / 2); }, ErrorKind::WrongFileInfoOffset},
      {"truncated by one byte", [](Bytes& b) { b.pop_back(); }, ErrorKind::Malformed},
      {"truncated inside the file info header", [](Bytes& b) { b.resize(frames_of(b).back().offset + 1); },
       ErrorKind::Malformed},
      {"magic flipped", [](Bytes& b) { b[0] ^= 0xFF; }, ErrorKind::NotSource2},
      {"magic zero flipped", [](Bytes& b) { b[7] ^= 0x01; }, ErrorKind::NotSource2},
      {"file info offset flipped", [](Bytes& b) { b[11] ^= 0x40; }, ErrorKind::WrongFileInfoOffset},
      {"first command kind flipped", [](Bytes& b) { b[16] = 0x14; }, ErrorKind::InvalidEnumValue},
      {"compressed payload length flipped",
       [](Bytes& b) {
         // Takes the first frame with bit 0x40 in its raw kind and more than 8 payload bytes, and
         // flips its first payload byte; the expected error is Snappy.
         for (const auto& f : frames_of(b)) {
           if ((f.raw_kind & 0x40) && f.size > 8) {
             b[f.payload_at] ^= 0x55;
             return;
           }
         }
       },
       ErrorKind::Snappy},
      {"packet payload key zeroed",
       [](Bytes& b) {
         for (const auto& f : frames_of(b)) {
           // The raw kind must equal 7 or 8 exactly, so flagged frames are skipped; its first
           // payload byte is zeroed.
           if ((f.raw_kind == 7 || f.raw_kind == 8) && f.size > 4) {
             b[f.payload_at] = 0x00;
             return;
           }
         }
       },
       ErrorKind::Decode},
      {"packet message size inflated",
       [](Bytes& b) {
         // An uncompressed packet whose data starts right after "1A len": push the first message's size up.
         for (const auto& f : frames_of(b)) {
           if ((f.raw_kind == 7 || f.raw_kind == 8) && f.size > 8 && b[f.payload_at] == 0x1A) {
             std::size_t p = f.payload_at + 1;
             while (b[p] & 0x80) ++p;
             ++p;  // first byte of the packet data: 6 bits of id, then the size varint
             // ORs bits into the two bytes after the packet data's first byte, inflating the size
             // varint; the error kind this produces is left unchecked.
             b[p + 1] |= 0xFC;
             b[p + 2] |= 0x7F;
             return;
           }
         }
       },
       std::nullopt},
  };
  // Each corruption works on a fresh copy, so corruptions never add up.
  for (const auto& demo : demos()) {
    for (const auto& corruption : corruptions) {
      Bytes copy = demo.bytes;
      corruption.apply(copy);
      // Fails if the corruption found nothing to change, since that would only test the clean
      // file.
      ASSERT_NE(copy, demo.bytes) << corruption.name;
      // Entity decoding is on, so corrupted data also reaches the entity reader.
      auto run = run_demo(copy, kAllButEntities | interest::kDecodeEntities | interest::kEntityEvents);
      ASSERT_FALSE(run.status.ok()) << demo.name << ": " << corruption.name;
      if (corruption.kind) {
        EXPECT_EQ(run.status.error().kind(), *corruption.kind)
            << demo.name << ": " << corruption.name << ": " << run.status.error().message();
      }
      // The message must be non-empty even when the kind is not checked.
      EXPECT_FALSE(run.status.error().message().empty());
    }
  }
}

// Each region is given to test::failing_source as a start and end offset. Every region past the
// opening must end the run with ErrorKind::Io and exactly the text the test expects.
TEST(RealDemos, ReadErrorsEndTheRunWithTheSystemText) {
  for (const auto& demo : demos()) {
    const auto frames = frames_of(demo.bytes);
    // More than 100 frames puts the middle frame well inside the tick phase.
    ASSERT_GT(frames.size(), 100u);
    // A command of the tick phase with a payload of a few bytes at least.
    auto middle = frames.begin() + static_cast<std::ptrdiff_t>(frames.size() / 2);
    while (middle->size < 8) ++middle;
    // Covers a command's first byte, its second header byte, a byte in the middle of its payload,
    // and everything from the end of the file onward.
    const struct {
      const char* name;
      std::uint64_t fail_at, fail_end;
    } bad_regions[] = {
        {"at a command boundary", middle->offset, middle->offset + 1},
        {"inside a command header", middle->offset + 1, middle->offset + 2},
        {"inside a payload", middle->payload_at + middle->size / 2, middle->payload_at + middle->size / 2 + 1},
        {"where the file ends", demo.bytes.size(), UINT64_MAX},
    };
    for (const auto& bad : bad_regions) {
      SCOPED_TRACE(demo.name + ", " + bad.name);
      auto parser = open_demo_parser(test::failing_source(demo.bytes, bad.fail_at, bad.fail_end));
      ASSERT_TRUE(parser.ok()) << parser.error().message();
      // The observer makes the run decode game events and ticks, so the failing read happens
      // during real work.
      register_observer(*parser.value(), std::make_shared<Collector>(interest::kGameEvents | interest::kTickEnd));
      const Status status = run_parser(*parser.value());
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().kind(), ErrorKind::Io);
      EXPECT_EQ(status.error().message(), "IO error: Input/output error");
    }
    // A bad region under the file header or the file info makes the opening fail the same way.
    for (const std::uint64_t at : {std::uint64_t{4}, std::uint64_t{frames.back().offset}}) {
      // Offset 4 lies in the file header, and the last frame's offset is the start of the file
      // info. For both, open_demo_parser itself must fail with the same text.
      auto parser = open_demo_parser(test::failing_source(demo.bytes, at, at + 1));
      ASSERT_FALSE(parser.ok()) << at;
      EXPECT_EQ(parser.error().message(), "IO error: Input/output error") << at;
    }
  }
}

// The fixed seed 1234 repeats the same flips on every run. Each demo gets 12 copies, each with 4
// single-bit flips. The only demands are that every run finishes and that at least one of all the
// runs reports an error.
TEST(RealDemos, RandomByteFlipsNeverCrash) {
  // Flips anywhere may land in data that nothing checks (a name, a float); they must never crash or hang.
  std::mt19937 random(1234);
  int errors = 0;
  for (const auto& demo : demos()) {
    for (int i = 0; i < 12; ++i) {
      Bytes copy = demo.bytes;
      // The range starts at 16, so the file header bytes are never flipped.
      std::uniform_int_distribution<std::size_t> at(16, copy.size() - 1);
      for (int k = 0; k < 4; ++k) copy[at(random)] ^= static_cast<std::uint8_t>(1u << (random() % 8));
      auto run = run_demo(copy, kAllButEntities | interest::kDecodeEntities | interest::kEntityEvents);
      errors += !run.status.ok();
    }
  }
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace tickreel
