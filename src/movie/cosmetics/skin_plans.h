// What the skins pass puts into each item entity (a gun's finish, or a knife with its identity and
// finish), the gloves of a side, the knife skeleton entries of "AnimAssetData", and the entity reads that
// the scan and the rewriters share.
//
// Threads: plain values and functions, used on the pass's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "movie/requests.h"
#include "entity/entity.h"
#include "entity/field_value.h"
#include "tickreel/bytes.h"
#include "tickreel/string_table.h"
#include "tickreel/writer/rewriter.h"

namespace zentrova::movie {

// An entity's handle: serial << 14 | index, the form of handle fields such as m_hOwnerEntity.
using EntityHandle = std::uint32_t;
EntityHandle entity_handle(const tickreel::Entity& entity);

struct WeaponPlan {
  bool has_finish = false;  // the chosen paint kit is not 0
  bool legacy = false;      // a legacy kit (only meaningful with a finish)
  std::uint32_t paint_kit = 0;
  float wear = 0;  // 0..1
  std::uint32_t seed = 0;
  bool operator==(const WeaponPlan&) const = default;
};

struct KnifePlan {
  std::uint64_t model_id = 0;
  std::uint16_t item = 0;
  std::uint32_t subclass_id = 0;  // set once the scan knows how the demo names knife subclasses
  std::uint32_t paint_kit = 0;
  float wear = 0;  // 0..1
  std::uint32_t seed = 0;
  bool operator==(const KnifePlan&) const = default;
};

using ItemPlan = std::variant<WeaponPlan, KnifePlan>;
using ItemPlans = std::unordered_map<EntityHandle, ItemPlan>;
using HandleSet = std::unordered_set<EntityHandle>;

std::uint32_t plan_paint_kit(const ItemPlan& plan);
std::uint32_t plan_seed(const ItemPlan& plan);
float plan_wear(const ItemPlan& plan);

struct GloveChoice {
  std::uint32_t paint_kit = 0;
  float wear = 0;  // 0..1
  std::uint32_t seed = 0;
  std::uint16_t item = 0;
  bool operator==(const GloveChoice&) const = default;
};

struct AnimAssetEntry {
  std::string key;
  tickreel::Bytes data;
  bool operator==(const AnimAssetEntry&) const = default;
};

// Wear clamped to 0..1 (a value that is not a number gives 0).
float clamp_wear(float wear);

// Team of an item: 0 terrorists, 1 counter-terrorists, 2 neither (m_iOriginalTeamNumber, else m_iTeamNum).
inline constexpr int kTerrorists = 0;
inline constexpr int kCounterTerrorists = 1;
inline constexpr int kNoTeam = 2;
int entity_team(const tickreel::Entity& entity);

// The current value of a field, or nothing (a missing field or a failed look-up).
const tickreel::FieldValue* entity_field(const tickreel::Entity& entity, std::string_view name);
// A field's integer value when it is zero or positive; nothing for any other value. A vector field's own
// name answers its element count.
std::optional<std::uint64_t> entity_int_field(const tickreel::Entity& entity, std::string_view name);

// The ten pairs that give an attribute list the paint kit (6), seed (7) and wear (8): the list's length 3,
// then per element its definition index, raw value and initial value.
tickreel::ExtraFields paint_attribute_fields(std::string_view list, std::uint32_t paint_kit, std::uint32_t seed,
                                             float wear);

// The knife chosen for a team (0 or 1), when it names a known knife; subclass_id stays 0.
std::optional<KnifePlan> knife_plan(const Cosmetics& cosmetics, int team);
// The first weapon choice with this definition index.
std::optional<WeaponPlan> weapon_plan(const std::vector<ItemSkin>& weapons, std::uint16_t item);
// The gloves of a side, when chosen with a paint kit.
std::optional<GloveChoice> glove_choice(const std::optional<ItemSkin>& gloves);
// The model id of the chosen agent of a side, when the table has it on that side.
std::optional<std::uint64_t> agent_choice(const std::optional<std::uint16_t>& agent, bool ct);

// The entries of "AnimAssetData" with the skeletons of the chosen knives added (each key once).
std::vector<AnimAssetEntry> knife_anim_assets(const Cosmetics& cosmetics, const tickreel::StringTable& table);

}  // namespace zentrova::movie
