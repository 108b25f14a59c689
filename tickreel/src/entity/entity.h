// Entities, entity classes and the entity tables that a parser keeps, with the operations that fill them
// from send tables, class info, instance baselines and PacketEntities messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "entity/field.h"
#include "entity/field_path.h"
#include "entity/field_state.h"
#include "tickreel/bytes.h"
#include "tickreel/error.h"

namespace tickreel {

struct CDemoSendTables;
struct CDemoClassInfo;
struct CSvcMsgPacketEntities;

inline constexpr std::size_t kMaxEntities = 8192;
inline constexpr std::size_t kMaxFieldPathsPerUpdate = 8192;
// Budget of tree nodes over all entity slots (real demos stay two orders of magnitude below it).
inline constexpr std::size_t kMaxLiveEntityNodes = std::size_t{1} << 23;

struct Entity {
  std::int32_t index = -1;  // -1: the slot holds no entity
  std::uint32_t serial = 0;
  std::size_t nodes = 0;  // tree nodes its state was built from (baseline and updates), for the memory budget
  std::shared_ptr<EntityClass> cls;
  FieldState state;
};

enum class EntityEvent : std::uint8_t { Created = 0, Updated = 1, Deleted = 2 };

// The on_entity fan-out of the parser. call == nullptr means nobody asked for entity events.
struct EntitySink {
  void* self = nullptr;
  Status (*call)(void* self, EntityEvent event, const Entity& entity) = nullptr;
};

// Work area of entity update reading: the op code and a reusable array of paths.
struct EntityDecoder {
  std::shared_ptr<const FieldPathCodec> codec;
  std::vector<FieldPath> paths;  // kMaxFieldPathsPerUpdate entries once prepared
};

EntityDecoder new_entity_decoder();
// Builds the code and the path array of a decoder that has none yet (read_entity_fields does it itself).
void prepare_entity_decoder(EntityDecoder& decoder);

// Everything a parser keeps for entities. The entity slots are made when the class info is applied (or by
// the first entity update) and the decoder's path array by the first update read, so a parser that
// decodes no entities never allocates them.
struct EntityTables {
  EntityTables();

  std::unordered_map<std::string, std::shared_ptr<Serializer>> serializers;
  std::vector<std::shared_ptr<EntityClass>> classes;  // in class-info order; a create indexes this list
  std::unordered_map<std::string, std::shared_ptr<EntityClass>> classes_by_name;
  std::uint32_t class_id_bits = 0;
  std::vector<Entity> entities;  // kMaxEntities slots once classes or an entity update came, else none
  std::shared_ptr<Serializer> empty_serializer;
  std::shared_ptr<EntityClass> placeholder_class;  // class of slots that never held an entity
  std::unordered_map<std::int32_t, std::shared_ptr<const Bytes>> baseline_bytes;
  std::unordered_map<std::int32_t, FieldState> baselines;  // decoded once per class id
  std::unordered_map<std::int32_t, std::size_t> baseline_nodes;  // node count of each decoded baseline
  std::size_t live_nodes = 0;  // sum of `nodes` over the slots
  EntityDecoder decoder;
};

// Makes the kMaxEntities empty slots when they do not exist yet (apply_class_info and apply_entity_data do
// it themselves).
void prepare_entity_slots(EntityTables& tables);

Status apply_send_tables(EntityTables& tables, const CDemoSendTables& message);
Status apply_class_info(EntityTables& tables, const CDemoClassInfo& message);
void store_baseline(EntityTables& tables, std::int32_t class_id, std::shared_ptr<const Bytes> bytes);
// The instance baseline of a class as an entity created from it starts (empty when the demo sent
// none), decoded the first time it is asked for; its node count is kept in `baseline_nodes`.
Result<const FieldState*> class_baseline(EntityTables& tables, std::int32_t class_id, const EntityClass& cls);
Status apply_packet_entities(EntityTables& tables, const CSvcMsgPacketEntities& message, EntitySink sink);
// The entry loop of apply_packet_entities over raw entity data (`updated_entries` entries).
Status apply_entity_data(EntityTables& tables, ByteView data, std::int32_t updated_entries, EntitySink sink);

}  // namespace tickreel
