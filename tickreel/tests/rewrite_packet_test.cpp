// Packet rewriting: untouched messages keep their bits, replaced and dropped ones, message lists,
// string-table messages, server info, and refused payloads.
#include <gtest/gtest.h>

#include "support/demo_forge.h"
#include "support/rewrite_harness.h"
#include "writer/passes.h"

namespace tickreel {
namespace {

using test::BitWriter;
using test::Wire;
using test::bytes_of;

// Reads bits from..to-1 least significant bit first within each byte and spells them as '0'/'1',
// so bit spans that start mid-byte can be compared as text; e.g. the byte 0x05 with from 0 and to
// 3 gives "101".
std::string bit_range_text(ByteView bytes, std::uint64_t from, std::uint64_t to) {
  std::string out;
  for (std::uint64_t i = from; i < to; ++i) out += ((bytes[i / 8] >> (i % 8)) & 1) ? '1' : '0';
  return out;
}

// One decoded packet message; the defaulted == compares both the id and the payload bytes.
struct Message {
  std::uint32_t id;
  Bytes bytes;
  bool operator==(const Message&) const = default;
};

// Splits a payload by reading a ubitvar id, a varint32 size and that many bytes per message, so a
// message whose size was written in a longer form comes back with the same id and bytes as its
// shortest form.
std::vector<Message> messages_of(ByteView payload) {
  std::vector<Message> out;
  SliceReader r(payload);
  // Fewer than 8 bits left can only be padding, so the up to 7 zero bits after the last message
  // end the loop.
  while (r.bits_left() >= 8) {
    Message m;
    m.id = r.read_ubitvar();
    const auto size = r.read_varint32();
    m.bytes = *r.read_message_bytes(size);
    out.push_back(std::move(m));
  }
  return out;
}

// Test rewriter driven by its public fields; asked counts calls to the message and string-table
// hooks, and entries records each string-table entry it is offered.
class PacketRewriter final : public Rewriter {
 public:
  explicit PacketRewriter(RewriterInterests mask) : mask(mask) {}
  RewriterInterests interests() const override { return mask; }
  Result<RewriteOutcome> rewrite_message(const ParserContext&, std::uint32_t, std::uint32_t id, ByteView) override {
    ++asked;
    // Replacement is checked before dropping, so an id set in both fields is replaced.
    if (id == replace_id) return RewriteOutcome::replaced(replacement);
    if (id == drop_id) return RewriteOutcome::dropped();
    return RewriteOutcome::unchanged();
  }
  // With reverse off the list is left as given, which the writer must treat as no change.
  Status rewrite_packet_messages(const ParserContext&, std::uint32_t, std::vector<PacketMessage>& list) override {
    if (reverse) std::reverse(list.begin(), list.end());
    return Status::success();
  }
  // Only a create whose table name equals drop_table is dropped; every other create is left
  // unchanged.
  Result<RewriteOutcome> rewrite_create_string_table(const ParserContext&, std::uint32_t,
                                                     CSvcMsgCreateStringTable& m) override {
    ++asked;
    if (m.name == drop_table) return RewriteOutcome::dropped();
    return RewriteOutcome::unchanged();
  }
  Result<RewriteOutcome> rewrite_update_string_table(const ParserContext&, std::uint32_t,
                                                     CSvcMsgUpdateStringTable&) override {
    ++asked;
    return RewriteOutcome::unchanged();
  }
  Status rewrite_string_table_entry(const ParserContext&, std::uint32_t, std::string_view table,
                                    rewrite::StringTableEntry& entry) override {
    // Records "table:key:size B:first byte" with "-" for a missing key and "none" for no user
    // data; e.g. table "second", key "z", data {0x5A} gives "second:z:1B:90".
    entries.push_back(std::string(table) + ":" + entry.key.value_or("-") + ":" +
                      (entry.user_data ? std::to_string(entry.user_data->size()) + "B" : std::string("none")) +
                      (entry.user_data && !entry.user_data->empty() ? ":" + std::to_string((*entry.user_data)[0]) : ""));
    return Status::success();
  }

  RewriterInterests mask;
  std::uint32_t replace_id = 0, drop_id = 0;
  Bytes replacement;
  bool reverse = false;
  std::string drop_table = "-";
  int asked = 0;
  std::vector<std::string> entries;
};

// Writer over a forged demo with no added commands and an in-memory sink, with one PacketRewriter
// registered; the writer takes ownership, so rewriter stays valid only while writer lives.
struct Fixture {
  std::unique_ptr<DemoWriter> writer;
  PacketRewriter* rewriter = nullptr;

  explicit Fixture(RewriterInterests mask) {
    auto w = create_demo_writer(make_memory_source(test::DemoBuilder{}.finish()),
                                make_memory_sink(std::make_shared<Bytes>()));
    EXPECT_TRUE(w.ok());
    writer = std::move(w.value());
    auto r = std::make_unique<PacketRewriter>(mask);
    rewriter = r.get();
    register_rewriter(*writer, std::move(r));
  }
  // An empty optional means the packet keeps its incoming bytes; a value is the rebuilt payload.
  Result<std::optional<Bytes>> run(ByteView payload, bool track = true) {
    return rewrite_packet(*writer, 5, payload, track);
  }
};

// Three messages, the middle one with a size written in a longer form than needed, and 3 padding bits.
BitWriter three_messages() {
  BitWriter w;
  w.message(4, Wire{}.u(1, 77).bytes);
  w.ubitvar(7).bits(0x83, 8).bits(0x00, 8).byte_run(bytes_of("abc"));  // size 3 as two varint bytes
  w.message(300, bytes_of("tail message"));
  // These 3 bits belong to no message, which is why the replacement test subtracts 3 from
  // bit_count.
  w.bits(0, 3);
  return w;
}

TEST(RewritePacket, NothingAskedOrNothingChangedLeavesThePacketAlone) {
  const BitWriter payload = three_messages();
  // The rewriter answers unchanged to every hook, so whichever mask is registered the packet must
  // come back as no change.
  for (RewriterInterests mask : {0x0u, 0x1u, 0x8u, 0x2u, 0x80u, 0xFFu}) {
    SCOPED_TRACE(mask);
    Fixture f(mask);
    auto result = f.run(payload.bytes);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_FALSE(result.value().has_value());
  }
  // With a message list rewriter that leaves the list as it was, the packet keeps its bits too.
  Fixture lists(rewrite_interest::kMessageLists);
  auto result = lists.run(payload.bytes);
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result.value().has_value());
}

TEST(RewritePacket, AReplacedMessageKeepsEveryOtherBit) {
  const BitWriter payload = three_messages();
  const auto in = messages_of(payload.bytes);
  Fixture f(rewrite_interest::kMessages);
  f.rewriter->replace_id = 4;
  f.rewriter->replacement = bytes_of("a much longer replacement");
  auto result = f.run(payload.bytes);
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result.value().has_value());
  const Bytes& out = *result.value();
  const auto messages = messages_of(out);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (Message{4, bytes_of("a much longer replacement")}));
  EXPECT_EQ(messages[1], in[1]);
  EXPECT_EQ(messages[2], in[2]);
  // The untouched messages are the incoming bits, the long size form included, then zero padding.
  const std::uint64_t first_in = 6 + 8 + 8 * in[0].bytes.size();
  // With the 25-byte replacement this is 6 + 8 + 200 = 214 bits.
  const std::uint64_t first_out = 6 + 8 + 8 * messages[0].bytes.size();
  // Everything after the first message except the 3 padding bits: the second and third messages
  // exactly as they came in.
  const std::uint64_t rest = payload.bit_count - 3 - first_in;
  EXPECT_EQ(bit_range_text(out, first_out, first_out + rest), bit_range_text(payload.bytes, first_in, first_in + rest));
  // The output is the message bits rounded up to whole bytes.
  EXPECT_EQ(out.size(), (first_out + rest + 7) / 8);
  // Every bit after the last message is zero, whatever the incoming padding was.
  EXPECT_EQ(bit_range_text(out, first_out + rest, out.size() * 8), std::string(out.size() * 8 - first_out - rest, '0'));
}

TEST(RewritePacket, DroppedMessagesAndRewrittenListsRebuildThePacket) {
  const BitWriter payload = three_messages();
  const auto in = messages_of(payload.bytes);
  Fixture dropped(rewrite_interest::kMessages);
  dropped.rewriter->drop_id = 7;
  auto result = dropped.run(payload.bytes);
  ASSERT_TRUE(result.ok() && result.value().has_value());
  // Dropping any message rebuilds the packet from the remaining messages.
  EXPECT_EQ(messages_of(*result.value()), (std::vector<Message>{in[0], in[2]}));

  Fixture reversed(rewrite_interest::kMessageLists);
  reversed.rewriter->reverse = true;
  result = reversed.run(payload.bytes);
  ASSERT_TRUE(result.ok() && result.value().has_value());
  EXPECT_EQ(messages_of(*result.value()), (std::vector<Message>{in[2], in[1], in[0]}));
  // Written from id and bytes: the middle message's size comes back in its shortest form.
  BitWriter expected;
  expected.message(300, bytes_of("tail message")).message(7, bytes_of("abc")).message(4, in[0].bytes);
  EXPECT_EQ(*result.value(), expected.bytes);
}

TEST(RewritePacket, MessagesRunningPastThePayloadFailThePass) {
  BitWriter cut;
  // The size announces 20 bytes but only 5 follow.
  cut.ubitvar(4).varint32(20).byte_run(bytes_of("short"));
  // Both masks make the pass read the message list, and either way it fails naming the id and
  // announced size.
  for (RewriterInterests mask : {0x2u, 0x80u}) {
    Fixture f(mask);
    auto result = f.run(cut.bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Malformed demo data: packet message 4 of 20 bytes runs past the end of the packet");
  }
}

TEST(RewritePacket, ServerInfoSetsTheClassIdWidth) {
  struct Case {
    std::optional<std::int32_t> max_classes;
    std::uint32_t bits;
  };
  // The expected width is the number of bits needed to write max_classes itself: 1000 needs 10
  // bits, 1024 needs 11, and zero, negative or absent values give 0.
  const Case cases[] = {{1, 1}, {2, 2}, {1000, 10}, {1024, 11}, {0, 0}, {-5, 0}, {std::nullopt, 0}};
  for (const auto& c : cases) {
    Fixture f(rewrite_interest::kEntities);
    // Preset to 99 so each case shows the width was overwritten, including with 0.
    f.writer->parser->context.entity.class_id_bits = 99;
    CSvcMsgServerInfo info;
    info.max_classes = c.max_classes;
    BitWriter w;
    w.message(40, encode_message(info));
    auto result = f.run(w.bytes);
    ASSERT_TRUE(result.ok());
    // Reading server info changes no bytes, so the packet is still reported unchanged.
    EXPECT_FALSE(result.value().has_value());
    EXPECT_EQ(f.writer->parser->context.entity.class_id_bits, c.bits);
  }
  Fixture untracked(rewrite_interest::kEntities);
  untracked.writer->parser->context.entity.class_id_bits = 99;
  BitWriter w;
  w.message(40, test::server_info(8));
  ASSERT_TRUE(untracked.run(w.bytes, false).ok());
  // With tracking off the context is not updated, so the preset 99 remains.
  EXPECT_EQ(untracked.writer->parser->context.entity.class_id_bits, 99u);
}

TEST(RewritePacket, TheBaselineTableIsTrackedForEntitiesAlone) {
  // Only entities are asked for, yet both creates are parsed and kept in the context.
  Fixture f(rewrite_interest::kEntities);
  const test::TableSettings settings{false, 0, 0, true};
  BitWriter w;
  w.message(44, test::create_table("downloadables", settings, {{std::nullopt, "a", std::nullopt, std::nullopt}}));
  w.message(44, test::create_table("instancebaseline", settings, {{std::nullopt, "3", std::nullopt, Bytes{1, 2}}}));
  auto result = f.run(w.bytes);
  ASSERT_TRUE(result.ok()) << result.error().message();
  const auto& tables = f.writer->parser->context.string_tables.tables;
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[1].name, "instancebaseline");
  // The baseline is stored under the number in the entry key "3".
  EXPECT_EQ(*f.writer->parser->context.entity.baseline_bytes.at(3), (Bytes{1, 2}));
  // Only the baseline table gets a rewrite state (under its own id) when entries are not asked for.
  ASSERT_EQ(f.writer->string_table_states.size(), 2u);
  EXPECT_FALSE(f.writer->string_table_states[0].has_value());
  EXPECT_TRUE(f.writer->string_table_states[1].has_value());
}

TEST(RewritePacket, UpdatesOfUnknownTablesAreOfferedButNotApplied) {
  Fixture f(rewrite_interest::kUpdateStringTable | rewrite_interest::kStringTableEntries);
  BitWriter w;
  // An update for table 3 when no table exists yet.
  w.message(45, test::update_table(3, {}, {{std::nullopt, "k", std::nullopt, Bytes{9}}}));
  auto result = f.run(w.bytes);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_FALSE(result.value().has_value());
  // The update hook is offered the message once, but no entry is passed on and nothing is stored.
  EXPECT_EQ(f.rewriter->asked, 1);
  EXPECT_TRUE(f.rewriter->entries.empty());
  EXPECT_TRUE(f.writer->parser->context.string_tables.tables.empty());
  EXPECT_TRUE(f.writer->string_table_states.empty());
}

// A table's rewrite state stays with that table when an earlier create is dropped: the next table's
// updates are read with the next table's own settings.
TEST(RewritePacket, RewriteStatesAreKeptByTable) {
  Fixture f(rewrite_interest::kStringTableEntries | rewrite_interest::kCreateStringTable);
  f.rewriter->drop_table = "first";
  const test::TableSettings variable{false, 0, 0, false};
  const test::TableSettings fixed{true, 8, 0, false};
  BitWriter creates;
  creates.message(44, test::create_table("first", variable, {{std::nullopt, "x", std::nullopt, Bytes{1, 2, 3}}}));
  creates.message(44, test::create_table("second", fixed, {{std::nullopt, "y", std::nullopt, Bytes{0x11}}}));
  auto result = f.run(creates.bytes);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // With "first" dropped, only "second" is kept, at index 0.
  ASSERT_EQ(f.writer->parser->context.string_tables.tables.size(), 1u);
  EXPECT_EQ(f.writer->parser->context.string_tables.tables[0].name, "second");

  f.rewriter->entries.clear();
  BitWriter update;
  // The update names table 0, which is now "second", so it must be read with the fixed settings;
  // the recorded entry shows 1 byte whose value 0x5A is 90.
  update.message(45, test::update_table(0, fixed, {{std::nullopt, "z", std::nullopt, Bytes{0x5A}}}));
  result = f.run(update.bytes);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(f.rewriter->entries, (std::vector<std::string>{"second:z:1B:90"}));
}

}  // namespace
}  // namespace tickreel
