/*
 * Assembles one complete forged demo from the demo_forge builders: four serializers, two classes,
 * three string tables and entity commands at ticks 1 to 4. all_fields() pairs each CAll field's
 * path with a writer for its forged value. all_update and update_of turn chosen paths into update
 * writers that emit the path list first, then the values in the same order. ForgedDemo keeps its
 * baselines and table settings as plain fields, so a test can change them before bytes() builds
 * the demo.
 */
#pragma once
// One small forged demo for the writer's tests, with a field of every decoder, every string-table form
// (fixed-size, variable with 17-bit and varint lengths, compressed entries, compressed string data, key
// history, index gaps), snapshots, a full packet, and entities created, updated, deleted and created again.
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "entity/field_value.h"
#include "support/demo_forge.h"

namespace tickreel::test {

// One field of the class "CAll": how the forged demo writes it, and a new value of its kind.
struct AllField {
  // The path starts from CAll's root, with one index per nesting level: {30, 0, 0} is m_value of
  // m_inner's first element.
  std::vector<int> path;
  std::string name;  // dotted name
  // Writes the field's value in the forged demo (every update of the field carries this same value).
  std::function<void(BitWriter&)> write;
  FieldValue replacement;
  float tolerance = 0;  // quantized values land on their grid
};

// The float's bits are written unchanged, 32 bits wide.
inline void raw_float(BitWriter& w, float f) { w.bits(std::bit_cast<std::uint32_t>(f), 32); }

// A coord of magnitude int_part + frac/32.
inline void coord(BitWriter& w, std::uint32_t int_part, std::uint32_t frac, bool negative) {
  // Two presence bits, one for the integer part and one for the fraction; when both are clear
  // nothing follows, which is how zero is written. Example: coord(1, 16, false) writes 1, 1, 0, 0
  // in 14 bits, then 16 in 5 bits, which is 1.5.
  w.bit(int_part != 0).bit(frac != 0);
  if (int_part == 0 && frac == 0) return;
  w.bit(negative);
  // Stored minus one because a present integer part is never zero.
  if (int_part) w.bits(int_part - 1, 14);
  if (frac) w.bits(frac, 5);
}

// Position matters: each spec's index is its top-level path index in all_fields(), from m_bBool at
// {0} to m_pGameModeRules at {32}. Positional initializers fill name, type, encoder, nested,
// bit_count, low and high in that order.
inline std::vector<ForgeField> all_field_specs() {
  return {
      {"m_bBool", "bool"},
      {"m_szName", "CUtlString"},
      {"m_blob", "CUtlBinaryBlock"},
      {"m_i8", "int8"},
      {"m_i8f", "int8", "fixed8"},
      {"m_i16", "int16"},
      {"m_iHealth", "int32"},
      {"m_u8", "uint8"},
      {"m_u8f", "uint8", "fixed8"},
      {"m_u16", "uint16"},
      {"m_hOwner", "CHandle< CBaseEntity >"},
      {"m_vecOrigin", "Vector", "coord"},
      {"m_vec2", "Vector2D", "", "", 32},
      {"m_vec4", "Vector4D", "", "", 10, -1.0f, 1.0f},
      {"m_vecNormal", "Vector", "normal"},
      {"m_u64", "uint64"},
      {"m_u64f", "uint64", "fixed64"},
      {"m_flRaw", "float32", "", "", 32},
      {"m_flCoord", "float32", "coord"},
      {"m_flSimulationTime", "float32"},
      {"m_flRuneTime", "float32", "", "", 32},
      {"m_flQuant", "float32", "", "", 12, 0.0f, 100.0f},
      {"m_qf", "CNetworkedQuantizedFloat", "", "", 8, 0.0f, 10.0f},
      {"m_angPY", "QAngle", "qangle_pitch_yaw", "", 16},
      {"m_angEyes", "QAngle", "qangle_precise", "", 20},
      {"m_angCoord", "QAngle"},
      {"m_angRaw", "QAngle", "", "", 32},
      {"m_angN", "QAngle", "", "", 10},
      {"m_arr", "int32[3]"},
      {"m_list", "CUtlVector< uint16 >"},
      {"m_inner", "CUtlVector< CInner >", "", "CInner"},
      {"m_ptr", "CInner*", "", "CInner"},
      {"m_pGameModeRules", "CCSGameModeRules*", "", "CCSGameModeRules"},
  };
}

// Holds 37 entries, indexed 0 to 36. Up to m_angN the list index equals the top-level path index;
// from m_arr.0001 on they differ, because m_list, m_inner and m_ptr add child entries.
inline std::vector<AllField> all_fields() {
  using A3 = std::array<float, 3>;
  return {
      {{0}, "m_bBool", [](BitWriter& w) { w.bit(true); }, false},
      {{1}, "m_szName", [](BitWriter& w) { w.cstring("alpha"); }, std::string("omega-longer")},
      {{2}, "m_blob", [](BitWriter& w) { w.varint32(3).byte_run(bytes_of("abc")); }, std::string("xyz12")},
      {{3}, "m_i8", [](BitWriter& w) { zigzag(w, -3); }, std::int8_t{100}},
      {{4}, "m_i8f", [](BitWriter& w) { w.bits(0xFE, 8); }, std::int8_t{-100}},
      {{5}, "m_i16", [](BitWriter& w) { zigzag(w, -300); }, std::int16_t{12345}},
      {{6}, "m_iHealth", [](BitWriter& w) { zigzag(w, 100); }, std::int32_t{55}},
      {{7}, "m_u8", [](BitWriter& w) { w.varint32(200); }, std::uint8_t{7}},
      {{8}, "m_u8f", [](BitWriter& w) { w.bits(9, 8); }, std::uint8_t{250}},
      {{9}, "m_u16", [](BitWriter& w) { w.varint32(60000); }, std::uint16_t{1}},
      {{10}, "m_hOwner", [](BitWriter& w) { w.varint32(123456); }, std::uint32_t{4000000000u}},
      {{11}, "m_vecOrigin",
       [](BitWriter& w) {
         // m_vecOrigin's three components: 1 + 16/32 = 1.5, then zero, then -3.
         coord(w, 1, 16, false);
         coord(w, 0, 0, false);
         coord(w, 3, 0, true);
       },
       A3{-2.25f, 100.5f, 0.0f}},
      {{12}, "m_vec2",
       [](BitWriter& w) {
         // The spec gives m_vec2 a bit count of 32, and each component here is one raw float.
         raw_float(w, 3.0f);
         raw_float(w, 4.0f);
       },
       std::array<float, 2>{3.5f, -4.25f}},
      {{13}, "m_vec4", [](BitWriter& w) { w.bits(1, 10).bits(2, 10).bits(3, 10).bits(4, 10); },
       std::array<float, 4>{-1.0f, 1.0f, 0.25f, -0.5f}, 2.0f / 1023.0f},
      {{14}, "m_vecNormal", [](BitWriter& w) { w.bit(true).bit(false).bit(false).bits(2047, 11).bit(true); },
       A3{0.0f, 0.0f, -1.0f}},
      {{15}, "m_u64", [](BitWriter& w) { varint64(w, std::uint64_t{1} << 40); }, std::uint64_t{0xFFFFFFFFFFFFFFFFull}},
      {{16}, "m_u64f", [](BitWriter& w) { w.bits(42, 64); }, std::uint64_t{7}},
      {{17}, "m_flRaw", [](BitWriter& w) { raw_float(w, 1.25f); }, -7.75f},
      {{18}, "m_flCoord", [](BitWriter& w) { coord(w, 0, 0, false); }, 12.5f},
      {{19}, "m_flSimulationTime", [](BitWriter& w) { w.varint32(30); }, 2.5f},
      {{20}, "m_flRuneTime", [](BitWriter& w) { raw_float(w, 0.5f); }, -1.5f},
      {{21}, "m_flQuant", [](BitWriter& w) { w.bits(100, 12); }, 50.0f, 100.0f / 4095.0f},
      {{22}, "m_qf", [](BitWriter& w) { w.bits(5, 8); }, 10.0f, 10.0f / 255.0f},
      {{23}, "m_angPY", [](BitWriter& w) { w.bits(100, 16).bits(200, 16); }, A3{90.0f, 180.0f, 0.0f}},
      {{24}, "m_angEyes", [](BitWriter& w) { w.bit(true).bit(true).bit(false).bits(5, 20).bits(6, 20); },
       A3{-90.0f, 0.0f, 45.0f}},
      {{25}, "m_angCoord", [](BitWriter& w) { w.bit(false).bit(false).bit(false); }, A3{1.5f, 0.0f, -3.25f}},
      {{26}, "m_angRaw",
       [](BitWriter& w) {
         // m_angRaw has bit count 32 in its spec, and its three angles are written as raw floats.
         raw_float(w, 1.0f);
         raw_float(w, 2.0f);
         raw_float(w, 3.0f);
       },
       A3{0.1f, 0.2f, 0.3f}},
      {{27}, "m_angN", [](BitWriter& w) { w.bits(1, 10).bits(2, 10).bits(3, 10); }, A3{90.0f, 180.0f, 270.0f}},
      {{28, 1}, "m_arr.0001", [](BitWriter& w) { zigzag(w, 5); }, std::int32_t{-9}},
      {{29}, "m_list", [](BitWriter& w) { w.varint32(2); }, std::uint32_t{2}},
      {{29, 0}, "m_list.0000", [](BitWriter& w) { w.varint32(11); }, std::uint16_t{44}},
      {{29, 1}, "m_list.0001", [](BitWriter& w) { w.varint32(22); }, std::uint16_t{33}},
      {{30}, "m_inner", [](BitWriter& w) { w.varint32(1); }, std::uint32_t{1}},
      {{30, 0, 0}, "m_inner.0000.m_iValue", [](BitWriter& w) { zigzag(w, -1); }, std::int32_t{77}},
      {{31}, "m_ptr", [](BitWriter& w) { w.bit(true); }, true},
      {{31, 0}, "m_ptr.m_iValue", [](BitWriter& w) { zigzag(w, 8); }, std::int32_t{99}},
      // A pointer with derived-type index 3 after its presence bit.
      {{32}, "m_pGameModeRules", [](BitWriter& w) { w.bit(true).ubitvar(3); }, true},
  };
}

// An update of CAll that carries the given fields (indexes into all_fields()).
inline std::function<void(BitWriter&)> all_update(const std::vector<std::size_t>& which) {
  // which indexes into all_fields(), not paths: index 33 is m_inner.0000.m_iValue with path {30,
  // 0, 0}. all_fields() is rebuilt each time the writer runs.
  return [which](BitWriter& w) {
    const auto fields = all_fields();
    std::vector<std::vector<int>> list;
    for (auto i : which) list.push_back(fields[i].path);
    paths(w, list);
    for (auto i : which) fields[i].write(w);
  };
}

// A CAll or COther update from (path, writer) pairs.
inline std::function<void(BitWriter&)> update_of(std::vector<std::pair<std::vector<int>, std::function<void(BitWriter&)>>> items) {
  // An empty list writes only the closing op, which is an update with no fields.
  return [items](BitWriter& w) {
    std::vector<std::vector<int>> list;
    for (const auto& item : items) list.push_back(item.first);
    paths(w, list);
    for (const auto& item : items) item.second(w);
  };
}

// A baseline is a bare update body (paths, then values) with no packet-entities header.
inline Bytes baseline_bytes(std::vector<std::pair<std::vector<int>, std::function<void(BitWriter&)>>> items) {
  BitWriter w;
  update_of(std::move(items))(w);
  return w.bytes;
}

// bytes() reads these members on every call, so a change made before the call shapes the demo it
// returns.
struct ForgedDemo {
  // The baselines of CAll (class 0) and COther (class 1), and the one that replaces COther's later.
  Bytes base_all = baseline_bytes({{{1}, [](BitWriter& w) { w.cstring("base"); }},
                                   {{6}, [](BitWriter& w) { zigzag(w, 100); }}});
  Bytes base_other = baseline_bytes({{{0}, [](BitWriter& w) { zigzag(w, 50); }},
                                     {{1}, [](BitWriter& w) { w.cstring("other"); }}});
  Bytes base_other_later = baseline_bytes({{{0}, [](BitWriter& w) { zigzag(w, 40); }}});

  // The baseline table uses variable-size data with varint lengths.
  TableSettings baseline_table{false, 0, 0, true};
  // userinfo keeps 12 bits per entry: all of the first byte and 4 bits of the second. That is why
  // the second bytes, 0x0C and 0x03, fit.
  TableSettings userinfo_table{true, 12, 0, false};
  // resources has 17-bit lengths and flag bit 0, so each entry with data carries a compressed bit.
  TableSettings resources_table{false, 0, 1, false};

  bool baselines_in_create = true;  // false: the baseline table is created empty; the snapshot fills it

  // The second key uses history position 0 with prefix 7, the "models/" of the first key, so it
  // reads "models/b.mdl" in the snapshot. The third entry's skip of 2 lands it at index 5.
  std::vector<ForgeEntry> resources_entries() const {
    return {
        {std::nullopt, "models/a.mdl", std::nullopt, bytes_of("aaaa"), false},
        {std::nullopt, "b.mdl", std::make_pair(0u, 7u), std::nullopt, false},
        {2u, "x", std::nullopt, bytes_of("compressible compressible compressible"), true},  // index 5
    };
  }

  // Items are listed in index order. Indexes 2 to 4 of resources are empty to fill the gap, and
  // with_update adds index 6 from tick 1's update.
  CDemoStringTables snapshot(bool with_update) const {
    CDemoStringTables s;
    auto table = [&](const char* name, std::vector<std::pair<std::string, std::optional<Bytes>>> items) {
      CDemoStringTables::TableT t;
      t.table_name = name;
      for (auto& [key, data] : items) {
        CDemoStringTables::ItemsT item;
        item.str = key;
        item.data = data;
        t.items.push_back(item);
      }
      s.tables.push_back(t);
    };
    table("instancebaseline", {{"0", base_all}, {"1", base_other}});
    table("userinfo", {{"alice", Bytes{0xAB, 0x0C}}, {"bob", Bytes{0x12, 0x03}}});
    std::vector<std::pair<std::string, std::optional<Bytes>>> resources = {
        {"models/a.mdl", bytes_of("aaaa")}, {"models/b.mdl", std::nullopt}, {"", std::nullopt},
        {"", std::nullopt}, {"", std::nullopt}, {"x", bytes_of("compressible compressible compressible")}};
    if (with_update) resources.push_back({"models/c.mdl", bytes_of("cc")});
    table("resources", resources);
    return s;
  }

  // Commands are written in this order: header, server info, send tables, class info, the three
  // string tables, an empty command, the snapshot, then ticks 1 to 4. Tick 2 is a full packet.
  // Set-up commands use tick 0xFFFFFFFF.
  Bytes bytes() const {
    const auto fields = all_fields();
    std::vector<std::size_t> every(fields.size());
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;

    // CInner and CCSGameModeRules are added before CAll, whose m_inner, m_ptr and m_pGameModeRules
    // name them as nested serializers.
    SendTablesForge send;
    send.add_serializer("CInner", {{"m_iValue", "int32"}});
    send.add_serializer("CCSGameModeRules", {{"m_x", "int32"}});
    send.add_serializer("CAll", all_field_specs());
    send.add_serializer("COther", {{"m_iHealth", "int32"}, {"m_name", "CUtlString"}});

    DemoBuilder demo;
    const std::uint32_t signon = 0xFFFFFFFFu;
    demo.command(1, signon, Wire{}.str(1, "PBDEMS_v2").bytes);
    demo.command(8, signon, Wire{}.blob(3, BitWriter{}.message(40, server_info(2)).bytes).bytes);
    demo.command(4, signon, send.payload(), true);
    demo.command(5, signon, class_info_payload({"CAll", "COther"}));
    std::vector<ForgeEntry> baselines;
    // Baseline keys are the class ids as text, "0" for CAll and "1" for COther.
    if (baselines_in_create) {
      baselines = {{std::nullopt, "0", std::nullopt, base_all, false}, {std::nullopt, "1", std::nullopt, base_other, false}};
    }
    BitWriter tables;
    tables.message(44, create_table("instancebaseline", baseline_table, baselines));
    tables.message(44, create_table("userinfo", userinfo_table,
                                    {{std::nullopt, "alice", std::nullopt, Bytes{0xAB, 0x0C}, false},
                                     {std::nullopt, "bob", std::nullopt, Bytes{0x12, 0x03}, false}}));
    // Only resources compresses its whole string data; its third entry is also compressed on its
    // own.
    tables.message(44, create_table("resources", resources_table, resources_entries(), true));
    demo.command(8, signon, Wire{}.blob(3, tables.bytes).bytes, true);
    demo.command(3, 0, {});
    demo.command(6, 0, encode_message(snapshot(false)), true);

    BitWriter tick1;
    // Class ids are written in 2 bits, enough for 0 and 1. Entity 1 is a CAll carrying every
    // field; entity 3 is a COther with only m_name, at path {1}.
    tick1.message(55, packet_entities(2, {{EntityCommand::Create, 1, 0, 5, all_update(every)},
                                          {EntityCommand::Create, 3, 1, 6,
                                           update_of({{{1}, [](BitWriter& w) { w.cstring("three"); }}})}}));
    // Table id 2 is the third table created, resources.
    tick1.message(45, update_table(2, resources_table,
                                   {{5u, "c.mdl", std::make_pair(0u, 7u), bytes_of("cc"), false}}));  // index 6
    tick1.message(4, Wire{}.u(1, 1).bytes);  // a net tick: untouched by everyone
    demo.command(7, 1, Wire{}.blob(3, tick1.bytes).bytes, true);

    CDemoFullPacket full;
    full.string_table = snapshot(true);
    BitWriter tick2;
    // This update writes m_iHealth, then m_i8. {3} after {6} is a backward step, so it goes
    // through op 26 with zigzag(-4).
    tick2.message(55, packet_entities(2, {{EntityCommand::Update, 1, 0, 0, all_update({6, 3})}}));
    full.packet.emplace();
    full.packet->data = tick2.bytes;
    demo.command(13, 2, encode_message(full));

    BitWriter tick3;
    // Entity 3 is deleted and entity 4 gets a Nothing command, which carries no fields.
    tick3.message(55, packet_entities(2, {{EntityCommand::Update, 1, 0, 0, all_update({0, 6, 24})},
                                          {EntityCommand::Delete, 3},
                                          {EntityCommand::Nothing, 4}}));
    // The replacement baseline for COther arrives in the same tick as entity 3's delete.
    tick3.message(45, update_table(0, baseline_table, {{0u, std::nullopt, std::nullopt, base_other_later, false}}));  // index 1, no key
    demo.command(7, 3, Wire{}.blob(3, tick3.bytes).bytes);

    BitWriter tick4;
    // Entity 3 is created again with serial 9 and an empty update that holds only the closing op.
    tick4.message(55, packet_entities(2, {{EntityCommand::Update, 1, 0, 0, all_update({28, 29, 30, 33})},
                                          {EntityCommand::Create, 3, 1, 9, update_of({})}}));
    demo.command(7, 4, Wire{}.blob(3, tick4.bytes).bytes);
    demo.command(0, 4, {});
    // The demo is built afresh on each call, so it always reflects the current member values.
    return demo.finish();
  }
};

}  // namespace tickreel::test
