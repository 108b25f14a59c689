// The knives a player may choose: definition index, class name, model name and the bones of the
// knife's animation skeleton; and the two default knives, by which a demo shows how it names knife
// subclasses.
//
// Threads: constants, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zentrova::movie {

struct KnifeModel {
  std::uint16_t item = 0;
  std::string_view class_name;
  std::string_view model_name;
  std::span<const std::string_view> bones;
};

struct DefaultKnife {
  std::uint16_t item = 0;
  std::string_view class_name;
};

inline constexpr std::uint16_t kFirstKnifeItem = 500;
inline constexpr std::size_t kKnifeSlots = 27;
// Bit (item - 500) is set for every definition index that has a knife.
inline constexpr std::uint32_t kKnifeMask = 0x6FED3E9u;

inline constexpr std::array<DefaultKnife, 2> kDefaultKnives{{{42, "weapon_knife"}, {59, "weapon_knife_t"}}};

// Every knife, by definition index.
std::span<const KnifeModel> knife_models();
// The knife of a definition index, or nothing.
std::optional<KnifeModel> knife_model(std::uint16_t item);

// "weapons/models/knife/knife_{name}/weapon_knife_{name}.vmdl"
std::string knife_model_path(const KnifeModel& knife);
// "animation/skeletons/weapons/knife_{name}.vnmskel"
std::string knife_skeleton_key(const KnifeModel& knife);

}  // namespace zentrova::movie
