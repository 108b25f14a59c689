/*
 * Declares the network messages found inside demo packets and their codec entry points: tick
 * markers, server info, string-table creation and updates, entity packets, the flattened
 * serializer description, and game events. As with the demo messages, each struct is backed by a
 * field table for the generic wire codec. Singular fields are optional, repeated fields are lists
 * in wire order, and undeclared fields go to unknown_fields. Event lists feed
 * index_event_descriptors and events feed decode_game_event. Create and update messages for string
 * tables are taken by create_string_table and apply_string_table_message.
 */
#pragma once
// Network messages carried inside demo packets, and the serializer description of the send tables.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tickreel/bytes.h"
#include "tickreel/error.h"
#include "tickreel/proto/wire.h"

namespace tickreel {

// Every field is optional, so a tick message without its tick field still decodes; check tick
// before using it.
struct CNetMsgTick {
  std::optional<std::uint32_t> tick;
  std::optional<std::uint32_t> host_computationtime;
  std::optional<std::uint32_t> host_computationtime_std_deviation;
  std::optional<std::uint32_t> legacy_host_loss;
  std::optional<std::uint32_t> host_unfiltered_frametime;
  std::optional<std::uint32_t> hltv_replay_flags;
  std::optional<std::uint32_t> expected_long_tick;
  std::optional<std::string> expected_long_tick_reason;
  std::optional<std::uint32_t> host_frame_dropped_pct_x10;
  std::optional<std::uint32_t> host_frame_irregular_arrival_pct_x10;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

struct CSvcMsgGameSessionConfiguration {
  // One entry of quantized_float_encoder_aliases, which keeps wire order and may hold several
  // entries with the same name.
  struct QuantizedFloatEncoderAliasT {
    std::optional<std::string> name;
    std::optional<std::uint32_t> bit_count;
    std::optional<std::uint32_t> encode_flags;
    std::optional<float> min_value;
    std::optional<float> max_value;
    std::optional<bool> validate;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  std::optional<bool> is_multiplayer;
  std::optional<bool> is_loadsavegame;
  std::optional<bool> is_background_map;
  std::optional<bool> is_headless;
  std::optional<std::uint32_t> min_client_limit;
  std::optional<std::uint32_t> max_client_limit;
  std::optional<std::uint32_t> max_clients;
  std::optional<std::uint32_t> tick_interval;  // fixed 32-bit integer, not a float
  std::optional<std::string> hostname;
  std::optional<std::string> savegamename;
  std::optional<std::string> s1_mapname;
  std::optional<std::string> gamemode;
  std::optional<std::string> server_ip_address;
  std::optional<Bytes> data;
  std::optional<bool> is_localonly;
  std::optional<bool> is_transition;
  std::optional<std::string> previouslevel;
  std::optional<std::string> landmarkname;
  std::optional<bool> no_steam_server;
  std::vector<QuantizedFloatEncoderAliasT> quantized_float_encoder_aliases;
  std::optional<float> max_coord;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

struct CSvcMsgServerInfo {
  std::optional<std::uint32_t> protocol;
  std::optional<std::uint32_t> server_count;
  std::optional<bool> is_dedicated;
  std::optional<bool> is_hltv;
  std::optional<std::uint32_t> c_os;
  std::optional<std::uint32_t> max_clients;
  std::optional<std::int32_t> max_classes;
  std::optional<std::uint32_t> player_slot;
  // A float here, unlike the integer tick_interval of the session configuration; the two use
  // different codec kinds and hold different representations.
  std::optional<float> tick_interval;
  std::optional<std::string> game_dir;
  std::optional<std::string> map_name;
  std::optional<std::string> sky_name;
  std::optional<std::string> host_name;
  std::optional<std::string> addon_name;
  // Nested session configuration; a second occurrence in the same payload merges into the one
  // already decoded.
  std::optional<CSvcMsgGameSessionConfiguration> game_session_config;
  std::optional<Bytes> game_session_manifest;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

// Taken by create_string_table in the parser; string_data is kept as raw bytes, so any compression
// or entry layout inside it is left to that code.
struct CSvcMsgCreateStringTable {
  std::optional<std::string> name;
  std::optional<std::int32_t> num_entries;
  std::optional<bool> user_data_fixed_size;
  std::optional<std::int32_t> user_data_size;
  std::optional<std::int32_t> user_data_size_bits;
  std::optional<std::int32_t> flags;
  std::optional<Bytes> string_data;
  std::optional<std::int32_t> uncompressed_size;
  std::optional<bool> data_compressed;
  std::optional<bool> using_varint_bitcounts;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

// Applied by apply_string_table_message in the parser; as with table creation, string_data reaches
// it as undecoded bytes.
struct CSvcMsgUpdateStringTable {
  std::optional<std::int32_t> table_id;
  std::optional<std::int32_t> num_changed_entries;
  std::optional<Bytes> string_data;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

struct CSvcMsgPacketEntities {
  struct AlternateBaselineT {
    std::optional<std::int32_t> entity_index;
    std::optional<std::int32_t> baseline_index;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  struct NonTransmittedEntitiesT {
    std::optional<std::int32_t> header_count;
    std::optional<Bytes> data;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  struct OutofpvsEntityUpdatesT {
    std::optional<std::int32_t> count;
    std::optional<Bytes> data;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  std::optional<std::int32_t> max_entries;
  std::optional<std::int32_t> updated_entries;
  std::optional<bool> legacy_is_delta;
  std::optional<bool> update_baseline;
  std::optional<std::int32_t> baseline;
  std::optional<std::int32_t> delta_from;
  // Raw bytes like the other Bytes members; the codec checks only their length framing.
  std::optional<Bytes> entity_data;
  std::optional<bool> pending_full_frame;
  std::optional<std::uint32_t> active_spawngroup_handle;
  std::optional<std::uint32_t> max_spawngroup_creationsequence;
  std::optional<std::uint32_t> last_cmd_number_executed;
  std::optional<std::uint32_t> server_tick;
  std::optional<Bytes> serialized_entities;  // decoded, never written back
  // Appended once per occurrence, keeping wire order.
  std::vector<AlternateBaselineT> alternate_baselines;
  std::optional<std::uint32_t> has_pvs_vis_bits_deprecated;
  std::optional<std::int32_t> last_cmd_number_recv_delta;  // zig-zag on the wire
  // Optional nested messages: an absent one stays an empty optional, and a repeated one merges
  // into the first.
  std::optional<NonTransmittedEntitiesT> non_transmitted_entities;
  std::optional<std::uint32_t> cq_starved_command_ticks;
  std::optional<std::uint32_t> cq_discarded_command_ticks;
  std::vector<std::int32_t> cmd_recv_status;  // zig-zag, written packed
  std::optional<OutofpvsEntityUpdatesT> outofpvs_entity_updates;
  std::optional<Bytes> dev_padding;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

// serializers, symbols and fields are independent lists in wire order; the *_sym members and
// fields_index are plain integers that the codec stores without resolving them against those
// lists.
struct CSvcMsgFlattenedSerializer {
  struct ProtoFlattenedSerializerT {
    std::optional<std::int32_t> serializer_name_sym;
    std::optional<std::uint32_t> serializer_version;
    std::vector<std::int32_t> fields_index;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  struct PolymorphicFieldT {
    std::optional<std::uint32_t> polymorphic_field_serializer_name_sym;
    std::optional<std::uint32_t> polymorphic_field_serializer_version;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  struct ProtoEnumInfoT {
    std::optional<bool> is_signed_enum;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  struct ProtoFlattenedSerializerFieldT {
    std::optional<std::int32_t> var_type_sym;
    std::optional<std::int32_t> var_name_sym;
    std::optional<std::int32_t> bit_count;  // signed: the game writes negative values sign-extended
    std::optional<float> low_value;
    std::optional<float> high_value;
    std::optional<std::int32_t> encode_flags;
    std::optional<std::int32_t> field_serializer_name_sym;
    std::optional<std::uint32_t> field_serializer_version;
    std::optional<std::int32_t> send_node_sym;
    std::optional<std::int32_t> var_encoder_sym;
    std::vector<PolymorphicFieldT> polymorphic_types;
    std::optional<std::uint32_t> var_serializer_sym;
    // Optional nested message; it is absent whenever the field carries no enum info, so check it
    // before reading is_signed_enum.
    std::optional<ProtoEnumInfoT> var_enum_info;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  struct ProtoCoordSizeParamsT {
    std::optional<std::uint32_t> coord_integer_bits;
    std::optional<std::uint32_t> coord_fractional_bits;
    std::optional<std::uint32_t> coord_integer_bits_mp;
    std::optional<std::uint32_t> coord_fractional_bits_mp;
    std::optional<std::uint32_t> normal_fractional_bits;
    std::optional<std::uint32_t> angle_bits;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  std::vector<ProtoFlattenedSerializerT> serializers;
  std::vector<std::string> symbols;
  std::vector<ProtoFlattenedSerializerFieldT> fields;
  std::optional<ProtoCoordSizeParamsT> coord_size_params;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

// Consumed by rvalue in index_event_descriptors, which keys the result by event id; each
// descriptor's keys keep message order, and for a duplicate key name the later key wins in
// keys_by_name.
struct CSvcMsgGameEventList {
  struct KeyT {
    std::optional<std::uint32_t> type;
    std::optional<std::string> name;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  struct DescriptorT {
    std::optional<std::uint32_t> eventid;
    std::optional<std::string> name;
    std::vector<KeyT> keys;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  std::vector<DescriptorT> descriptors;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

// Turned into a DemoGameEvent by decode_game_event using the descriptors built from the event
// list; game_event_name gives empty text when the event's id has no descriptor.
struct CSvcMsgGameEvent {
  struct KeyT {
    // Decides which val_* member becomes the key's value; a type outside 1..9, or a missing type,
    // fails the whole event rather than delivering a key without a value.
    std::optional<std::uint32_t> type;
    std::optional<Bytes> val_string;  // bytes: no UTF-8 check
    std::optional<float> val_float;
    std::optional<std::int32_t> val_long;  // signed: negative values come sign-extended
    std::optional<std::int32_t> val_short;
    std::optional<std::int32_t> val_byte;
    std::optional<bool> val_bool;
    std::optional<std::uint64_t> val_uint64;
    UnknownFields unknown_fields;
    static const proto::MessageDesc& descriptor();
  };
  std::optional<std::string> event_name;
  std::optional<std::uint32_t> eventid;
  std::vector<KeyT> keys;
  UnknownFields unknown_fields;
  static const proto::MessageDesc& descriptor();
};

// Decoding merges per the codec: a singular field seen again in one payload replaces the earlier
// value, while nested messages merge.
Result<CNetMsgTick> decode_net_tick(ByteView payload);
Result<CSvcMsgServerInfo> decode_svc_server_info(ByteView payload);
Result<CSvcMsgCreateStringTable> decode_svc_create_string_table(ByteView payload);
Result<CSvcMsgUpdateStringTable> decode_svc_update_string_table(ByteView payload);
Result<CSvcMsgPacketEntities> decode_svc_packet_entities(ByteView payload);
Result<CSvcMsgGameEventList> decode_svc_game_event_list(ByteView payload);
Result<CSvcMsgGameEvent> decode_svc_game_event(ByteView payload);
Result<CSvcMsgFlattenedSerializer> decode_svc_flattened_serializer(ByteView payload);

// Only these three net messages have encoders; encode_svc_packet_entities never writes
// serialized_entities, because that field is decode-only.
Bytes encode_svc_create_string_table(const CSvcMsgCreateStringTable& msg);
Bytes encode_svc_update_string_table(const CSvcMsgUpdateStringTable& msg);
Bytes encode_svc_packet_entities(const CSvcMsgPacketEntities& msg);

}  // namespace tickreel
