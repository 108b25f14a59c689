// Field tables of every message the demo reader decodes or writes, sorted by field number.
#include <iterator>

#include "tickreel/proto/demo_messages.h"
#include "tickreel/proto/net_messages.h"

namespace tickreel {
namespace {

using proto::Kind;
using proto::kDecodeOnly;
using proto::kNone;
using proto::kPacked;

// Expands to one FieldDesc built from a member pointer and a wire kind, using the member name as
// the field's name string. __VA_OPT__ adds the comma only when flags or a nested descriptor
// follow. TR_FIELD(CPlayerInfo, steamid, 4, Varint64) becomes proto::field<&CPlayerInfo::steamid,
// Kind::Varint64>(4, "steamid").
#define TR_FIELD(T, member, number, kind, ...) \
  proto::field<&T::member, Kind::kind>(number, #member __VA_OPT__(, ) __VA_ARGS__)

// Refuses to compile a table whose field numbers are out of order, then defines the descriptor
// over it. name must be a string literal, since it is pasted onto " table" to form the assertion
// message; an unsorted CDemoFileHeader table reports "CDemoFileHeader table".
#define TR_MESSAGE(var, T, name, fields)                                           \
  static_assert(proto::sorted_by_number(fields, std::size(fields)), name " table"); \
  constexpr proto::MessageDesc var = proto::message<T>(name, fields, std::size(fields))

// ---- demo file messages ----

constexpr proto::FieldDesc kFileHeaderFields[] = {
    TR_FIELD(CDemoFileHeader, demo_file_stamp, 1, String),
    TR_FIELD(CDemoFileHeader, patch_version, 2, Varint32),
    TR_FIELD(CDemoFileHeader, server_name, 3, String),
    TR_FIELD(CDemoFileHeader, client_name, 4, String),
    TR_FIELD(CDemoFileHeader, map_name, 5, String),
    TR_FIELD(CDemoFileHeader, game_directory, 6, String),
    TR_FIELD(CDemoFileHeader, fullpackets_version, 7, Varint32),
    TR_FIELD(CDemoFileHeader, allow_clientside_entities, 8, Bool),
    TR_FIELD(CDemoFileHeader, allow_clientside_particles, 9, Bool),
    TR_FIELD(CDemoFileHeader, addons, 10, String),
    TR_FIELD(CDemoFileHeader, demo_version_name, 11, String),
    TR_FIELD(CDemoFileHeader, demo_version_guid, 12, String),
    TR_FIELD(CDemoFileHeader, build_num, 13, Varint32),
    TR_FIELD(CDemoFileHeader, game, 14, String),
    TR_FIELD(CDemoFileHeader, server_start_tick, 15, Varint32),
};
// Because every table is asserted sorted, a new field goes in by its number, not at the end.
TR_MESSAGE(kFileHeader, CDemoFileHeader, "CDemoFileHeader", kFileHeaderFields);

// player_name is read as Bytes while hero_name is a String.
constexpr proto::FieldDesc kPlayerInfoFields[] = {
    TR_FIELD(CPlayerInfo, hero_name, 1, String),
    TR_FIELD(CPlayerInfo, player_name, 2, Bytes),
    TR_FIELD(CPlayerInfo, is_fake_client, 3, Bool),
    TR_FIELD(CPlayerInfo, steamid, 4, Varint64),
    TR_FIELD(CPlayerInfo, game_team, 5, Varint32),
};
// Defined before kDotaGameInfo because a constexpr initializer can only take the address of a
// variable already declared. The same rule fixes the order of every nested table in this file.
TR_MESSAGE(kPlayerInfo, CPlayerInfo, "CPlayerInfo", kPlayerInfoFields);

constexpr proto::FieldDesc kHeroSelectEventFields[] = {
    TR_FIELD(CHeroSelectEvent, is_pick, 1, Bool),
    TR_FIELD(CHeroSelectEvent, team, 2, Varint32),
    TR_FIELD(CHeroSelectEvent, hero_id, 3, Varint32),
};
TR_MESSAGE(kHeroSelectEvent, CHeroSelectEvent, "CHeroSelectEvent", kHeroSelectEventFields);

// For player_info and picks_bans, kNone fills the flags slot so the nested descriptor pointer
// lands in the argument after it.
constexpr proto::FieldDesc kDotaGameInfoFields[] = {
    TR_FIELD(CDotaGameInfo, match_id, 1, Varint64),
    TR_FIELD(CDotaGameInfo, game_mode, 2, Varint32),
    TR_FIELD(CDotaGameInfo, game_winner, 3, Varint32),
    TR_FIELD(CDotaGameInfo, player_info, 4, Message, kNone, &kPlayerInfo),
    TR_FIELD(CDotaGameInfo, leagueid, 5, Varint32),
    TR_FIELD(CDotaGameInfo, picks_bans, 6, Message, kNone, &kHeroSelectEvent),
    TR_FIELD(CDotaGameInfo, radiant_team_id, 7, Varint32),
    TR_FIELD(CDotaGameInfo, dire_team_id, 8, Varint32),
    TR_FIELD(CDotaGameInfo, radiant_team_tag, 9, String),
    TR_FIELD(CDotaGameInfo, dire_team_tag, 10, String),
    TR_FIELD(CDotaGameInfo, end_time, 11, Varint32),
};
// Nested under field 4 of CGameInfo, so it must precede kGameInfo.
TR_MESSAGE(kDotaGameInfo, CDotaGameInfo, "CDotaGameInfo", kDotaGameInfoFields);

// A single Varint32 field, nested under field 5 of CGameInfo.
constexpr proto::FieldDesc kCsGameInfoFields[] = {
    TR_FIELD(CCsGameInfo, round_start_ticks, 1, Varint32),
};
TR_MESSAGE(kCsGameInfo, CCsGameInfo, "CCsGameInfo", kCsGameInfoFields);

// Numbering starts at 4; only the dota and cs sub-messages are listed.
constexpr proto::FieldDesc kGameInfoFields[] = {
    TR_FIELD(CGameInfo, dota, 4, Message, kNone, &kDotaGameInfo),
    TR_FIELD(CGameInfo, cs, 5, Message, kNone, &kCsGameInfo),
};
// Nested by field 4 of kFileInfo, completing the chain from file info through game info to the
// dota or cs info.
TR_MESSAGE(kGameInfo, CGameInfo, "CGameInfo", kGameInfoFields);

// open_demo_parser decodes this message from the command at the header's file info offset and
// stores it in the parser context.
constexpr proto::FieldDesc kFileInfoFields[] = {
    TR_FIELD(CDemoFileInfo, playback_time, 1, Float),
    TR_FIELD(CDemoFileInfo, playback_ticks, 2, Varint32),
    TR_FIELD(CDemoFileInfo, playback_frames, 3, Varint32),
    TR_FIELD(CDemoFileInfo, game_info, 4, Message, kNone, &kGameInfo),
};
TR_MESSAGE(kFileInfo, CDemoFileInfo, "CDemoFileInfo", kFileInfoFields);

// Field 3 must agree with kDemoPacketDataField in the parser, which looks up the packet bytes by
// that number through this descriptor.
constexpr proto::FieldDesc kPacketFields[] = {
    TR_FIELD(CDemoPacket, data, 3, Bytes),
};
TR_MESSAGE(kPacket, CDemoPacket, "CDemoPacket", kPacketFields);

// A single Bytes field 1; after decoding, the message goes to apply_send_tables when entities are
// decoded.
constexpr proto::FieldDesc kSendTablesFields[] = {
    TR_FIELD(CDemoSendTables, data, 1, Bytes),
};
TR_MESSAGE(kSendTables, CDemoSendTables, "CDemoSendTables", kSendTablesFields);

// Nested types such as ClassT, ItemsT and TableT are registered under their short names.
constexpr proto::FieldDesc kClassTFields[] = {
    TR_FIELD(CDemoClassInfo::ClassT, class_id, 1, Varint32),
    TR_FIELD(CDemoClassInfo::ClassT, network_name, 2, String),
    TR_FIELD(CDemoClassInfo::ClassT, table_name, 3, String),
};
TR_MESSAGE(kClassT, CDemoClassInfo::ClassT, "ClassT", kClassTFields);

constexpr proto::FieldDesc kClassInfoFields[] = {
    TR_FIELD(CDemoClassInfo, classes, 1, Message, kNone, &kClassT),
};
TR_MESSAGE(kClassInfo, CDemoClassInfo, "CDemoClassInfo", kClassInfoFields);

// Each item pairs a str String with a data Bytes field.
constexpr proto::FieldDesc kItemsTFields[] = {
    TR_FIELD(CDemoStringTables::ItemsT, str, 1, String),
    TR_FIELD(CDemoStringTables::ItemsT, data, 2, Bytes),
};
TR_MESSAGE(kItemsT, CDemoStringTables::ItemsT, "ItemsT", kItemsTFields);

// items and items_clientside share the kItemsT layout; table_flags is read as Int32.
constexpr proto::FieldDesc kTableTFields[] = {
    TR_FIELD(CDemoStringTables::TableT, table_name, 1, String),
    TR_FIELD(CDemoStringTables::TableT, items, 2, Message, kNone, &kItemsT),
    TR_FIELD(CDemoStringTables::TableT, items_clientside, 3, Message, kNone, &kItemsT),
    TR_FIELD(CDemoStringTables::TableT, table_flags, 4, Int32),
};
TR_MESSAGE(kTableT, CDemoStringTables::TableT, "TableT", kTableTFields);

// dispatch_demo_command applies this layout both for the StringTables command and for the
// string_table part of a full packet.
constexpr proto::FieldDesc kStringTablesFields[] = {
    TR_FIELD(CDemoStringTables, tables, 1, Message, kNone, &kTableT),
};
TR_MESSAGE(kStringTables, CDemoStringTables, "CDemoStringTables", kStringTablesFields);

// Reuses kStringTables and kPacket, so a full packet's parts decode like the standalone commands.
// A full packet that is applied must carry both parts.
constexpr proto::FieldDesc kFullPacketFields[] = {
    TR_FIELD(CDemoFullPacket, string_table, 1, Message, kNone, &kStringTables),
    TR_FIELD(CDemoFullPacket, packet, 2, Message, kNone, &kPacket),
};
TR_MESSAGE(kFullPacket, CDemoFullPacket, "CDemoFullPacket", kFullPacketFields);

// ---- network messages ----

constexpr proto::FieldDesc kNetTickFields[] = {
    TR_FIELD(CNetMsgTick, tick, 1, Varint32),
    TR_FIELD(CNetMsgTick, host_computationtime, 4, Varint32),
    TR_FIELD(CNetMsgTick, host_computationtime_std_deviation, 5, Varint32),
    TR_FIELD(CNetMsgTick, legacy_host_loss, 7, Varint32),
    TR_FIELD(CNetMsgTick, host_unfiltered_frametime, 8, Varint32),
    TR_FIELD(CNetMsgTick, hltv_replay_flags, 9, Varint32),
    TR_FIELD(CNetMsgTick, expected_long_tick, 10, Varint32),
    TR_FIELD(CNetMsgTick, expected_long_tick_reason, 11, String),
    TR_FIELD(CNetMsgTick, host_frame_dropped_pct_x10, 12, Varint32),
    TR_FIELD(CNetMsgTick, host_frame_irregular_arrival_pct_x10, 13, Varint32),
};
// Field 1 is what dispatch_packet_messages stores in ctx.net_tick; the numbering skips 2, 3 and 6.
TR_MESSAGE(kNetTick, CNetMsgTick, "CNetMsgTick", kNetTickFields);

using QfAlias = CSvcMsgGameSessionConfiguration::QuantizedFloatEncoderAliasT;
// Referenced by field 20 of the session configuration, so it comes first.
constexpr proto::FieldDesc kQfAliasFields[] = {
    TR_FIELD(QfAlias, name, 1, String),
    TR_FIELD(QfAlias, bit_count, 2, Varint32),
    TR_FIELD(QfAlias, encode_flags, 3, Varint32),
    TR_FIELD(QfAlias, min_value, 4, Float),
    TR_FIELD(QfAlias, max_value, 5, Float),
    TR_FIELD(QfAlias, validate, 6, Bool),
};
TR_MESSAGE(kQfAlias, QfAlias, "QuantizedFloatEncoderAliasT", kQfAliasFields);

using SessionConfig = CSvcMsgGameSessionConfiguration;
// tick_interval is Fixed32 here, while server info reads its own tick_interval as Float.
constexpr proto::FieldDesc kSessionConfigFields[] = {
    TR_FIELD(SessionConfig, is_multiplayer, 1, Bool),
    TR_FIELD(SessionConfig, is_loadsavegame, 2, Bool),
    TR_FIELD(SessionConfig, is_background_map, 3, Bool),
    TR_FIELD(SessionConfig, is_headless, 4, Bool),
    TR_FIELD(SessionConfig, min_client_limit, 5, Varint32),
    TR_FIELD(SessionConfig, max_client_limit, 6, Varint32),
    TR_FIELD(SessionConfig, max_clients, 7, Varint32),
    TR_FIELD(SessionConfig, tick_interval, 8, Fixed32),
    TR_FIELD(SessionConfig, hostname, 9, String),
    TR_FIELD(SessionConfig, savegamename, 10, String),
    TR_FIELD(SessionConfig, s1_mapname, 11, String),
    TR_FIELD(SessionConfig, gamemode, 12, String),
    TR_FIELD(SessionConfig, server_ip_address, 13, String),
    TR_FIELD(SessionConfig, data, 14, Bytes),
    TR_FIELD(SessionConfig, is_localonly, 15, Bool),
    TR_FIELD(SessionConfig, is_transition, 16, Bool),
    TR_FIELD(SessionConfig, previouslevel, 17, String),
    TR_FIELD(SessionConfig, landmarkname, 18, String),
    TR_FIELD(SessionConfig, no_steam_server, 19, Bool),
    TR_FIELD(SessionConfig, quantized_float_encoder_aliases, 20, Message, kNone, &kQfAlias),
    TR_FIELD(SessionConfig, max_coord, 21, Float),
};
TR_MESSAGE(kSessionConfig, SessionConfig, "CSvcMsgGameSessionConfiguration", kSessionConfigFields);

// Numbers 5 and 7 to 9 are absent. apply_server_info reads max_classes (11, Int32) and game_dir
// (14).
constexpr proto::FieldDesc kServerInfoFields[] = {
    TR_FIELD(CSvcMsgServerInfo, protocol, 1, Varint32),
    TR_FIELD(CSvcMsgServerInfo, server_count, 2, Varint32),
    TR_FIELD(CSvcMsgServerInfo, is_dedicated, 3, Bool),
    TR_FIELD(CSvcMsgServerInfo, is_hltv, 4, Bool),
    TR_FIELD(CSvcMsgServerInfo, c_os, 6, Varint32),
    TR_FIELD(CSvcMsgServerInfo, max_clients, 10, Varint32),
    TR_FIELD(CSvcMsgServerInfo, max_classes, 11, Int32),
    TR_FIELD(CSvcMsgServerInfo, player_slot, 12, Varint32),
    TR_FIELD(CSvcMsgServerInfo, tick_interval, 13, Float),
    TR_FIELD(CSvcMsgServerInfo, game_dir, 14, String),
    TR_FIELD(CSvcMsgServerInfo, map_name, 15, String),
    TR_FIELD(CSvcMsgServerInfo, sky_name, 16, String),
    TR_FIELD(CSvcMsgServerInfo, host_name, 17, String),
    TR_FIELD(CSvcMsgServerInfo, addon_name, 18, String),
    TR_FIELD(CSvcMsgServerInfo, game_session_config, 19, Message, kNone, &kSessionConfig),
    TR_FIELD(CSvcMsgServerInfo, game_session_manifest, 20, Bytes),
};
TR_MESSAGE(kServerInfo, CSvcMsgServerInfo, "CSvcMsgServerInfo", kServerInfoFields);

// create_string_table reads its settings from here. data_compressed selects snappy inflation of
// string_data, and num_entries becomes the entry count.
constexpr proto::FieldDesc kCreateStringTableFields[] = {
    TR_FIELD(CSvcMsgCreateStringTable, name, 1, String),
    TR_FIELD(CSvcMsgCreateStringTable, num_entries, 2, Int32),
    TR_FIELD(CSvcMsgCreateStringTable, user_data_fixed_size, 3, Bool),
    TR_FIELD(CSvcMsgCreateStringTable, user_data_size, 4, Int32),
    TR_FIELD(CSvcMsgCreateStringTable, user_data_size_bits, 5, Int32),
    TR_FIELD(CSvcMsgCreateStringTable, flags, 6, Int32),
    TR_FIELD(CSvcMsgCreateStringTable, string_data, 7, Bytes),
    TR_FIELD(CSvcMsgCreateStringTable, uncompressed_size, 8, Int32),
    TR_FIELD(CSvcMsgCreateStringTable, data_compressed, 9, Bool),
    TR_FIELD(CSvcMsgCreateStringTable, using_varint_bitcounts, 10, Bool),
};
TR_MESSAGE(kCreateStringTable, CSvcMsgCreateStringTable, "CSvcMsgCreateStringTable", kCreateStringTableFields);

// table_id is a position in the parser's table list; num_changed_entries is passed to the entry
// parser as its count.
constexpr proto::FieldDesc kUpdateStringTableFields[] = {
    TR_FIELD(CSvcMsgUpdateStringTable, table_id, 1, Int32),
    TR_FIELD(CSvcMsgUpdateStringTable, num_changed_entries, 2, Int32),
    TR_FIELD(CSvcMsgUpdateStringTable, string_data, 3, Bytes),
};
TR_MESSAGE(kUpdateStringTable, CSvcMsgUpdateStringTable, "CSvcMsgUpdateStringTable", kUpdateStringTableFields);

using PacketEntities = CSvcMsgPacketEntities;
// The three packet entities sub-messages are defined ahead of the main table that points at them.
constexpr proto::FieldDesc kAlternateBaselineFields[] = {
    TR_FIELD(PacketEntities::AlternateBaselineT, entity_index, 1, Int32),
    TR_FIELD(PacketEntities::AlternateBaselineT, baseline_index, 2, Int32),
};
TR_MESSAGE(kAlternateBaseline, PacketEntities::AlternateBaselineT, "AlternateBaselineT", kAlternateBaselineFields);

// This layout and kOutofpvs below both hold a count at field 1 and a Bytes blob at field 2.
constexpr proto::FieldDesc kNonTransmittedFields[] = {
    TR_FIELD(PacketEntities::NonTransmittedEntitiesT, header_count, 1, Int32),
    TR_FIELD(PacketEntities::NonTransmittedEntitiesT, data, 2, Bytes),
};
TR_MESSAGE(kNonTransmitted, PacketEntities::NonTransmittedEntitiesT, "NonTransmittedEntitiesT", kNonTransmittedFields);

constexpr proto::FieldDesc kOutofpvsFields[] = {
    TR_FIELD(PacketEntities::OutofpvsEntityUpdatesT, count, 1, Int32),
    TR_FIELD(PacketEntities::OutofpvsEntityUpdatesT, data, 2, Bytes),
};
TR_MESSAGE(kOutofpvs, PacketEntities::OutofpvsEntityUpdatesT, "OutofpvsEntityUpdatesT", kOutofpvsFields);

// Numbers jump from 13 to 15, from 17 to 19, and from 23 to 999; 999 still sorts last, as the
// assertion requires. serialized_entities is the only field flagged kDecodeOnly, and
// cmd_recv_status is the only one flagged kPacked.
constexpr proto::FieldDesc kPacketEntitiesFields[] = {
    TR_FIELD(PacketEntities, max_entries, 1, Int32),
    TR_FIELD(PacketEntities, updated_entries, 2, Int32),
    TR_FIELD(PacketEntities, legacy_is_delta, 3, Bool),
    TR_FIELD(PacketEntities, update_baseline, 4, Bool),
    TR_FIELD(PacketEntities, baseline, 5, Int32),
    TR_FIELD(PacketEntities, delta_from, 6, Int32),
    TR_FIELD(PacketEntities, entity_data, 7, Bytes),
    TR_FIELD(PacketEntities, pending_full_frame, 8, Bool),
    TR_FIELD(PacketEntities, active_spawngroup_handle, 9, Varint32),
    TR_FIELD(PacketEntities, max_spawngroup_creationsequence, 10, Varint32),
    TR_FIELD(PacketEntities, last_cmd_number_executed, 11, Varint32),
    TR_FIELD(PacketEntities, server_tick, 12, Varint32),
    TR_FIELD(PacketEntities, serialized_entities, 13, Bytes, kDecodeOnly),
    TR_FIELD(PacketEntities, alternate_baselines, 15, Message, kNone, &kAlternateBaseline),
    TR_FIELD(PacketEntities, has_pvs_vis_bits_deprecated, 16, Varint32),
    TR_FIELD(PacketEntities, last_cmd_number_recv_delta, 17, Sint32),
    TR_FIELD(PacketEntities, non_transmitted_entities, 19, Message, kNone, &kNonTransmitted),
    TR_FIELD(PacketEntities, cq_starved_command_ticks, 20, Varint32),
    TR_FIELD(PacketEntities, cq_discarded_command_ticks, 21, Varint32),
    TR_FIELD(PacketEntities, cmd_recv_status, 22, Sint32, kPacked),
    TR_FIELD(PacketEntities, outofpvs_entity_updates, 23, Message, kNone, &kOutofpvs),
    TR_FIELD(PacketEntities, dev_padding, 999, Bytes),
};
TR_MESSAGE(kPacketEntitiesDesc, PacketEntities, "CSvcMsgPacketEntities", kPacketEntitiesFields);

using Flattened = CSvcMsgFlattenedSerializer;
constexpr proto::FieldDesc kFlatSerializerFields[] = {
    TR_FIELD(Flattened::ProtoFlattenedSerializerT, serializer_name_sym, 1, Int32),
    TR_FIELD(Flattened::ProtoFlattenedSerializerT, serializer_version, 2, Varint32),
    TR_FIELD(Flattened::ProtoFlattenedSerializerT, fields_index, 3, Int32),
};
TR_MESSAGE(kFlatSerializer, Flattened::ProtoFlattenedSerializerT, "ProtoFlattenedSerializerT", kFlatSerializerFields);

// This layout and kEnumInfo are referenced only by fields 11 and 13 of kFlatField, so both precede
// it.
constexpr proto::FieldDesc kPolymorphicFields[] = {
    TR_FIELD(Flattened::PolymorphicFieldT, polymorphic_field_serializer_name_sym, 1, Varint32),
    TR_FIELD(Flattened::PolymorphicFieldT, polymorphic_field_serializer_version, 2, Varint32),
};
TR_MESSAGE(kPolymorphic, Flattened::PolymorphicFieldT, "PolymorphicFieldT", kPolymorphicFields);

constexpr proto::FieldDesc kEnumInfoFields[] = {
    TR_FIELD(Flattened::ProtoEnumInfoT, is_signed_enum, 1, Bool),
};
TR_MESSAGE(kEnumInfo, Flattened::ProtoEnumInfoT, "ProtoEnumInfoT", kEnumInfoFields);

using FlatField = Flattened::ProtoFlattenedSerializerFieldT;
// Thirteen fields numbered 1 to 13 without gaps; two of them nest kPolymorphic and kEnumInfo.
constexpr proto::FieldDesc kFlatFieldFields[] = {
    TR_FIELD(FlatField, var_type_sym, 1, Int32),
    TR_FIELD(FlatField, var_name_sym, 2, Int32),
    TR_FIELD(FlatField, bit_count, 3, Int32),
    TR_FIELD(FlatField, low_value, 4, Float),
    TR_FIELD(FlatField, high_value, 5, Float),
    TR_FIELD(FlatField, encode_flags, 6, Int32),
    TR_FIELD(FlatField, field_serializer_name_sym, 7, Int32),
    TR_FIELD(FlatField, field_serializer_version, 8, Varint32),
    TR_FIELD(FlatField, send_node_sym, 9, Int32),
    TR_FIELD(FlatField, var_encoder_sym, 10, Int32),
    TR_FIELD(FlatField, polymorphic_types, 11, Message, kNone, &kPolymorphic),
    TR_FIELD(FlatField, var_serializer_sym, 12, Varint32),
    TR_FIELD(FlatField, var_enum_info, 13, Message, kNone, &kEnumInfo),
};
TR_MESSAGE(kFlatField, FlatField, "ProtoFlattenedSerializerFieldT", kFlatFieldFields);

// Six Varint32 fields numbered 1 to 6, nested by field 4 of the flattened serializer.
constexpr proto::FieldDesc kCoordParamsFields[] = {
    TR_FIELD(Flattened::ProtoCoordSizeParamsT, coord_integer_bits, 1, Varint32),
    TR_FIELD(Flattened::ProtoCoordSizeParamsT, coord_fractional_bits, 2, Varint32),
    TR_FIELD(Flattened::ProtoCoordSizeParamsT, coord_integer_bits_mp, 3, Varint32),
    TR_FIELD(Flattened::ProtoCoordSizeParamsT, coord_fractional_bits_mp, 4, Varint32),
    TR_FIELD(Flattened::ProtoCoordSizeParamsT, normal_fractional_bits, 5, Varint32),
    TR_FIELD(Flattened::ProtoCoordSizeParamsT, angle_bits, 6, Varint32),
};
TR_MESSAGE(kCoordParams, Flattened::ProtoCoordSizeParamsT, "ProtoCoordSizeParamsT", kCoordParamsFields);

// symbols is a String field, while serializers, fields and coord_size_params nest the tables
// above.
constexpr proto::FieldDesc kFlattenedFields[] = {
    TR_FIELD(Flattened, serializers, 1, Message, kNone, &kFlatSerializer),
    TR_FIELD(Flattened, symbols, 2, String),
    TR_FIELD(Flattened, fields, 3, Message, kNone, &kFlatField),
    TR_FIELD(Flattened, coord_size_params, 4, Message, kNone, &kCoordParams),
};
TR_MESSAGE(kFlattened, Flattened, "CSvcMsgFlattenedSerializer", kFlattenedFields);

// Both this key and the game event key below are registered as "KeyT", though they are different
// tables with different fields.
constexpr proto::FieldDesc kListKeyFields[] = {
    TR_FIELD(CSvcMsgGameEventList::KeyT, type, 1, Varint32),
    TR_FIELD(CSvcMsgGameEventList::KeyT, name, 2, String),
};
TR_MESSAGE(kListKey, CSvcMsgGameEventList::KeyT, "KeyT", kListKeyFields);

// keys nests kListKey, so each descriptor carries its event id, name and key list.
constexpr proto::FieldDesc kDescriptorFields[] = {
    TR_FIELD(CSvcMsgGameEventList::DescriptorT, eventid, 1, Varint32),
    TR_FIELD(CSvcMsgGameEventList::DescriptorT, name, 2, String),
    TR_FIELD(CSvcMsgGameEventList::DescriptorT, keys, 3, Message, kNone, &kListKey),
};
TR_MESSAGE(kDescriptor, CSvcMsgGameEventList::DescriptorT, "DescriptorT", kDescriptorFields);

// handle_game_event_family decodes this list and turns it into the descriptor index used for later
// events.
constexpr proto::FieldDesc kEventListFields[] = {
    TR_FIELD(CSvcMsgGameEventList, descriptors, 1, Message, kNone, &kDescriptor),
};
TR_MESSAGE(kEventList, CSvcMsgGameEventList, "CSvcMsgGameEventList", kEventListFields);

// val_string is read as Bytes, not String, and val_uint64 as Varint64.
constexpr proto::FieldDesc kEventKeyFields[] = {
    TR_FIELD(CSvcMsgGameEvent::KeyT, type, 1, Varint32),
    TR_FIELD(CSvcMsgGameEvent::KeyT, val_string, 2, Bytes),
    TR_FIELD(CSvcMsgGameEvent::KeyT, val_float, 3, Float),
    TR_FIELD(CSvcMsgGameEvent::KeyT, val_long, 4, Int32),
    TR_FIELD(CSvcMsgGameEvent::KeyT, val_short, 5, Int32),
    TR_FIELD(CSvcMsgGameEvent::KeyT, val_byte, 6, Int32),
    TR_FIELD(CSvcMsgGameEvent::KeyT, val_bool, 7, Bool),
    TR_FIELD(CSvcMsgGameEvent::KeyT, val_uint64, 8, Varint64),
};
TR_MESSAGE(kEventKey, CSvcMsgGameEvent::KeyT, "KeyT", kEventKeyFields);

constexpr proto::FieldDesc kGameEventFields[] = {
    TR_FIELD(CSvcMsgGameEvent, event_name, 1, String),
    TR_FIELD(CSvcMsgGameEvent, eventid, 2, Varint32),
    TR_FIELD(CSvcMsgGameEvent, keys, 3, Message, kNone, &kEventKey),
};
// decode_svc_game_event decodes through this layout before decode_game_event matches the result
// against the descriptor list.
TR_MESSAGE(kGameEvent, CSvcMsgGameEvent, "CSvcMsgGameEvent", kGameEventFields);

#undef TR_FIELD
#undef TR_MESSAGE

}  // namespace

// Defines T's static descriptor() as a reference to the namespace-scope constant, which has static
// storage, so callers may keep the reference.
#define TR_DESCRIPTOR(T, var) \
  const proto::MessageDesc& T::descriptor() { return var; }

// One line per table above; demo_packet_data reaches kPacket through CDemoPacket::descriptor().
TR_DESCRIPTOR(CDemoFileHeader, kFileHeader)
TR_DESCRIPTOR(CPlayerInfo, kPlayerInfo)
TR_DESCRIPTOR(CHeroSelectEvent, kHeroSelectEvent)
TR_DESCRIPTOR(CDotaGameInfo, kDotaGameInfo)
TR_DESCRIPTOR(CCsGameInfo, kCsGameInfo)
TR_DESCRIPTOR(CGameInfo, kGameInfo)
TR_DESCRIPTOR(CDemoFileInfo, kFileInfo)
TR_DESCRIPTOR(CDemoPacket, kPacket)
TR_DESCRIPTOR(CDemoSendTables, kSendTables)
TR_DESCRIPTOR(CDemoClassInfo::ClassT, kClassT)
TR_DESCRIPTOR(CDemoClassInfo, kClassInfo)
TR_DESCRIPTOR(CDemoStringTables::ItemsT, kItemsT)
TR_DESCRIPTOR(CDemoStringTables::TableT, kTableT)
TR_DESCRIPTOR(CDemoStringTables, kStringTables)
TR_DESCRIPTOR(CDemoFullPacket, kFullPacket)
TR_DESCRIPTOR(CNetMsgTick, kNetTick)
TR_DESCRIPTOR(CSvcMsgGameSessionConfiguration::QuantizedFloatEncoderAliasT, kQfAlias)
TR_DESCRIPTOR(CSvcMsgGameSessionConfiguration, kSessionConfig)
TR_DESCRIPTOR(CSvcMsgServerInfo, kServerInfo)
TR_DESCRIPTOR(CSvcMsgCreateStringTable, kCreateStringTable)
TR_DESCRIPTOR(CSvcMsgUpdateStringTable, kUpdateStringTable)
TR_DESCRIPTOR(CSvcMsgPacketEntities::AlternateBaselineT, kAlternateBaseline)
TR_DESCRIPTOR(CSvcMsgPacketEntities::NonTransmittedEntitiesT, kNonTransmitted)
TR_DESCRIPTOR(CSvcMsgPacketEntities::OutofpvsEntityUpdatesT, kOutofpvs)
TR_DESCRIPTOR(CSvcMsgPacketEntities, kPacketEntitiesDesc)
TR_DESCRIPTOR(CSvcMsgFlattenedSerializer::ProtoFlattenedSerializerT, kFlatSerializer)
TR_DESCRIPTOR(CSvcMsgFlattenedSerializer::PolymorphicFieldT, kPolymorphic)
TR_DESCRIPTOR(CSvcMsgFlattenedSerializer::ProtoEnumInfoT, kEnumInfo)
TR_DESCRIPTOR(CSvcMsgFlattenedSerializer::ProtoFlattenedSerializerFieldT, kFlatField)
TR_DESCRIPTOR(CSvcMsgFlattenedSerializer::ProtoCoordSizeParamsT, kCoordParams)
TR_DESCRIPTOR(CSvcMsgFlattenedSerializer, kFlattened)
TR_DESCRIPTOR(CSvcMsgGameEventList::KeyT, kListKey)
TR_DESCRIPTOR(CSvcMsgGameEventList::DescriptorT, kDescriptor)
TR_DESCRIPTOR(CSvcMsgGameEventList, kEventList)
TR_DESCRIPTOR(CSvcMsgGameEvent::KeyT, kEventKey)
TR_DESCRIPTOR(CSvcMsgGameEvent, kGameEvent)

#undef TR_DESCRIPTOR

Result<CDemoFileHeader> decode_demo_file_header(ByteView p) { return decode_message<CDemoFileHeader>(p); }
// Each decoder is a one-line call to decode_message for its type, with failure reported through
// the Result.
Result<CDemoFileInfo> decode_demo_file_info(ByteView p) { return decode_message<CDemoFileInfo>(p); }
Result<CDemoSendTables> decode_demo_send_tables(ByteView p) { return decode_message<CDemoSendTables>(p); }
Result<CDemoClassInfo> decode_demo_class_info(ByteView p) { return decode_message<CDemoClassInfo>(p); }
Result<CDemoStringTables> decode_demo_string_tables(ByteView p) { return decode_message<CDemoStringTables>(p); }
// The run loop does not call this for packets; demo_packet_data borrows the data field instead of
// decoding the whole message.
Result<CDemoPacket> decode_demo_packet(ByteView p) { return decode_message<CDemoPacket>(p); }
Result<CDemoFullPacket> decode_demo_full_packet(ByteView p) { return decode_message<CDemoFullPacket>(p); }

// Only string tables, full packets and packets have an encoder on the demo side; each returns its
// bytes by value.
Bytes encode_demo_string_tables(const CDemoStringTables& m) { return encode_message(m); }
Bytes encode_demo_full_packet(const CDemoFullPacket& m) { return encode_message(m); }
Bytes encode_demo_packet(const CDemoPacket& m) { return encode_message(m); }

// The decoded tick feeds ctx.net_tick in dispatch_packet_messages.
Result<CNetMsgTick> decode_net_tick(ByteView p) { return decode_message<CNetMsgTick>(p); }
Result<CSvcMsgServerInfo> decode_svc_server_info(ByteView p) { return decode_message<CSvcMsgServerInfo>(p); }
Result<CSvcMsgCreateStringTable> decode_svc_create_string_table(ByteView p) {
  return decode_message<CSvcMsgCreateStringTable>(p);
}
Result<CSvcMsgUpdateStringTable> decode_svc_update_string_table(ByteView p) {
  return decode_message<CSvcMsgUpdateStringTable>(p);
}
// Called only when entity decoding is on; the result goes to apply_packet_entities.
Result<CSvcMsgPacketEntities> decode_svc_packet_entities(ByteView p) {
  return decode_message<CSvcMsgPacketEntities>(p);
}
// Runs only under the game events interest; the result replaces the parser's event descriptors.
Result<CSvcMsgGameEventList> decode_svc_game_event_list(ByteView p) {
  return decode_message<CSvcMsgGameEventList>(p);
}
Result<CSvcMsgGameEvent> decode_svc_game_event(ByteView p) { return decode_message<CSvcMsgGameEvent>(p); }
Result<CSvcMsgFlattenedSerializer> decode_svc_flattened_serializer(ByteView p) {
  return decode_message<CSvcMsgFlattenedSerializer>(p);
}

// Writing on the svc side covers table creation, table updates and packet entities only.
Bytes encode_svc_create_string_table(const CSvcMsgCreateStringTable& m) { return encode_message(m); }
Bytes encode_svc_update_string_table(const CSvcMsgUpdateStringTable& m) { return encode_message(m); }
Bytes encode_svc_packet_entities(const CSvcMsgPacketEntities& m) { return encode_message(m); }

}  // namespace tickreel
