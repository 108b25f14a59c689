// Text helpers of the game side: UTF-8 with replacement, Unicode white space, case mapping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zentrova::gsi {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode white space (the White_Space property) removed at both ends. The input must be UTF-8.
std::string_view trim_unicode(std::string_view text);
bool is_blank(std::string_view text);

// Full Unicode lower-casing and upper-casing (a character may become several).
std::string lower_full(std::string_view text);
// The first character upper-cased with the full mapping, the rest unchanged.
std::string upper_first(std::string_view text);

// Two lower-case hexadecimal digits per byte, in byte order.
std::string hex_lower(std::string_view bytes);

// The map name as people say it: de_dust2 is "Dust II", cs_office is "Office".
std::string map_display_name(std::string_view name);

// The hero's name as people say it: npc_dota_hero_skeleton_king is "Skeleton King".
std::string hero_display_name(std::string_view name);

}  // namespace zentrova::gsi
