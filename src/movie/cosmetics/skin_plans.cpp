/*
 * Turns the chosen cosmetics into plans for each item, builds the attribute field lists, and reads
 * entity fields for the scan and the rewriters. An item plan is a variant read through three visit
 * helpers. A knife plan carries a model id hashed from the knife's model path. The AnimAssetData
 * builder copies the demo's table and appends one encoded skeleton per chosen knife. The field
 * reads go through the entity's serializer and answer nothing instead of failing.
 */
#include "movie/cosmetics/skin_plans.h"

#include <cmath>
#include <cstdio>

#include "movie/agents/agent_table.h"
#include "movie/cosmetics/item_hashes.h"
#include "movie/cosmetics/knives.h"
#include "movie/legacy/legacy_kits.h"
#include "entity/field_lookup.h"

namespace zentrova::movie {

using tickreel::FieldValue;

EntityHandle entity_handle(const tickreel::Entity& entity) {
  // The index takes the low 14 bits and the serial sits above them; e.g. serial 3 and index 20
  // give 3 << 14 | 20 = 49172. Index bits above the 14th are dropped.
  return entity.serial << 14 | (static_cast<std::uint32_t>(entity.index) & 0x3FFFu);
}

std::uint32_t plan_paint_kit(const ItemPlan& plan) {
  return std::visit([](const auto& p) { return p.paint_kit; }, plan);
}
std::uint32_t plan_seed(const ItemPlan& plan) {
  return std::visit([](const auto& p) { return p.seed; }, plan);
}
float plan_wear(const ItemPlan& plan) {
  return std::visit([](const auto& p) { return p.wear; }, plan);
}

float clamp_wear(float wear) {
  // The negated test also catches NaN, because every comparison with NaN is false; e.g. NaN and
  // -0.2 give 0, and 1.7 gives 1.
  if (!(wear > 0)) return 0;
  return wear > 1 ? 1.0f : wear;
}

const FieldValue* entity_field(const tickreel::Entity& entity, std::string_view name) {
  // An entity without a class or serializer has no field names, so it answers nothing before any
  // look-up is made.
  if (!entity.cls || !entity.cls->serializer) return nullptr;
  auto value = tickreel::field_value_by_name(entity, name);
  return value ? value.value() : nullptr;
}

std::optional<std::uint64_t> entity_int_field(const tickreel::Entity& entity, std::string_view name) {
  const FieldValue* value = entity_field(entity, name);
  if (!value) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(v)>;
        // bool is left out even though it is integral, so a flag never reads as 0 or 1. Negative
        // signed values and every non-integer alternative answer nothing.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          if constexpr (std::is_signed_v<T>) {
            if (v < 0) return std::nullopt;
          }
          return static_cast<std::uint64_t>(v);
        } else {
          return std::nullopt;
        }
      },
      *value);
}

int entity_team(const tickreel::Entity& entity) {
  // m_iOriginalTeamNumber is tried first. m_iTeamNum decides only when the first field is missing
  // or holds neither 2 nor 3.
  for (const char* field : {"m_iOriginalTeamNumber", "m_iTeamNum"}) {
    const auto team = entity_int_field(entity, field);
    if (team == 2u) return kTerrorists;
    if (team == 3u) return kCounterTerrorists;
  }
  return kNoTeam;
}

tickreel::ExtraFields paint_attribute_fields(std::string_view list, std::uint32_t paint_kit, std::uint32_t seed,
                                             float wear) {
  tickreel::ExtraFields out;
  // One length pair plus three pairs for each of the three attributes makes the 10 reserved here.
  out.reserve(10);
  out.emplace_back(std::string(list), FieldValue{std::uint32_t{3}});
  // Paint kit and seed are stored as floats, like wear; they stay exact only below 2^24.
  const std::pair<std::uint16_t, float> attributes[] = {
      {6, static_cast<float>(paint_kit)}, {7, static_cast<float>(seed)}, {8, wear}};
  for (std::size_t i = 0; i < 3; ++i) {
    char element[8];
    // With i = 1 this gives ".0001.", so the second attribute's names read
    // "{list}.0001.m_iAttributeDefinitionIndex" and so on.
    std::snprintf(element, sizeof element, ".%04zu.", i);
    const std::string prefix = std::string(list) + element;
    out.emplace_back(prefix + "m_iAttributeDefinitionIndex", FieldValue{attributes[i].first});
    out.emplace_back(prefix + "m_iRawValue32", FieldValue{attributes[i].second});
    out.emplace_back(prefix + "m_flInitialValue", FieldValue{attributes[i].second});
  }
  return out;
}

std::optional<KnifePlan> knife_plan(const Cosmetics& cosmetics, int team) {
  // The choice is picked before the team is checked, so kNoTeam picks knife_t here. The next line
  // refuses that case before the choice is used.
  const std::optional<ItemSkin>& choice = team == kCounterTerrorists ? cosmetics.knife_ct : cosmetics.knife_t;
  if (team != kCounterTerrorists && team != kTerrorists) return std::nullopt;
  if (!choice) return std::nullopt;
  const auto knife = knife_model(choice->item);
  if (!knife) return std::nullopt;
  // subclass_id stays 0 for the scan to fill in. Wear is clamped, and paint kit and seed are
  // copied as chosen.
  return KnifePlan{resource_id(knife_model_path(*knife)), knife->item, 0, choice->paint_kit,
                   clamp_wear(choice->wear), choice->seed};
}

std::optional<WeaponPlan> weapon_plan(const std::vector<ItemSkin>& weapons, std::uint16_t item) {
  for (const ItemSkin& skin : weapons) {
    if (skin.item != item) continue;
    // A paint kit of 0 means no finish. legacy is then false without the legacy table being
    // consulted, but the plan is still returned.
    const bool finish = skin.paint_kit != 0;
    return WeaponPlan{finish, finish && is_legacy_kit(skin.paint_kit), skin.paint_kit, clamp_wear(skin.wear),
                      skin.seed};
  }
  return std::nullopt;
}

std::optional<GloveChoice> glove_choice(const std::optional<ItemSkin>& gloves) {
  // Gloves with paint kit 0 count as not chosen, unlike weapons, which still get a plan with
  // has_finish false.
  if (!gloves || gloves->paint_kit == 0) return std::nullopt;
  return GloveChoice{gloves->paint_kit, clamp_wear(gloves->wear), gloves->seed, gloves->item};
}

std::optional<std::uint64_t> agent_choice(const std::optional<std::uint16_t>& agent, bool ct) {
  if (!agent) return std::nullopt;
  const auto model = find_agent(*agent);
  // An agent listed for the other side is dropped; e.g. a T agent chosen for CT gives nothing.
  if (!model || model->is_ct != ct) return std::nullopt;
  return model->model_id;
}

namespace {

void put_u32(tickreel::Bytes& out, std::uint32_t v) {
  // Writes the low byte first; e.g. 7 gives 07 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The skeleton entry of a knife: 1, the bone count, each bone name with a zero byte, then 0.
AnimAssetEntry skeleton_entry(const KnifeModel& knife) {
  AnimAssetEntry entry{knife_skeleton_key(knife), {}};
  put_u32(entry.data, 1);
  put_u32(entry.data, static_cast<std::uint32_t>(knife.bones.size()));
  for (std::string_view bone : knife.bones) {
    entry.data.insert(entry.data.end(), bone.begin(), bone.end());
    entry.data.push_back(0);
  }
  // e.g. a kPlain knife gives 1, 3, "weapon\0weapon_offset\0econ\0" and 0: 8 + 26 + 4 = 38 bytes.
  put_u32(entry.data, 0);
  return entry;
}

}  // namespace

std::vector<AnimAssetEntry> knife_anim_assets(const Cosmetics& cosmetics, const tickreel::StringTable& table) {
  std::vector<AnimAssetEntry> out;
  out.reserve(table.entries.size() + 2);
  for (const auto& entry : table.entries) {
    // Every existing entry is kept in its order; an entry without user data is kept with empty
    // data instead of being dropped.
    out.push_back({entry.key, entry.user_data ? *entry.user_data : tickreel::Bytes{}});
  }
  std::optional<std::uint16_t> taken;
  for (const auto* choice : {&cosmetics.knife_ct, &cosmetics.knife_t}) {
    if (!*choice) continue;
    const auto knife = knife_model((*choice)->item);
    // taken stops a second skeleton when both sides chose the same knife. The key scan below also
    // skips a skeleton that the demo's table already holds.
    if (!knife || taken == knife->item) continue;
    taken = knife->item;
    AnimAssetEntry entry = skeleton_entry(*knife);
    bool present = false;
    for (const auto& e : out) present = present || e.key == entry.key;
    if (!present) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace zentrova::movie
