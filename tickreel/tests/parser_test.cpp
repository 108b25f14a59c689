/*
 * End-to-end tests of the demo parser, run over small demos built in memory with DemoBuilder, Wire
 * and BitWriter. open_demo_parser checks the header and reads the file info before anything else.
 * run_parser then walks the commands: it raises tick hooks, dispatches packet messages by id, and
 * applies server info, string tables, game events and full packets to the parser's context.
 * Recorder is the observer used throughout. It logs each hook it subscribes to as a line of text
 * and can be told to fail one call, which shows the order in which hooks reach observers and how a
 * failure ends the run.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/wire_builder.h"
#include "tickreel/game_event.h"
#include "tickreel/parser/parser.h"

namespace tickreel {
namespace {

using test::BitWriter;
using test::DemoBuilder;
using test::hex;
using test::Wire;

// Writes down every hook call; can be told to fail one of them.
class Recorder final : public Observer {
 public:
  // The mask is all the parser sees of this observer's subscriptions; hooks outside it are
  // expected never to be called.
  explicit Recorder(ObserverInterests mask, std::string name = "") : mask_(mask), name_(std::move(name)) {}
  ObserverInterests interests() const override { return mask_; }

  std::vector<std::string> calls;
  std::string fail_on;  // a call text that fails

  HookResult on_demo_command(const ParserContext&, std::uint32_t kind, ByteView) override {
    return note("command " + std::to_string(kind));
  }
  HookResult on_net_message(const ParserContext&, std::uint32_t id, ByteView) override {
    return note("net " + std::to_string(id));
  }
  HookResult on_svc_message(const ParserContext&, std::uint32_t id, ByteView) override {
    return note("svc " + std::to_string(id));
  }
  HookResult on_user_message(const ParserContext&, std::uint32_t id, ByteView) override {
    return note("user " + std::to_string(id));
  }
  HookResult on_game_event_message(const ParserContext&, std::uint32_t id, ByteView) override {
    return note("event message " + std::to_string(id));
  }
  HookResult on_tick_start(const ParserContext& ctx) override { return note("start " + std::to_string(ctx.tick)); }
  HookResult on_tick_end(const ParserContext& ctx) override { return note("end " + std::to_string(ctx.tick)); }
  HookResult on_game_event(const ParserContext&, const DemoGameEvent& e) override {
    return note("game event " + std::string(game_event_name(e)) + " " + std::to_string(e.id));
  }
  HookResult on_string_table(const ParserContext&, const StringTable& t, const std::vector<std::int32_t>& c) override {
    return note("table " + t.name + " " + std::to_string(c.size()));
  }
  HookResult on_stop(const ParserContext&) override { return note("stop"); }
  HookResult on_game_user_message(const ParserContext&, std::uint32_t id, ByteView) override {
    return note("game user " + std::to_string(id));
  }
  HookResult on_ext_message(const ParserContext&, std::uint32_t id, ByteView) override {
    return note("ext " + std::to_string(id));
  }

 private:
  // The name prefix lets the calls of several recorders be told apart, so fail_on must include it.
  HookResult note(std::string call) {
    call = name_ + call;
    const bool failing = call == fail_on;
    // The failing call is still recorded before the error is returned.
    calls.push_back(call);
    // run_parser reports this error as ErrorKind::Other with its message unchanged.
    if (failing) return ObserverError{"observer failed at " + call};
    return {};
  }
  ObserverInterests mask_;
  std::string name_;
};

// Returns null on failure after recording a non-fatal expectation failure, so callers can check
// the pointer.
std::unique_ptr<DemoParser> open_bytes(const Bytes& bytes) {
  auto parser = open_demo_parser(make_memory_source(bytes));
  EXPECT_TRUE(parser.ok()) << (parser.ok() ? "" : parser.error().message());
  return parser.ok() ? std::move(parser.value()) : nullptr;
}

// Command 3 is given an empty payload wherever it is used, and tick hooks only start firing after
// it.
Bytes sync_tick() { return {}; }

TEST(OpenDemoParser, RejectsWhatIsNotASource2Demo) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  // Byte 7 is the zero that ends the magic; setting it to 1 breaks the header check.
  Bytes wrong_zero = DemoBuilder{}.finish();
  wrong_zero[7] = 1;
  // Byte 9 is raised so that the file info offset points past the end of the data.
  Bytes offset_past_end = DemoBuilder{}.finish();
  offset_past_end[9] = 0x7F;
  // Anything that fails the header check reports the not_source2 text, even empty input. An offset
  // outside the data, and file info bytes that do not parse, each give their own error.
  const Case cases[] = {
      {"empty", {}, "Supports only Source 2 replays"},
      {"short", test::bytes_of("PBDEM"), "Supports only Source 2 replays"},
      {"magic without its zero", wrong_zero, "Supports only Source 2 replays"},
      {"old engine", test::bytes_of("HL2DEMO\0xxxxxxxxxxxx"), "Supports only Source 2 replays"},
      {"file info offset past the end", offset_past_end, "Wrong CDemoFileInfo offset"},
      {"file info not a message", DemoBuilder{}.finish(hex("0F")),
       "failed to decode Protobuf message: invalid wire type value: 7"},
  };
  for (const auto& c : cases) {
    auto parser = open_demo_parser(make_memory_source(c.bytes));
    ASSERT_FALSE(parser.ok()) << c.name;
    EXPECT_EQ(parser.error().message(), c.message) << c.name;
  }
}

TEST(OpenDemoParser, ReadsTheFileInfoAndStartsAtTheFirstCommand) {
  DemoBuilder demo;
  demo.command(1, 0, Wire{}.str(5, "de_dust2").bytes);
  // finish appends the file info message, in which field 2 holds 160 playback ticks, and points
  // the header offset at it.
  Bytes bytes = demo.finish(Wire{}.f32(1, 2.5f).u(2, 160).bytes);
  auto parser = open_bytes(bytes);
  ASSERT_TRUE(parser);
  EXPECT_EQ(parser->context.file_info.playback_ticks, std::optional<std::uint32_t>(160));
  // The reader is already past the header, so the first command read is the kind 1 command added
  // above.
  auto first = read_demo_command(parser->reader);
  ASSERT_TRUE(first.ok() && first.value().has_value());
  EXPECT_EQ(first.value()->kind, 1u);

  // A compressed file info command is inflated first, whatever its kind.
  DemoBuilder compressed;
  // The header length is where the next command will start. Writing it into byte 8 makes the file
  // info offset point at that compressed kind 9 command.
  const auto offset = static_cast<std::uint32_t>(compressed.bytes.size());
  compressed.command(9, 0, Wire{}.u(2, 77).bytes, true);
  compressed.bytes[8] = static_cast<std::uint8_t>(offset);
  auto parser2 = open_bytes(compressed.bytes);
  ASSERT_TRUE(parser2);
  EXPECT_EQ(parser2->context.file_info.playback_ticks, std::optional<std::uint32_t>(77));
}

// A command 3 marks the sync point, followed by one command 9 per tick value; only the tick hooks
// are recorded.
std::vector<std::string> run_ticks(const std::vector<std::uint32_t>& ticks, bool with_sync = true) {
  DemoBuilder demo;
  if (with_sync) demo.command(3, 0, sync_tick());
  for (auto t : ticks) demo.command(9, t, {});
  auto parser = open_bytes(demo.finish());
  auto recorder = register_observer(*parser, std::make_shared<Recorder>(interest::kTickStart | interest::kTickEnd));
  EXPECT_TRUE(run_parser(*parser).ok());
  return recorder->calls;
}

TEST(RunParser, TickHookSequences) {
  using V = std::vector<std::string>;
  // The file info command at the end (tick 0) is read as an ordinary command too.
  EXPECT_EQ(run_ticks({0xFFFFFFFFu, 0, 0, 1}), (V{"start 0", "end 0", "start 1", "start 0", "end 0"}));
  // 5, then 3, then the file info's 0 each go down, so no tick end appears before the final one.
  EXPECT_EQ(run_ticks({5, 3}), (V{"start 5", "start 3", "start 0", "end 0"}));
  // Without a sync tick the whole stream is sign-on: only the final tick end fires.
  EXPECT_EQ(run_ticks({5, 3}, false), (V{"end 4294967295"}));
}

// A second run processes no further commands, yet it still closes the current tick, so exactly one
// extra end appears.
TEST(RunParser, SecondRunRaisesOneMoreTickEnd) {
  DemoBuilder demo;
  demo.command(3, 0, {}).command(9, 4, {});
  auto parser = open_bytes(demo.finish());
  auto recorder = register_observer(*parser, std::make_shared<Recorder>(interest::kTickEnd));
  ASSERT_TRUE(run_parser(*parser).ok());
  const auto first = recorder->calls.size();
  ASSERT_TRUE(run_parser(*parser).ok());
  EXPECT_EQ(recorder->calls.size(), first + 1);
}

TEST(RunParser, ObserversGetOnlyTheirOwnHooks) {
  DemoBuilder demo;
  demo.command(3, 0, {}).command(9, 4, {}).command(0, 5, {}).command(9, 6, {});
  auto parser = open_bytes(demo.finish());
  auto ends = register_observer(*parser, std::make_shared<Recorder>(interest::kTickEnd));
  auto starts = register_observer(*parser, std::make_shared<Recorder>(interest::kTickStart));
  auto nothing = register_observer(*parser, std::make_shared<Recorder>(0));
  // Stop is command kind 0, and kind 2 is the file info command at the end.
  auto commands = register_observer(*parser, std::make_shared<Recorder>(interest::kDemoCommands | interest::kStop));
  ASSERT_TRUE(run_parser(*parser).ok());
  // The file info command (tick 0) goes backwards: it starts a tick without ending tick 6.
  EXPECT_EQ(ends->calls, (std::vector<std::string>{"end 4", "end 5", "end 0"}));
  // The first tick, 4, is below the tick held before it, so it starts without an end.
  EXPECT_EQ(starts->calls, (std::vector<std::string>{"start 4", "start 5", "start 6", "start 0"}));
  EXPECT_TRUE(nothing->calls.empty());
  // A stop in the middle raises on_stop then on_demo_command, and reading goes on.
  EXPECT_EQ(commands->calls, (std::vector<std::string>{"command 3", "command 9", "stop", "command 0", "command 9",
                                                       "command 2"}));
}

TEST(RunParser, FailingHookEndsTheRunWithItsMessage) {
  DemoBuilder demo;
  demo.command(3, 0, {}).command(9, 1, {}).command(9, 2, {}).command(9, 3, {}).command(9, 4, {});
  auto parser = open_bytes(demo.finish());
  // The first recorder is set to fail on the start of tick 3.
  auto first = std::make_shared<Recorder>(interest::kTickStart, "a:");
  first->fail_on = "a:start 3";
  register_observer(*parser, first);
  // Registered second, this recorder receives each hook after the first one, so the failure at
  // a:start 3 ends the run before the hook reaches it.
  auto second = register_observer(*parser, std::make_shared<Recorder>(interest::kTickStart | interest::kDemoCommands, "b:"));
  auto status = run_parser(*parser);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Other);
  EXPECT_EQ(status.error().message(), "observer failed at a:start 3");
  EXPECT_EQ(second->calls.back(), "b:command 9");  // nothing of tick 3 reached the second observer
  EXPECT_EQ(std::count(second->calls.begin(), second->calls.end(), "b:start 3"), 0);
}

// ---- packets ----

Bytes server_info(std::optional<std::int32_t> max_classes, std::string game_dir = "") {
  // Field 11 carries the class count and field 14 the game directory; either can be left out to
  // test its absence.
  Wire w;
  if (max_classes) w.i(11, *max_classes);
  if (!game_dir.empty()) w.str(14, game_dir);
  return w.bytes;
}

// Keeps the parser alive so that a test can inspect its context after the run.
struct PacketRun {
  std::unique_ptr<DemoParser> parser;
  std::vector<std::shared_ptr<Recorder>> recorders;
  Status status;
};

PacketRun run_packet(const BitWriter& messages, std::vector<ObserverInterests> masks) {
  DemoBuilder demo;
  // The sync command comes first, so the packet at tick 1 is processed after it.
  demo.command(3, 0, {}).packet(1, messages);
  PacketRun run{open_bytes(demo.finish()), {}, {}};
  for (auto m : masks) run.recorders.push_back(register_observer(*run.parser, std::make_shared<Recorder>(m)));
  run.status = run_parser(*run.parser);
  return run;
}

TEST(PacketDispatch, MessageIdsReachTheirFamily) {
  const ObserverInterests all = interest::kNetMessages | interest::kSvcMessages | interest::kUserMessages |
                                interest::kGameEvents | interest::kGameUserMessages | interest::kExtMessages;
  // Each family's listed ids include the ends of its range: 0 to 15 net, 41 to 79 svc, 101 to 200
  // user, 201 to 214 event messages, 301 to 390 game user, and 450 to 453 ext.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "net 0"},          {1, "net 1"},        {3, "net 3"},         {9, "net 9"},         {15, "net 15"},
      {41, "svc 41"},        {63, "svc 63"},      {70, "svc 70"},       {79, "svc 79"},       {101, "user 101"},
      {170, "user 170"},     {200, "user 200"},   {201, "event message 201"},                 {214, "event message 214"},
      {301, "game user 301"}, {390, "game user 390"}, {450, "ext 450"}, {453, "ext 453"},
  };
  for (const auto& [id, call] : cases) {
    BitWriter w;
    w.message(id, {});
    auto run = run_packet(w, {all});
    ASSERT_TRUE(run.status.ok()) << id;
    EXPECT_EQ(run.recorders[0]->calls, std::vector<std::string>{call}) << id;
  }
  // Ids inside those ranges that have no handler, such as 2, 10, 14, 64, 69 and 73, and ids just
  // outside the ranges reach no hook. The run still succeeds even though payload bytes are
  // present.
  for (std::uint32_t id : {2u, 10u, 14u, 64u, 69u, 73u, 80u, 100u, 102u, 215u, 300u, 311u, 391u, 449u, 454u}) {
    BitWriter w;
    w.message(id, hex("01 02"));
    auto run = run_packet(w, {all});
    ASSERT_TRUE(run.status.ok()) << id;
    EXPECT_TRUE(run.recorders[0]->calls.empty()) << id;
  }
  // The id predicates are pinned at single points: 383 is a game user message, while 384 and 311
  // are not.
  EXPECT_TRUE(is_user_message_id(200));
  EXPECT_FALSE(is_game_user_message_id(311));
  EXPECT_FALSE(is_game_user_message_id(384));
  EXPECT_TRUE(is_game_user_message_id(383));
}

TEST(PacketDispatch, EmptyPacketAndPaddingBits) {
  auto empty = run_packet(BitWriter{}, {interest::kNetMessages});
  EXPECT_TRUE(empty.status.ok());
  BitWriter padded;
  padded.message(4, Wire{}.u(1, 12).bytes).bits(0x3, 2);  // 30 bits of message, 2 of padding
  auto run = run_packet(padded, {interest::kNetMessages});
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(run.recorders[0]->calls, std::vector<std::string>{"net 4"});
  // Field 1 of message 4 sets net_tick, here to 12.
  EXPECT_EQ(run.parser->context.net_tick, 12);
}

TEST(PacketDispatch, ServerInfoSetsClassIdBitsAndServerBuild) {
  struct Case {
    std::optional<std::int32_t> max_classes;
    std::string game_dir;
    std::uint32_t bits;
    std::uint32_t build;
  };
  // class_id_bits is the bit width of the class count: 1000 needs 10 bits, 1024 needs 11 and 1
  // needs 1, while zero, negative or missing counts give 0. The build is the decimal number right
  // after "unknown" when a slash follows it. A missing slash, a non-digit before the slash, or a
  // number larger than 32 bits all give 0.
  const Case cases[] = {
      {1000, "", 10, 0},  {1024, "", 11, 0},     {1, "", 1, 0},  {0, "", 0, 0},  {-4, "", 0, 0},
      {std::nullopt, "", 0, 0},
      {1024, "/opt/unknown42/csgo", 11, 42},   {1024, "unknown+7/", 11, 7},       {1024, "unknown42", 11, 0},
      {1024, "unknown4x/", 11, 0},             {1024, "unknown99999999999/", 11, 0},
  };
  for (const auto& c : cases) {
    BitWriter w;
    w.message(40, server_info(c.max_classes, c.game_dir));
    // There are no observers, so this also shows server info is applied whether or not anyone
    // listens.
    auto run = run_packet(w, {});
    ASSERT_TRUE(run.status.ok());
    EXPECT_EQ(run.parser->context.entity.class_id_bits, c.bits);
    EXPECT_EQ(run.parser->context.server_build, c.build) << c.game_dir;
  }
}

// Message 4 without field 1 still sets net_tick to 0, moving it from its starting -1, even with no
// observers.
TEST(PacketDispatch, NetTickIsAppliedWithoutObservers) {
  BitWriter w;
  w.message(4, {});
  auto run = run_packet(w, {});
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(run.parser->context.net_tick, 0);
}

Bytes create_table(std::string name, const BitWriter& entries, std::int32_t count) {
  // Field 1 is the name, field 2 the entry count and field 7 the entry data.
  return Wire{}.str(1, name).i(2, count).blob(7, entries.bytes).bytes;
}

BitWriter one_entry(std::string key) {
  BitWriter e;
  // One entry whose key is the given string.
  e.bit(true).bit(true).bit(false).cstring(key).bit(false);
  return e;
}

TEST(PacketDispatch, StringTableCreationAndUpdatesFollowTheInterests) {
  // Table creation is always applied and reported. Updates (message 45) reach userinfo only with
  // kAllStringTableUpdates, and reach instancebaseline with either that interest or
  // kDecodeEntities.
  for (ObserverInterests mask : {ObserverInterests{0}, interest::kDecodeEntities, interest::kAllStringTableUpdates}) {
    BitWriter w;
    w.message(44, create_table("userinfo", one_entry("a"), 1));
    w.message(44, create_table("instancebaseline", one_entry("7"), 1));
    BitWriter skip_one;
    skip_one.bit(false).varint32(0).bit(true).bit(false).cstring("b").bit(false);
    // Table ids follow creation order: 0 is userinfo and 1 is instancebaseline.
    w.message(45, Wire{}.i(1, 0).i(2, 1).blob(3, skip_one.bytes).bytes);
    w.message(45, Wire{}.i(1, 1).i(2, 1).blob(3, skip_one.bytes).bytes);
    auto run = run_packet(w, {mask | interest::kStringTableEvents});
    ASSERT_TRUE(run.status.ok());
    const auto& tables = run.parser->context.string_tables.tables;
    ASSERT_EQ(tables.size(), 2u);
    const bool all = mask & interest::kAllStringTableUpdates;
    const bool baselines = all || (mask & interest::kDecodeEntities);
    EXPECT_EQ(tables[0].entries.size(), all ? 2u : 1u) << mask;
    EXPECT_EQ(tables[1].entries.size(), baselines ? 2u : 1u) << mask;
    std::vector<std::string> expected = {"table userinfo 1", "table instancebaseline 1"};
    // Each applied update raises one more table hook, after both creations.
    if (all) expected.push_back("table userinfo 1");
    if (baselines) expected.push_back("table instancebaseline 1");
    EXPECT_EQ(run.recorders[0]->calls, expected) << mask;
  }
}

// A table whose data fails to inflate is never added, so the table list stays empty and the run
// ends with a Snappy error.
TEST(PacketDispatch, CorruptTableDataAddsNoTable) {
  BitWriter w;
  w.message(44, Wire{}.str(1, "t").i(2, 1).blob(7, hex("05 FF FF")).u(9, 1).bytes);
  auto run = run_packet(w, {});
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().kind(), ErrorKind::Snappy);
  EXPECT_TRUE(run.parser->context.string_tables.tables.empty());
}

TEST(PacketDispatch, UpdateOfAMissingTableIsAnErrorOnBothPaths) {
  for (ObserverInterests mask : {interest::kAllStringTableUpdates, interest::kDecodeEntities}) {
    // An id past the existing tables and a negative id both give the not-found message carrying
    // that id.
    for (std::int32_t id : {3, -1}) {
      BitWriter w;
      w.message(45, Wire{}.i(1, id).i(2, 1).bytes);
      auto run = run_packet(w, {mask});
      ASSERT_FALSE(run.status.ok());
      EXPECT_EQ(run.status.error().message(), "String table not found for the given id " + std::to_string(id));
    }
  }
}

TEST(PacketDispatch, GameEventsNeedTheirInterest) {
  CSvcMsgGameEventList list;
  Wire descriptor = Wire{}.u(1, 23).str(2, "player_death").msg(3, Wire{}.u(1, 3).str(2, "userid"));
  // The descriptor has id 23, the name player_death, and one type 3 key named userid.
  const Bytes list_bytes = Wire{}.msg(1, descriptor).bytes;
  // The event carries id 23 with one type 3 key, while orphan_bytes names id 99, which has no
  // descriptor.
  const Bytes event_bytes = Wire{}.u(2, 23).msg(3, Wire{}.u(1, 3).u(4, 5)).bytes;
  const Bytes orphan_bytes = Wire{}.u(2, 99).bytes;
  BitWriter w;
  w.message(205, list_bytes).message(207, event_bytes).message(207, orphan_bytes);

  // Without kGameEvents the descriptor list is not stored at all, and svc interest does not
  // receive these ids.
  auto none = run_packet(w, {interest::kSvcMessages});
  ASSERT_TRUE(none.status.ok());
  EXPECT_TRUE(none.recorders[0]->calls.empty());
  EXPECT_TRUE(none.parser->context.game_event_descriptors.empty());

  auto run = run_packet(w, {interest::kGameEvents});
  ASSERT_TRUE(run.status.ok());
  // For each message 207, the decoded game event hook fires before the raw event message hook. The
  // orphan gets an empty name, hence the double space.
  EXPECT_EQ(run.recorders[0]->calls,
            (std::vector<std::string>{"event message 205", "game event player_death 23", "event message 207",
                                      "game event  99", "event message 207"}));
}

TEST(PacketDispatch, SecondObserverFailingStopsThePacket) {
  BitWriter w;
  w.message(40, server_info(1024)).message(4, Wire{}.u(1, 9).bytes);
  DemoBuilder demo;
  demo.command(3, 0, {}).packet(1, w);
  auto parser = open_bytes(demo.finish());
  auto first = register_observer(*parser, std::make_shared<Recorder>(interest::kSvcMessages, "a:"));
  auto second = std::make_shared<Recorder>(interest::kSvcMessages, "b:");
  second->fail_on = "b:svc 40";
  register_observer(*parser, second);
  auto status = run_parser(*parser);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "observer failed at b:svc 40");
  EXPECT_EQ(first->calls, std::vector<std::string>{"a:svc 40"});
  // The server info still took effect: 1024 classes give 11 bits.
  EXPECT_EQ(parser->context.entity.class_id_bits, 11u);
  EXPECT_EQ(parser->context.net_tick, -1);  // the message after it was not processed
}

TEST(PacketDispatch, MessageRunningPastThePacketIsMalformed) {
  BitWriter w;
  // The message header claims 50 bytes while only 2 follow, so the run must fail rather than read
  // beyond the packet.
  w.ubitvar(4).varint32(50).byte_run(hex("08 01"));
  auto run = run_packet(w, {});
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().message(), "Malformed demo data: packet message 4 of 50 bytes runs past the end of the packet");
}

TEST(FullPackets, OnlyTheFirstIsApplied) {
  BitWriter create;
  create.message(44, create_table("userinfo", one_entry("a"), 1));
  CDemoStringTables snapshot;
  auto& table = snapshot.tables.emplace_back();
  table.table_name = "userinfo";
  table.items.emplace_back().str = "x";
  table.items.emplace_back().str = "y";
  CDemoFullPacket full;
  full.string_table = snapshot;
  // The first full packet carries two userinfo items and a packet that sets net tick 70.
  full.packet.emplace().data = BitWriter{}.message(4, Wire{}.u(1, 70).bytes).bytes;
  CDemoFullPacket second = full;
  // The second one drops an item and sets net tick 90; neither change may show after the run.
  second.string_table->tables[0].items.pop_back();
  second.packet->data = BitWriter{}.message(4, Wire{}.u(1, 90).bytes).bytes;

  DemoBuilder demo;
  demo.command(3, 0, {}).packet(1, create);
  demo.command(13, 10, encode_demo_full_packet(full));
  demo.command(13, 20, encode_demo_full_packet(second));
  auto parser = open_bytes(demo.finish());
  ASSERT_TRUE(run_parser(*parser).ok());
  // Two entries and net tick 70 show that only the first full packet's table and packet were
  // applied.
  EXPECT_EQ(parser->context.string_tables.tables[0].entries.size(), 2u);
  EXPECT_EQ(parser->context.net_tick, 70);
  EXPECT_EQ(parser->context.full_packet_tick, 20);  // later full packets only move the tick

  CDemoFullPacket missing;
  // A full packet with a packet but no string table is malformed, and full_packet_tick keeps its
  // starting -1.
  missing.packet.emplace();
  DemoBuilder bad;
  bad.command(3, 0, {}).command(13, 10, encode_demo_full_packet(missing));
  auto bad_parser = open_bytes(bad.finish());
  auto status = run_parser(*bad_parser);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Malformed);
  EXPECT_EQ(bad_parser->context.full_packet_tick, -1);
}

TEST(DemoCommands, PayloadsThatNobodyReadsAreNotInflated) {
  // Compressed payloads that do not inflate: animation data (16) in the tick phase, send tables (4) before.
  DemoBuilder demo;
  const Bytes corrupt = Wire{}.varint(0x44).varint(0).varint(3).raw({0x05, 0xFF, 0xFF}).bytes;
  demo.bytes.insert(demo.bytes.end(), corrupt.begin(), corrupt.end());
  demo.command(3, 0, {});
  const Bytes corrupt_animation = Wire{}.varint(0x50).varint(1).varint(3).raw({0x05, 0xFF, 0xFF}).bytes;
  demo.bytes.insert(demo.bytes.end(), corrupt_animation.begin(), corrupt_animation.end());
  const Bytes bytes = demo.finish();
  // reads says whether the run succeeds. True means neither corrupt payload was inflated; false
  // means one was inflated and the run failed with a Snappy error.
  const struct {
    ObserverInterests mask;
    bool reads;
  } cases[] = {
      {interest::kTickStart | interest::kGameEvents | interest::kAllStringTableUpdates, true},
      {interest::kDemoCommands, false},   // on_demo_command hands every payload over
      {interest::kDecodeEntities, false},  // the send tables are decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    auto parser = open_bytes(bytes);
    ASSERT_TRUE(parser);
    register_observer(*parser, std::make_shared<Recorder>(c.mask));
    const Status status = run_parser(*parser);
    EXPECT_EQ(status.ok(), c.reads);
    if (!status.ok()) {
      EXPECT_EQ(status.error().kind(), ErrorKind::Snappy);
    }
  }
}

TEST(DemoCommands, UndecodablePayloadIsADecodeError) {
  DemoBuilder demo;
  // Command 6 is decoded as string tables, and these bytes do not form a complete message.
  demo.command(3, 0, {}).command(6, 1, hex("0A 05 0A"));
  auto parser = open_bytes(demo.finish());
  auto recorder = register_observer(*parser, std::make_shared<Recorder>(interest::kDemoCommands));
  auto status = run_parser(*parser);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "failed to decode Protobuf message: CDemoStringTables.tables: buffer underflow");
  // The failing command raises no demo-command hook, so only the sync command was reported.
  EXPECT_EQ(recorder->calls, std::vector<std::string>{"command 3"});
}

}  // namespace
}  // namespace tickreel
