/*
 * Holds the fixed knife table and builds, at compile time, a slot array indexed by definition
 * index minus 500 that points into the table. A static_assert checks the slot array against
 * kKnifeMask, so knife_model can reject an index by its mask bit and then index kSlots without
 * going out of range. The two path helpers build the model and skeleton names from a knife's model
 * name.
 */
#include "movie/cosmetics/knives.h"

namespace zentrova::movie {

namespace {

// Bone lists shared between knives. KnifeModel refers to them through spans, and static storage
// keeps them alive for every copy handed out.
constexpr std::string_view kPlain[] = {"weapon", "weapon_offset", "econ"};
constexpr std::string_view kBlade[] = {"weapon", "weapon_offset", "blade", "econ"};
constexpr std::string_view kButterfly[] = {"weapon", "weapon_offset", "econ", "front", "blade", "rear", "lock"};

// Each item must lie in 500..526 and appear only once. slots() stores item - 500, so a second
// knife with the same index would overwrite the first one's slot and leave it unreachable.
constexpr KnifeModel kKnives[] = {
    {500, "weapon_bayonet", "bayonet", kPlain},
    {503, "weapon_knife_css", "css", kPlain},
    {505, "weapon_knife_flip", "flip", kBlade},
    {506, "weapon_knife_gut", "gut", kPlain},
    {507, "weapon_knife_karambit", "karambit", kPlain},
    {508, "weapon_knife_m9_bayonet", "m9", kPlain},
    {509, "weapon_knife_tactical", "tactical", kPlain},
    {512, "weapon_knife_falchion", "falchion", kBlade},
    {514, "weapon_knife_survival_bowie", "bowie", kPlain},
    {515, "weapon_knife_butterfly", "butterfly", kButterfly},
    {517, "weapon_knife_cord", "cord", kPlain},
    {518, "weapon_knife_canis", "canis", kPlain},
    {519, "weapon_knife_ursus", "ursus", kPlain},
    {520, "weapon_knife_gypsy_jackknife", "navaja", kBlade},
    {521, "weapon_knife_outdoor", "outdoor", kBlade},
    {522, "weapon_knife_stiletto", "stiletto", kBlade},
    {523, "weapon_knife_widowmaker", "talon", kPlain},
    {525, "weapon_knife_skeleton", "skeleton", kPlain},
    {526, "weapon_knife_kukri", "kukri", kPlain},
};

// Slot (item - 500) of each knife; empty slots hold nothing.
constexpr std::array<std::optional<std::size_t>, kKnifeSlots> slots() {
  std::array<std::optional<std::size_t>, kKnifeSlots> out{};
  for (std::size_t i = 0; i < std::size(kKnives); ++i) out[kKnives[i].item - kFirstKnifeItem] = i;
  return out;
}

constexpr auto kSlots = slots();

// Compares every one of the 27 slots with its mask bit, so adding a knife without its bit, or a
// bit without its knife, stops the build.
constexpr bool slots_follow_the_mask() {
  for (std::size_t slot = 0; slot < kKnifeSlots; ++slot) {
    if (kSlots[slot].has_value() != ((kKnifeMask >> slot & 1u) != 0)) return false;
  }
  return true;
}
static_assert(slots_follow_the_mask(), "a knife slot is filled exactly when its mask bit is set");

}  // namespace

std::span<const KnifeModel> knife_models() { return kKnives; }

std::optional<KnifeModel> knife_model(std::uint16_t item) {
  // Checked before subtracting, so the slot computed next is never negative; e.g. the default
  // knife 42 is refused here.
  if (item < kFirstKnifeItem) return std::nullopt;
  const unsigned slot = item - kFirstKnifeItem;
  // The slot bound is tested before the shift, so the shift is never wider than the mask. E.g.
  // item 510 gives slot 10 and is refused when bit 10 is clear. The static_assert makes the bit
  // test and the kSlots test agree.
  if (slot >= kKnifeSlots || !(kKnifeMask >> slot & 1u)) return std::nullopt;
  const auto& index = kSlots[slot];
  if (!index) return std::nullopt;
  return kKnives[*index];
}

std::string knife_model_path(const KnifeModel& knife) {
  std::string out = "weapons/models/knife/knife_";
  // e.g. model name "flip" gives weapons/models/knife/knife_flip/weapon_knife_flip.vmdl, the path
  // that knife_plan hashes into the model id.
  out.append(knife.model_name).append("/weapon_knife_").append(knife.model_name).append(".vmdl");
  return out;
}

std::string knife_skeleton_key(const KnifeModel& knife) {
  std::string out = "animation/skeletons/weapons/knife_";
  out.append(knife.model_name).append(".vnmskel");
  return out;
}

}  // namespace zentrova::movie
