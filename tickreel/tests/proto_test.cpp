/*
 * Exercises the Protobuf codec behind the demo and network message types by building payloads with
 * Wire and hex, then checking decoded values, error text and re-encoded bytes. Decoders return a
 * result whose ok() gates access to either the value or error(). Every error message checked here
 * is kPrefix followed by the field path, innermost first, and the reason. Fields the type does not
 * declare are kept in unknown_fields. Encoding writes declared and kept fields together in
 * field-number order, so decoding and re-encoding number-ordered input reproduces it exactly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "support/wire_builder.h"
#include "tickreel/proto/demo_messages.h"
#include "tickreel/proto/net_messages.h"

namespace tickreel {
namespace {

using test::hex;
using test::Wire;

// Each decode failure checked below is this text followed by the field path and the reason, so the
// tests compare whole messages against it.
const std::string kPrefix = "failed to decode Protobuf message: ";

TEST(WireCodec, EmptyPayloadLeavesEveryFieldAbsent) {
  auto header = decode_demo_file_header({});
  ASSERT_TRUE(header.ok());
  // demo_file_stamp is a plain string rather than an optional, so when it is absent it reads as
  // empty instead of as no value.
  EXPECT_EQ(header->demo_file_stamp, "");
  EXPECT_FALSE(header->map_name.has_value());
  EXPECT_FALSE(header->patch_version.has_value());
  EXPECT_TRUE(encode_message(header.value()).empty());
}

TEST(WireCodec, AbsentAndZeroAreDifferent) {
  // Field 2 as varint 0 and field 5 as an empty string both count as set. Re-encoding writes them
  // back as key 0x10 (2<<3, varint) with 00 and key 0x2A (5<<3|2) with length 00, so a zero value
  // is not dropped.
  auto header = decode_demo_file_header(Wire{}.u(2, 0).str(5, ""));
  ASSERT_TRUE(header.ok());
  ASSERT_TRUE(header->patch_version.has_value());
  EXPECT_EQ(*header->patch_version, 0u);
  EXPECT_EQ(header->map_name, std::optional<std::string>(""));
  EXPECT_EQ(encode_message(header.value()), hex("10 00 2A 00"));
}

TEST(WireCodec, StringsAreCheckedBytesAreNot) {
  // 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the sequence is
  // invalid.
  const std::string bad = "a\xC3\x28";
  auto header = decode_demo_file_header(Wire{}.str(3, bad));
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error().message(),
            kPrefix + "CDemoFileHeader.server_name: invalid string value: data is not UTF-8 encoded");
  // The same bytes under field 2 of CPlayerInfo decode without any check, because player_name
  // holds raw bytes.
  auto player = decode_message<CPlayerInfo>(Wire{}.str(2, bad));
  ASSERT_TRUE(player.ok());
  EXPECT_EQ(player->player_name, test::bytes_of(bad));
}

TEST(WireCodec, RepeatedScalarsAcceptPackedAndSingleInAnyMix) {
  // 300 takes two varint bytes, so the packed blob also covers multi-byte elements. All three
  // layouts must give the same vector in arrival order.
  const Wire packed = Wire{}.blob(1, Wire{}.varint(5).varint(300).varint(7).bytes);
  const Wire single = Wire{}.u(1, 5).u(1, 300).u(1, 7);
  const Wire mixed = Wire{}.u(1, 5).blob(1, Wire{}.varint(300).bytes).u(1, 7);
  for (const Wire* w : {&packed, &single, &mixed}) {
    auto info = decode_message<CCsGameInfo>(*w);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->round_start_ticks, (std::vector<std::uint32_t>{5, 300, 7}));
  }
}

TEST(WireCodec, UndeclaredNumbersAreNotDecodedButKeptForReencoding) {
  // CGameInfo does not declare fields 1 to 3, so they go to unknown_fields while field 5 fills cs.
  // Re-encoding interleaves them by number and reproduces w exactly.
  const Wire w = Wire{}.u(1, 9).u(2, 8).u(3, 7).msg(5, Wire{}.u(1, 44));
  auto info = decode_message<CGameInfo>(w);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->dota.has_value());
  ASSERT_TRUE(info->cs.has_value());
  EXPECT_EQ(info->cs->round_start_ticks, std::vector<std::uint32_t>{44});
  EXPECT_EQ(info->unknown_fields.fields.size(), 3u);
  EXPECT_EQ(encode_message(info.value()), w.bytes);

  // The data field of CDemoPacket is field 3, so a blob under number 1 or 2 is never taken as
  // data.
  for (std::uint32_t number : {1u, 2u}) {
    auto packet = decode_demo_packet(Wire{}.blob(number, hex("01 02")));
    ASSERT_TRUE(packet.ok());
    EXPECT_FALSE(packet->data.has_value()) << number;
  }
}

TEST(WireCodec, NestedMessageSeenTwiceIsMerged) {
  // Field 4 (game_info) arrives twice, first holding cs (field 5) and then dota (field 4). The
  // second copy is merged into the first, so both parts survive, and playback_ticks (field 2) sits
  // between them.
  const Wire w = Wire{}.msg(4, Wire{}.msg(5, Wire{}.u(1, 1))).u(2, 64).msg(4, Wire{}.msg(4, Wire{}.u(1, 77)));
  auto info = decode_demo_file_info(w);
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info->game_info.has_value());
  ASSERT_TRUE(info->game_info->cs.has_value());
  ASSERT_TRUE(info->game_info->dota.has_value());
  EXPECT_EQ(info->game_info->dota->match_id, std::optional<std::uint64_t>(77));
  EXPECT_EQ(info->playback_ticks, std::optional<std::uint32_t>(64));
}

TEST(WireCodec, SingularScalarSeenTwiceKeepsTheLast) {
  // A repeated singular string neither appends nor fails; the later value replaces the earlier
  // one.
  auto header = decode_demo_file_header(Wire{}.str(5, "de_nuke").str(5, "de_dust2"));
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->map_name, std::optional<std::string>("de_dust2"));
}

// Paths read from the inner field outward, as in KeyT.val_float inside CSvcMsgGameEvent.keys. A
// length that runs past the whole buffer is a buffer underflow. A length that fits the buffer but
// overruns its enclosing message, as 12 03 inside the two-byte keys field does, is a delimited
// length exceeded.
TEST(WireCodec, DecodeErrorsNameEveryLevelInnermostFirst) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string message;
  };
  // A game event whose key sends val_float as a varint.
  const Wire wrong_type = Wire{}.msg(3, Wire{}.u(1, 2).u(3, 1));
  // Each key(20, 3) opens a group (wire type 3) on field 20, encoded as A3 01, so 102 opens in a
  // row nest deeper than the decoder allows.
  Wire deep_group;
  for (int i = 0; i < 102; ++i) deep_group.key(20, 3);
  // 80 80 80 80 80 01 decodes to 1<<35 = 34359738368, which is too wide for a 32-bit key. 0E and
  // 0F carry wire types 6 and 7. A4 01 ends group 20 when none is open. A varint may span at most
  // ten bytes, and the tenth may carry only the top bit, so 02 there overflows 64 bits.
  const Case cases[] = {
      {"wrong wire type", wrong_type.bytes,
       kPrefix + "KeyT.val_float: CSvcMsgGameEvent.keys: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"truncated varint", hex("10 FF"), kPrefix + "CSvcMsgGameEvent.eventid: invalid varint"},
      {"eleven-byte varint", hex("10 FF FF FF FF FF FF FF FF FF FF 01"),
       kPrefix + "CSvcMsgGameEvent.eventid: invalid varint"},
      {"tenth byte above 1", hex("10 FF FF FF FF FF FF FF FF FF 02"),
       kPrefix + "CSvcMsgGameEvent.eventid: invalid varint"},
      {"key above 32 bits", hex("80 80 80 80 80 01"), kPrefix + "invalid key value: 34359738368"},
      {"wire type 6", hex("0E"), kPrefix + "invalid wire type value: 6"},
      {"wire type 7", hex("0F"), kPrefix + "invalid wire type value: 7"},
      {"field number 0", hex("00"), kPrefix + "invalid tag value: 0"},
      {"stray end group", hex("A4 01"), kPrefix + "unexpected end group tag"},
      {"mismatched end group", hex("A3 01 AC 01"), kPrefix + "unexpected end group tag"},
      {"groups too deep", deep_group.bytes, kPrefix + "recursion limit reached"},
      {"string past the end", hex("0A 05 61"), kPrefix + "CSvcMsgGameEvent.event_name: buffer underflow"},
      {"nested past the end", hex("1A 05 08 01"), kPrefix + "CSvcMsgGameEvent.keys: buffer underflow"},
      {"nested field past its length", hex("1A 02 12 03 61 62 63"),
       kPrefix + "CSvcMsgGameEvent.keys: delimited length exceeded"},
      {"fixed32 cut", hex("1A 03 1D 00 00"), kPrefix + "KeyT.val_float: CSvcMsgGameEvent.keys: buffer underflow"},
  };
  for (const auto& c : cases) {
    auto event = decode_svc_game_event(c.payload);
    ASSERT_FALSE(event.ok()) << c.name;
    EXPECT_EQ(event.error().message(), c.message) << c.name;
  }
}

TEST(WireCodec, BytesFieldFoundInPlaceAgreesWithTheDecoder) {
  const struct {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"empty message", {}},
      {"one data field", Wire{}.blob(3, hex("01 02 03")).bytes},
      {"empty data", Wire{}.blob(3, {}).bytes},
      {"the last of two wins", Wire{}.blob(3, hex("01")).blob(3, hex("02 03")).bytes},
      {"undeclared fields around it", Wire{}.u(1, 5).blob(3, hex("AA")).fixed32(9, 7).str(4, "x").bytes},
      {"data with the wrong wire type", Wire{}.u(3, 1).bytes},
      {"data running past the end", hex("1A 05 01 02")},
      {"a bad key", hex("00 01")},
      {"an undeclared field cut off", hex("22 04 61")},
      {"a varint cut off", hex("08 FF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ByteView> found;
    DecodeError error;
    // find_bytes_field looks for one bytes field without building a CDemoPacket. It must reject
    // exactly what the full decoder rejects, with the same description, even when the fault lies
    // in a field it would otherwise skip. It must also yield the last occurrence of the field.
    const bool ok = proto::find_bytes_field(CDemoPacket::descriptor(), c.payload, 3, found, &error);
    auto decoded = decode_demo_packet(c.payload);
    ASSERT_EQ(ok, decoded.ok());
    if (!ok) {
      EXPECT_EQ(kPrefix + error.description, decoded.error().message());
      continue;
    }
    ASSERT_EQ(found.has_value(), decoded->data.has_value());
    if (found) {
      EXPECT_EQ(Bytes(found->begin(), found->end()), *decoded->data);
      // Borrowed from the payload itself, not copied.
      const auto* begin = c.payload.data();
      EXPECT_TRUE(found->data() >= begin && found->data() + found->size() <= begin + c.payload.size());
    }
  }
}

TEST(WireCodec, EncodingsWrittenBack) {
  CDemoStringTables tables;
  // A single table with only a name encodes as field 1, length 4, wrapping field 1, length 2,
  // "ab". An empty table list encodes to nothing.
  tables.tables.emplace_back().table_name = "ab";
  EXPECT_EQ(encode_demo_string_tables(tables), hex("0A 04 0A 02 61 62"));
  EXPECT_TRUE(encode_demo_string_tables(CDemoStringTables{}).empty());

  CDemoFullPacket full;
  // Submessages that are present but empty are still written as a key with length 0; only absent
  // ones are left out.
  full.string_table.emplace();
  full.packet.emplace();
  EXPECT_EQ(encode_demo_full_packet(full), hex("0A 00 12 00"));
  full.packet->data = hex("AA");
  EXPECT_EQ(encode_demo_full_packet(full), hex("0A 00 12 03 1A 01 AA"));
  EXPECT_EQ(encode_demo_packet(CDemoPacket{}), Bytes{});

  CDemoStringTables::TableT flags_only;
  // A negative int32 is sign-extended to 64 bits before varint encoding, which gives ten bytes
  // after key 0x20 (field 4).
  flags_only.table_flags = -1;
  EXPECT_EQ(encode_message(flags_only), hex("20 FF FF FF FF FF FF FF FF FF 01"));

  CDemoStringTables::TableT full_table;
  full_table.table_name = "t";
  auto& item = full_table.items.emplace_back();
  item.str = "k";
  item.data = hex("01");
  full_table.items_clientside.emplace_back().str = "c";
  full_table.table_flags = 2;
  // The fields come out in number order: name is 1, items 2, items_clientside 3 and table_flags 4.
  EXPECT_EQ(encode_message(full_table), hex("0A 01 74 12 06 0A 01 6B 12 01 01 1A 03 0A 01 63 20 02"));
}

TEST(WireCodec, NetworkMessagesKeepTheirOwnLayout) {
  // Fields 5, 7, 8 and 9 are kept as unknown, while field 11 decodes as the signed max_classes.
  auto info = decode_svc_server_info(Wire{}.u(5, 1).u(7, 2).u(8, 3).u(9, 4).i(11, -3));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->max_classes, std::optional<std::int32_t>(-3));
  EXPECT_EQ(info->unknown_fields.fields.size(), 4u);

  // Only field 1 decodes into a member (tick); fields 2, 3 and 6 end up as unknown.
  auto tick = decode_net_tick(Wire{}.u(1, 9).u(2, 1).u(3, 1).u(6, 1));
  ASSERT_TRUE(tick.ok());
  EXPECT_EQ(tick->tick, std::optional<std::uint32_t>(9));
  EXPECT_EQ(tick->unknown_fields.fields.size(), 3u);

  const float interval = 1.0f / 64;
  std::uint32_t bits;
  // tick_interval holds the raw fixed32 bits, so the expected value copies the float's bit pattern
  // instead of comparing floats.
  std::memcpy(&bits, &interval, 4);
  auto config = decode_message<CSvcMsgGameSessionConfiguration>(Wire{}.f32(8, interval));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->tick_interval, std::optional<std::uint32_t>(bits));

  // Invalid UTF-8 under field 2 of a game event key is accepted. The same bytes as a descriptor
  // name fail, with the path given innermost first.
  auto event = decode_svc_game_event(Wire{}.msg(3, Wire{}.u(1, 1).str(2, "\xFF\xFE")));
  ASSERT_TRUE(event.ok());
  auto list = decode_svc_game_event_list(Wire{}.msg(1, Wire{}.str(2, "\xFF\xFE")));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(),
            kPrefix + "DescriptorT.name: CSvcMsgGameEventList.descriptors: invalid string value: data is not UTF-8 "
                      "encoded");
}

TEST(WireCodec, PacketEntitiesZigZagPackedAndDecodeOnlyFields) {
  // Field 17 is zigzag-encoded: 3 maps to (3>>1) ^ -(3&1) = -2. Field 22 is packed zigzag, so 01
  // gives -1 and 04 gives 2. Field 13 fills serialized_entities, and field 14 is kept as unknown.
  auto entities = decode_svc_packet_entities(Wire{}.u(17, 3).blob(22, hex("01 04")).blob(13, hex("99")).u(14, 5));
  ASSERT_TRUE(entities.ok());
  EXPECT_EQ(entities->last_cmd_number_recv_delta, std::optional<std::int32_t>(-2));
  EXPECT_EQ(entities->cmd_recv_status, (std::vector<std::int32_t>{-1, 2}));
  EXPECT_TRUE(entities->serialized_entities.has_value());
  // serialized_entities is never written back; the undeclared field 14 is kept.
  EXPECT_EQ(encode_svc_packet_entities(entities.value()), hex("70 05 88 01 03 B2 01 02 01 04"));

  CSvcMsgPacketEntities tick;
  // 0x80000000 needs five varint bytes ending in 08 after key 0x60 (field 12); it is not
  // sign-extended.
  tick.server_tick = 0x80000000u;
  EXPECT_EQ(encode_svc_packet_entities(tick), hex("60 80 80 80 80 08"));
  CSvcMsgPacketEntities empty_status;
  // An empty cmd_recv_status writes nothing at all, not even an empty packed blob.
  EXPECT_TRUE(encode_svc_packet_entities(empty_status).empty());
  // dev_padding sits at a field number high enough that its key takes two bytes, BA 3E.
  empty_status.dev_padding = hex("00");
  EXPECT_EQ(encode_svc_packet_entities(empty_status), hex("BA 3E 01 00"));

  CSvcMsgCreateStringTable create;
  // flags (field 6, key 0x30) is sign-extended to ten bytes in the same way as table_flags.
  create.flags = -1;
  EXPECT_EQ(encode_svc_create_string_table(create), hex("30 FF FF FF FF FF FF FF FF FF 01"));
  CSvcMsgUpdateStringTable update;
  update.table_id = 3;
  EXPECT_EQ(encode_svc_update_string_table(update), hex("08 03"));
}

TEST(WireCodec, DecodeChangeEncodeIsExact) {
  // Unknown fields between declared ones stay in number order.
  const Wire original = Wire{}.str(1, "userinfo").u(2, 64).u(3, 0).i(4, -1).u(6, 3).u(11, 99).blob(7, hex("01 02"))
                            .u(9, 1).u(12, 5);
  // The game writes fields in number order; so does the fixture after sorting.
  const Wire ordered = Wire{}.str(1, "userinfo").u(2, 64).u(3, 0).i(4, -1).u(6, 3).blob(7, hex("01 02")).u(9, 1)
                           .u(11, 99).u(12, 5);
  // Decoding and then encoding number-ordered input, including unknown fields 11 and 12, gives
  // back the same bytes.
  auto create = decode_svc_create_string_table(ordered);
  ASSERT_TRUE(create.ok());
  EXPECT_EQ(encode_svc_create_string_table(create.value()), ordered.bytes);
  // Changing one declared value rewrites only that field, and encoded_message_size must match the
  // bytes actually written.
  create->num_entries = 65;
  const Wire changed = Wire{}.str(1, "userinfo").u(2, 65).u(3, 0).i(4, -1).u(6, 3).blob(7, hex("01 02")).u(9, 1)
                           .u(11, 99).u(12, 5);
  EXPECT_EQ(encode_svc_create_string_table(create.value()), changed.bytes);
  EXPECT_EQ(encoded_message_size(create.value()), changed.bytes.size());
  // original puts field 11 before field 7. Encoding sorts unknown fields in among the declared
  // ones by number, so the result is the ordered bytes and not original.
  auto out_of_order = decode_svc_create_string_table(original);
  ASSERT_TRUE(out_of_order.ok());
  EXPECT_EQ(encode_svc_create_string_table(out_of_order.value()), ordered.bytes);
}

}  // namespace
}  // namespace tickreel
