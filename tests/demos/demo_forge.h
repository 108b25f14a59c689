// Test demos made from the real ones: game events (round ends, freeze ends, kills) added after
// the recorded ticks, so the summary and inspection run over real entities with known events;
// and damaged copies (cut short, bytes flipped).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "tickreel/bytes.h"

namespace zentrova::testing {

// One game event to add: its name, tick and the values of the keys that matter (the others are
// zero, empty or false). Values: int, bool or text.
struct ForgedEvent {
  std::uint32_t tick = 0;
  std::string name;
  std::map<std::string, std::variant<std::int64_t, bool, std::string>> values;
};

// The real demo with the events added just before its Stop command, each tick in a packet of its
// own; the header's offsets follow.
tickreel::Bytes forge_demo(const std::filesystem::path& real_demo, const std::vector<ForgedEvent>& events);

// A decoded game event of a demo, as tickreel's own reader sees it.
struct SeenEvent {
  std::uint32_t tick = 0;
  std::string name;
  std::map<std::string, std::string> values;  // fmt_event_value texts
};
std::vector<SeenEvent> read_events(const tickreel::Bytes& demo);

void write_bytes(const std::filesystem::path& path, const tickreel::Bytes& bytes);
tickreel::Bytes read_bytes(const std::filesystem::path& path);

// The real demos of the shared folder, sorted.
std::vector<std::filesystem::path> real_demos();

}  // namespace zentrova::testing

namespace zentrova::testing {

// Players of cs2_14090.dem as their controllers read at its end: the one human with a Steam ID,
// and bots (whose player id is their controller slot, userid + 1).
inline constexpr std::uint64_t kPartridge = 76561197966986733ull;  // userid 0, side 3
inline constexpr std::uint64_t kFerris = 9;                         // userid 8, side 2
inline constexpr std::uint64_t kWalt = 10;                          // userid 9, side 2

// Two rounds on cs2_14090.dem (which records two kills and no round end): Ferris kills twice
// more with the AWP before side 2 wins round 1 at tick 700; after a freeze end at 720,
// Partridge kills York and Clarence with the AK-47 and side 3 wins round 2 at tick 900.
inline std::vector<ForgedEvent> two_round_events() {
  return {
      {600, "player_death", {{"userid", 10}, {"attacker", 8}, {"weapon", std::string("awp")}, {"headshot", true}}},
      {610, "player_death", {{"userid", 7}, {"attacker", 8}, {"weapon", std::string("awp")}}},
      {700, "round_end", {{"winner", 2}}},
      {720, "round_freeze_end", {}},
      {800, "player_death", {{"userid", 2}, {"attacker", 0}, {"weapon", std::string("ak47")}}},
      {810, "player_death", {{"userid", 4}, {"attacker", 0}, {"weapon", std::string("ak47")}}},
      {900, "round_end", {{"winner", 3}}},
  };
}

}  // namespace zentrova::testing
