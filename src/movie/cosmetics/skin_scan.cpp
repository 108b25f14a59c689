/*
 * Gathers, during the first reading of a demo, what the rewriters later need: which pawn belongs
 * to which controller, which controller is the player's, which items the player was issued, which
 * other guns anyone held, and how knife subclass ids are formed. on_entity fills these members one
 * entity at a time. After the reading the caller asks player_pawns, then passes those pawns to
 * merge_picked_up, then calls settle_knives, because picked-up guns can only be matched once the
 * pawns are known. on_tick_end lets a raised cancel flag stop the parser.
 */
#include "movie/cosmetics/skin_scan.h"

#include <string>

#include "movie/cosmetics/item_hashes.h"
#include "movie/cosmetics/knives.h"
#include "entity/field.h"

namespace zentrova::movie {

namespace ti = tickreel::interest;

tickreel::ObserverInterests SkinScan::interests() const {
  return ti::kEntityEvents | ti::kDecodeEntities | ti::kAllStringTableUpdates | ti::kTickEnd;
}

tickreel::HookResult SkinScan::on_tick_end(const tickreel::ParserContext&) {
  // A relaxed load is enough because the flag is only polled and no other data depends on it;
  // returning an error ends the reading.
  if (cancel_ && cancel_->load(std::memory_order_relaxed)) return tickreel::ObserverError{"the reading was cancelled"};
  return std::nullopt;
}

void SkinScan::learn_knife_naming(const tickreel::Entity& entity, std::uint64_t item) {
  // Once decided, the naming stays fixed for the rest of the reading.
  if (knife_naming != KnifeNaming::Undecided) return;
  for (const DefaultKnife& knife : kDefaultKnives) {
    if (item != knife.item) continue;
    const auto subclass = entity_int_field(entity, "m_nSubclassID");
    if (!subclass) return;
    const auto low = static_cast<std::uint32_t>(*subclass);
    // The subclass field holds a hash: a match with the hash of the item index as decimal text
    // means naming by index, and a match with the class name's hash means naming by class name;
    // matching neither returns with the naming still undecided, so a later default knife can
    // decide it.
    if (low == subclass_hash(std::to_string(knife.item))) {
      knife_naming = KnifeNaming::ByIndex;
    } else if (low == subclass_hash(knife.class_name)) {
      knife_naming = KnifeNaming::ByClassName;
    }
    return;
  }
}

tickreel::HookResult SkinScan::on_entity(const tickreel::ParserContext&, tickreel::EntityEvent event,
                                         const tickreel::Entity& entity) {
  // Deleted entities and entities without a class have nothing to learn from.
  if (event == tickreel::EntityEvent::Deleted || !entity.cls) return std::nullopt;
  const std::string& cls = entity.cls->network_name;
  const EntityHandle handle = entity_handle(entity);
  if (cls == "CCSPlayerPawn") {
    if (auto controller = entity_int_field(entity, "m_hController")) {
      // The pair is packed as pawn in the high half and controller in the low half, so every
      // controller seen for a pawn is kept; for example, pawn 5 with controller 7 gives 5 << 32 |
      // 7.
      pawn_controllers.insert(std::uint64_t{handle} << 32 | static_cast<std::uint32_t>(*controller));
    }
    return std::nullopt;
  }
  if (cls == "CCSPlayerController") {
    if (entity_int_field(entity, "m_steamID") == player_steam_id) player_controller = handle;
    return std::nullopt;
  }
  const auto item = entity_int_field(entity, "m_AttributeManager.m_Item.m_iItemDefinitionIndex");
  // Definitions of 65536 or more are skipped, since the index is narrowed to 16 bits below.
  if (!item || *item >= 65536) return std::nullopt;
  const auto low = entity_int_field(entity, "m_OriginalOwnerXuidLow");
  if (!low) return std::nullopt;
  const auto high = entity_int_field(entity, "m_OriginalOwnerXuidHigh");
  if (!high) return std::nullopt;
  // For example, a high half of 1 and a low half of 2 give an owner of 4294967298.
  const std::uint64_t owner = *high << 32 | *low;
  const auto definition = static_cast<std::uint16_t>(*item);

  if (cls == "CKnife") {
    learn_knife_naming(entity, *item);
    // The naming check runs for every knife, whoever owns it; a handle that already has a plan
    // keeps its first plan.
    if (owner != player_steam_id || item_plans.contains(handle)) return std::nullopt;
    const int team = entity_team(entity);
    if (team == kNoTeam) return std::nullopt;
    if (auto plan = knife_plan(cosmetics, team)) item_plans.emplace(handle, *plan);
    return std::nullopt;
  }
  if (owner == player_steam_id) {
    if (item_plans.contains(handle)) return std::nullopt;
    if (auto plan = weapon_plan(cosmetics.weapons, definition)) item_plans.emplace(handle, *plan);
    return std::nullopt;
  }
  // A gun issued to someone else is tracked only when the player chose a skin for its definition,
  // and all its holders are collected so it can be claimed later if any of them proves to be a
  // player pawn.
  auto plan = weapon_plan(cosmetics.weapons, definition);
  if (!plan) return std::nullopt;
  const auto holder = entity_int_field(entity, "m_hOwnerEntity");
  if (!holder) return std::nullopt;
  auto [it, fresh] = picked_up.try_emplace(handle, PickedUpItem{*plan, {}});
  (void)fresh;
  it->second.owners.insert(static_cast<std::uint32_t>(*holder));
  return std::nullopt;
}

HandleSet SkinScan::player_pawns() const {
  HandleSet pawns;
  if (!player_controller) return pawns;
  // Only pairs whose low half is the player's controller contribute their pawn half.
  for (std::uint64_t pair : pawn_controllers) {
    if (static_cast<std::uint32_t>(pair) == *player_controller) pawns.insert(static_cast<std::uint32_t>(pair >> 32));
  }
  return pawns;
}

void SkinScan::merge_picked_up(const HandleSet& pawns) {
  for (const auto& [handle, item] : picked_up) {
    bool held = false;
    for (EntityHandle owner : item.owners) held = held || pawns.contains(owner);
    // try_emplace keeps any plan that the player's own issue already gave this handle.
    if (held) item_plans.try_emplace(handle, item.plan);
  }
  // Clearing the map means a second call adds nothing.
  picked_up.clear();
}

bool SkinScan::settle_knives() {
  bool knives = false;
  for (const auto& [handle, plan] : item_plans) knives = knives || std::holds_alternative<KnifePlan>(plan);
  // Without knife plans there is nothing to settle, so the answer is true.
  if (!knives) return true;
  if (knife_naming == KnifeNaming::Undecided) {
    std::erase_if(item_plans, [](const auto& entry) { return std::holds_alternative<KnifePlan>(entry.second); });
    return false;
  }
  for (auto& [handle, plan] : item_plans) {
    auto* knife = std::get_if<KnifePlan>(&plan);
    if (!knife) continue;
    if (knife_naming == KnifeNaming::ByIndex) {
      knife->subclass_id = subclass_hash(std::to_string(knife->item));
    } else if (const auto row = knife_model(knife->item)) {
      knife->subclass_id = subclass_hash(row->class_name);
    }
  }
  return true;
}

}  // namespace zentrova::movie
