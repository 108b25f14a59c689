/*
 * Declares the messages carried by a demo's own commands as plain structs, with one decoder per
 * command payload and encoders for the packet and string-table messages. Each struct pairs its
 * fields with a descriptor() table that the generic codec in wire.h walks, so decode_message<M>
 * and encode_message<M> work for any of them. Nested messages such as CGameInfo inside
 * CDemoFileInfo, or CDemoStringTables and CDemoPacket inside CDemoFullPacket, are held by value.
 * Anything a table does not declare lands in unknown_fields.
 */
#pragma once
// Messages carried by the demo file's own commands. Singular fields keep their presence
// (std::optional); repeated fields are lists in wire order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tickreel/bytes.h"
#include "tickreel/error.h"
#include "tickreel/proto/wire.h"

namespace tickreel {

struct CDemoFileHeader {
  std::string demo_file_stamp;  // the only non-optional field: empty when missing
  std::optional<std::uint32_t> patch_version;
  std::optional<std::string> server_name;
  std::optional<std::string> client_name;
  std::optional<std::string> map_name;
  std::optional<std::string> game_directory;
  std::optional<std::uint32_t> fullpackets_version;
  std::optional<bool> allow_clientside_entities;
  std::optional<bool> allow_clientside_particles;
  std::optional<std::string> addons;
  std::optional<std::string> demo_version_name;
  std::optional<std::string> demo_version_guid;
  std::optional<std::uint32_t> build_num;
  std::optional<std::string> game;
  std::optional<std::uint32_t> server_start_tick;
  // Holds fields this table does not declare, kept raw with their keys; encoding writes them back
  // in field-number order among the declared ones.
  UnknownFields unknown_fields;
  // The field table, sorted by number, that decode_message, encode_message and
  // encoded_message_size use for this type.
  static const proto::MessageDesc& descriptor();
};

struct CPlayerInfo {
  std::optional<std::string> hero_name;
  std::optional<Bytes> player_name;  // bytes: no UTF-8 check
  std::optional<bool> is_fake_client;
  std::optional<std::uint64_t> steamid;
  std::optional<std::uint32_t> game_team;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

struct CHeroSelectEvent {
  std::optional<bool> is_pick;
  std::optional<std::uint32_t> team;
  std::optional<std::uint32_t> hero_id;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

struct CDotaGameInfo {
  std::optional<std::uint64_t> match_id;
  std::optional<std::uint32_t> game_mode;
  std::optional<std::uint32_t> game_winner;
  // A repeated message field appends one element for each occurrence on the wire, so players keep
  // wire order and duplicates are not merged.
  std::vector<CPlayerInfo> player_info;
  std::optional<std::uint32_t> leagueid;
  std::vector<CHeroSelectEvent> picks_bans;
  std::optional<std::uint32_t> radiant_team_id;
  std::optional<std::uint32_t> dire_team_id;
  std::optional<std::string> radiant_team_tag;
  std::optional<std::string> dire_team_tag;
  std::optional<std::uint32_t> end_time;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

struct CCsGameInfo {
  std::vector<std::uint32_t> round_start_ticks;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

// dota and cs are optional nested messages; if one appears twice in a payload, the codec's
// get-or-create merges the second into the first instead of replacing it.
struct CGameInfo {
  std::optional<CDotaGameInfo> dota;
  std::optional<CCsGameInfo> cs;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

struct CDemoFileInfo {
  std::optional<float> playback_time;
  std::optional<std::uint32_t> playback_ticks;
  std::optional<std::uint32_t> playback_frames;
  std::optional<CGameInfo> game_info;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

struct CDemoPacket {
  // Kept as raw bytes; the codec does not look inside, so the packet's messages are parsed later
  // by whoever reads data.
  std::optional<Bytes> data;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

struct CDemoSendTables {
  std::optional<Bytes> data;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

struct CDemoClassInfo {
  struct ClassT {
    std::optional<std::uint32_t> class_id;
    std::optional<std::string> network_name;
    std::optional<std::string> table_name;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  std::vector<ClassT> classes;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

struct CDemoStringTables {
  struct ItemsT {
    std::optional<std::string> str;
    std::optional<Bytes> data;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  struct TableT {
    std::optional<std::string> table_name;
    std::vector<ItemsT> items;
    std::vector<ItemsT> items_clientside;
    std::optional<std::int32_t> table_flags;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  std::vector<TableT> tables;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

// Both parts are optional, so a full packet can carry only string tables, only a packet, or
// neither.
struct CDemoFullPacket {
  std::optional<CDemoStringTables> string_table;
  std::optional<CDemoPacket> packet;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

Result<CDemoFileHeader> decode_demo_file_header(ByteView payload);
Result<CDemoFileInfo> decode_demo_file_info(ByteView payload);
Result<CDemoSendTables> decode_demo_send_tables(ByteView payload);
Result<CDemoClassInfo> decode_demo_class_info(ByteView payload);
Result<CDemoStringTables> decode_demo_string_tables(ByteView payload);
Result<CDemoPacket> decode_demo_packet(ByteView payload);
Result<CDemoFullPacket> decode_demo_full_packet(ByteView payload);

// Only these three demo messages have encoders; re-encoding a decoded, canonically ordered message
// gives the same bytes, unknown fields included.
Bytes encode_demo_string_tables(const CDemoStringTables& msg);
Bytes encode_demo_full_packet(const CDemoFullPacket& msg);
Bytes encode_demo_packet(const CDemoPacket& msg);

}  // namespace tickreel
