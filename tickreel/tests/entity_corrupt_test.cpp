// Corrupted entity data from real demos gives errors, never a crash, a hang or unbounded memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "entity/entity.h"
#include "entity/field_lookup.h"
#include "tickreel/parser/parser.h"
#include "tickreel/proto/net_messages.h"
#include "tickreel/stream/byte_source.h"

namespace tickreel {
namespace {

// Only svc messages with this id are kept as packet-entity payloads.
constexpr std::uint32_t kPacketEntitiesId = 55;

// Keeps the raw bytes of at most the first 400 messages with that id.
struct Capture : Observer {
  // Entity decoding makes the parser keep the serializers and classes that the messages need.
  ObserverInterests interests() const override { return interest::kSvcMessages | interest::kDecodeEntities; }
  HookResult on_svc_message(const ParserContext&, std::uint32_t id, ByteView bytes) override {
    if (id == kPacketEntitiesId && messages.size() < 400) messages.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  std::vector<Bytes> messages;
};

// Tables as the demo declares them (serializers, classes, baselines), with empty entity slots.
struct CorruptRecorded {
  EntityTables tables;
  std::vector<CSvcMsgPacketEntities> messages;
};

// Runs the whole demo once, then copies out only the declaration tables instead of the parser's
// final entity state, so every replay starts with empty slots. Failures are EXPECTs, so a bad file
// still returns whatever was gathered.
CorruptRecorded record(const std::string& path) {
  CorruptRecorded out;
  auto source = open_file_source(path);
  EXPECT_TRUE(source.ok());
  auto parser = open_demo_parser(std::move(source.value()));
  EXPECT_TRUE(parser.ok());
  auto capture = register_observer(*parser.value(), std::make_shared<Capture>());
  EXPECT_TRUE(run_parser(*parser.value()).ok());
  const EntityTables& t = parser.value()->context.entity;
  out.tables.serializers = t.serializers;
  out.tables.classes = t.classes;
  out.tables.classes_by_name = t.classes_by_name;
  out.tables.class_id_bits = t.class_id_bits;
  out.tables.baseline_bytes = t.baseline_bytes;
  for (const auto& bytes : capture->messages) {
    auto m = decode_svc_packet_entities(bytes);
    EXPECT_TRUE(m.ok());
    if (m.ok()) out.messages.push_back(std::move(m.value()));
  }
  return out;
}

// Reads a few fields by name on every event, as the observers of the application do.
Status touch(void*, EntityEvent, const Entity& e) {
  for (const char* name : {"m_iHealth", "m_iTeamNum", "CBodyComponent.m_cellX", "m_iszPlayerName"}) {
    (void)field_value_by_name(e, name);
  }
  return Status::success();
}

class EntityCorruptTest : public ::testing::TestWithParam<std::string> {};

// The unmodified messages must first apply cleanly in order. Then each of 40 rounds corrupts one
// randomly chosen message, the kind of damage cycling with round % 4, and more than 10 rounds must
// end in an error.
TEST_P(EntityCorruptTest, MutatedEntityDataNeverCrashes) {
  const CorruptRecorded rec = record(GetParam());
  ASSERT_GT(rec.messages.size(), 10u);
  {
    EntityTables clean = rec.tables;
    for (const auto& m : rec.messages) ASSERT_TRUE(apply_packet_entities(clean, m, {nullptr, touch}).ok());
  }
  // A fixed seed makes every run apply the same mutations.
  std::mt19937 rng(12345);
  std::size_t errors = 0;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    EntityTables t = rec.tables;
    const std::size_t target = rng() % rec.messages.size();
    for (std::size_t i = 0; i < rec.messages.size(); ++i) {
      CSvcMsgPacketEntities m = rec.messages[i];
      // A target with no or empty entity data is left as it is, so that round replays unchanged.
      if (i == target && m.entity_data && !m.entity_data->empty()) {
        Bytes& data = *m.entity_data;
        switch (round % 4) {
          case 0:  // truncated
            // rng() % size is below size, so at least one byte is cut.
            data.resize(rng() % data.size());
            break;
          case 1:  // a few flipped bytes
            // 1 + rng() % 255 lies in 1..255, so each XOR changes its byte.
            for (int k = 0; k < 4; ++k) data[rng() % data.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            break;
          case 2:  // a run of garbage
            for (std::size_t k = rng() % data.size(); k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(rng());
            break;
          default:  // more entries announced than present
            // An absent count is taken as 0 before 1 to 1000 extra entries are added.
            m.updated_entries = m.updated_entries.value_or(0) + 1 + static_cast<std::int32_t>(rng() % 1000);
            break;
        }
      }
      if (!apply_packet_entities(t, m, {nullptr, touch}).ok()) {
        ++errors;
        break;
      }
    }
  }
  EXPECT_GT(errors, static_cast<std::size_t>(kRounds / 4));
}

// XORs three bytes of every non-empty baseline with 0xA5, then replays every message. The loop
// stops at the first error, so errors is 0 or 1, and the replay must fail.
TEST_P(EntityCorruptTest, MutatedBaselinesNeverCrash) {
  CorruptRecorded rec = record(GetParam());
  std::mt19937 rng(777);
  std::size_t errors = 0;
  for (auto& [class_id, bytes] : rec.tables.baseline_bytes) {
    if (!bytes || bytes->empty()) continue;
    Bytes spoiled = *bytes;
    for (int k = 0; k < 3; ++k) spoiled[rng() % spoiled.size()] ^= 0xA5;
    // The spoiled copy replaces the pointer in rec's own map, which t copies just below.
    bytes = std::make_shared<const Bytes>(std::move(spoiled));
  }
  EntityTables t = rec.tables;
  for (const auto& m : rec.messages) {
    if (!apply_packet_entities(t, m, {nullptr, touch}).ok()) {
      ++errors;
      break;
    }
  }
  EXPECT_EQ(errors, 1u);
}


struct EntityReader : Observer {
  ObserverInterests interests() const override { return interest::kDecodeEntities | interest::kEntityEvents; }
  HookResult on_entity(const ParserContext&, EntityEvent event, const Entity& e) override {
    (void)touch(nullptr, event, e);
    return {};
  }
};

// Parses a whole in-memory demo while touching fields on every entity event; returns the run's
// status or the error from opening.
Status read_with_entities(Bytes bytes) {
  auto parser = open_demo_parser(make_memory_source(std::move(bytes)));
  if (!parser) return parser.take_error();
  register_observer(*parser.value(), std::make_shared<EntityReader>());
  return run_parser(*parser.value());
}

// The intact file must read cleanly. Even copies are truncated to at least 16 bytes; odd copies
// have up to 64 bytes XORed with an odd, hence nonzero, value. At least half must fail.
TEST_P(EntityCorruptTest, DamagedFilesReadWithEntitiesEndInErrors) {
  auto bytes = read_whole_file(GetParam());
  ASSERT_TRUE(bytes.ok());
  const Bytes& demo = bytes.value();
  ASSERT_TRUE(read_with_entities(demo).ok());
  std::mt19937 rng(4242);
  std::size_t errors = 0;
  std::size_t runs = 0;
  for (int i = 0; i < 12; ++i) {
    Bytes copy = demo;
    if (i % 2 == 0) {
      copy.resize(16 + rng() % (demo.size() - 16));
    } else {
      const std::size_t from = 16 + rng() % (demo.size() - 16);
      for (std::size_t k = from; k < std::min(demo.size(), from + 64); ++k) copy[k] ^= static_cast<std::uint8_t>(rng() | 1);
    }
    ++runs;
    if (!read_with_entities(std::move(copy)).ok()) ++errors;
  }
  EXPECT_GE(errors * 2, runs);  // most damaged copies are refused; none crashes
}

// Sorted so the parameter list and its order do not depend on the directory listing.
std::vector<std::string> corrupt_demo_paths() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(TICKREEL_DEMO_DIR)) {
    if (e.path().extension() == ".dem") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each case is named after its file's stem.
INSTANTIATE_TEST_SUITE_P(EntityRealDemos, EntityCorruptTest, ::testing::ValuesIn(corrupt_demo_paths()),
                         [](const auto& info) { return std::filesystem::path(info.param).stem().string(); });

}  // namespace
}  // namespace tickreel
