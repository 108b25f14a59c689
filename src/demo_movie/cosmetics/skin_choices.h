// What the player chose to see in a movie: weapon finishes, a knife and gloves for each side, an agent for
// each side. The skins pass writes them into a copy of the demo.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zentrova::demo_movie {

struct ItemSkin {
  std::uint16_t item = 0;  // definition index
  std::uint32_t paint_kit = 0;
  float wear = 0.01f;
  std::uint32_t seed = 0;
};

struct Cosmetics {
  std::vector<ItemSkin> weapons;
  std::optional<ItemSkin> knife_ct;
  std::optional<ItemSkin> knife_t;
  std::optional<ItemSkin> gloves_ct;
  std::optional<ItemSkin> gloves_t;
  std::optional<std::uint16_t> agent_ct;
  std::optional<std::uint16_t> agent_t;
};

}  // namespace zentrova::demo_movie
