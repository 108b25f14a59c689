// The first reading of the skins pass: an observer that learns which entities are the player's items and
// pawns, decides a plan for each item and learns how the demo names knife subclasses.
//
// Threads: lives on the pass's thread; the cancel flag may be raised from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "movie/cosmetics/skin_plans.h"
#include "tickreel/parser/observer.h"

namespace zentrova::movie {

enum class KnifeNaming : std::uint8_t { ByIndex = 0, ByClassName = 1, Undecided = 2 };

// A gun that someone other than the player was issued, with everyone seen holding it.
struct PickedUpItem {
  WeaponPlan plan;
  HandleSet owners;
};

class SkinScan final : public tickreel::Observer {
 public:
  SkinScan(Cosmetics cosmetics, std::uint64_t player_steam_id, const std::atomic<bool>* cancel = nullptr)
      : cosmetics(std::move(cosmetics)), player_steam_id(player_steam_id), cancel_(cancel) {}

  // Entity decoding and events, every string-table update applied, and tick ends (where a raised cancel
  // flag ends the reading).
  tickreel::ObserverInterests interests() const override;
  tickreel::HookResult on_entity(const tickreel::ParserContext&, tickreel::EntityEvent event,
                                 const tickreel::Entity& entity) override;
  tickreel::HookResult on_tick_end(const tickreel::ParserContext&) override;

  // The handles of the player's pawns (those whose controller is the player's).
  HandleSet player_pawns() const;
  // Adds the picked-up guns that one of the player's pawns held (first plan of a handle stays).
  void merge_picked_up(const HandleSet& pawns);
  // Gives each knife plan its subclass id, or drops every knife plan when the naming was not learned
  // (answers false then, when there were knife plans).
  bool settle_knives();

  Cosmetics cosmetics;
  std::optional<EntityHandle> player_controller;
  ItemPlans item_plans;
  std::unordered_set<std::uint64_t> pawn_controllers;  // pawn << 32 | controller
  std::unordered_map<EntityHandle, PickedUpItem> picked_up;
  std::uint64_t player_steam_id = 0;
  KnifeNaming knife_naming = KnifeNaming::Undecided;

 private:
  void learn_knife_naming(const tickreel::Entity& entity, std::uint64_t item);
  const std::atomic<bool>* cancel_;
};

}  // namespace zentrova::movie
