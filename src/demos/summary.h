// The demo summary: one pass over a Counter-Strike 2 demo condensed into its map, rounds, kills,
// each player's damage and side per round, names, controller slots and activity ticks. Demo
// inspection shows it to the user; the movie planning reads the same summary (through its own
// `parse_demo` call, or the one kept after an inspection in `DemoMovie::last_summary`). These
// types are the one summary of the application: the movie code uses them as they are.
//
// Conventions: demo ticks run at 64 a second; team numbers are the game's (2 and 3 are the two
// sides, 0 means no side); a player id is the player's 64-bit Steam ID, or the controller's
// entity index (1 to 256) when the Steam ID reads as 0; 0 means no player.
//
// Threads: `parse_demo` runs wholly on the calling thread (a blocking-pool thread for inspection,
// the job thread for a movie). The cancel flag and the byte counter may be touched by other
// threads. A returned summary is a plain value; shared between threads it is never changed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "demos/errors.h"

namespace tickreel {
class ByteSource;
}

namespace zentrova::demos {

using PlayerId = std::uint64_t;

// One round, numbered from 1 in the order of the round ends.
struct DemoRound {
  std::uint32_t number = 0;
  std::uint32_t start = 0;  // tick at which the round's action began (its last freeze end)
  std::uint32_t end = 0;    // tick of the round's end
  std::uint8_t winner = 0;  // 2 or 3

  bool operator==(const DemoRound&) const = default;
};

// One kill, in demo order.
struct SummaryKill {
  std::string weapon;         // the event's "weapon" as the game sends it ("ak47"); empty when absent
  PlayerId attacker = 0;      // 0 when the killer is no resolvable player (world, suicide by fall)
  PlayerId victim = 0;
  std::uint32_t tick = 0;
  std::uint32_t round = 0;    // number of the round the kill belongs to
  bool headshot = false;
  bool thrusmoke = false;
  bool noscope = false;
  bool attackerinair = false;
  bool attackerblind = false;
  std::uint8_t attacker_team = 0;  // 0 without a killer
  std::uint8_t victim_team = 0;

  bool operator==(const SummaryKill&) const = default;
};

// (player id, round number): the key of the per-round maps.
using PlayerRoundKey = std::pair<PlayerId, std::uint32_t>;

struct DemoSummary {
  std::string map;                   // from the file header; empty when it has none
  std::vector<DemoRound> rounds;     // never empty in a summary that parse_demo returns
  std::vector<SummaryKill> kills;    // demo order, each with its round
  // Damage a player dealt to the other side in a round, each hit counted at most 100.
  std::map<PlayerRoundKey, std::uint32_t> damage;
  // A player's side in a round.
  std::map<PlayerRoundKey, std::uint8_t> teams;
  std::map<PlayerId, std::string> names;    // last name read; also the set of the demo's players
  std::map<PlayerId, std::uint32_t> slots;  // controller entity index ((userid & 0xFF) + 1)
  // Ticks (demo order, repeats kept) at which the player fired, hurt or was hurt, killed or died.
  std::map<PlayerId, std::vector<std::uint32_t>> activity;

  // The player's side in a round: the `teams` entry, else the attacker side of the round's first
  // kill by the player, else 0.
  std::uint8_t team_in_round(PlayerId player, std::uint32_t round) const;
};

// What one demo can make its summary hold. A real match stays far below each limit (a few dozen
// rounds, some hundred kills, a few thousand hits, tens of thousands of activity ticks); past a
// limit the read keeps what it has and leaves the rest out, with one diagnostic line counting
// what was left out. Round results and freeze ends each count against `rounds`; once the round
// results are cut, kills and hits after the last kept round (and its 32 ticks) are left out too.
// A player id met when `players` are known already counts as no player.
struct SummaryLimits {
  std::size_t rounds = 1000;
  std::size_t kills = 50000;
  std::size_t hurts = 200000;
  std::size_t activity_ticks = 2000000;  // over all players
  std::size_t players = 1024;
};

// Reads the demo at `path` once, to its end. Errors: demo_unreadable (the file cannot be opened,
// is not a demo, cannot be read to its end, or holds no round) and cancelled (the flag was
// raised; the read stops at the next tick). `bytes_read` is set to 0 once the demo is open and
// then advanced by every read from the file.
DemoResult<DemoSummary> parse_demo(const std::filesystem::path& path, const std::atomic<bool>& cancel,
                                   std::atomic<std::uint64_t>& bytes_read);

// The same over any byte source (benchmarks read from memory), within the given limits.
DemoResult<DemoSummary> parse_demo_source(std::unique_ptr<tickreel::ByteSource> source,
                                          const std::atomic<bool>& cancel, std::atomic<std::uint64_t>& bytes_read,
                                          const SummaryLimits& limits = {});

// The most used non-empty weapon name of the kills (the first met on a tie), without a leading
// "weapon_"; nothing when no kill names a weapon.
std::optional<std::string> weapon_short_name(const std::vector<SummaryKill>& kills);

// The display name of a short weapon name ("ak47" -> "AK-47"); other names unchanged.
std::string weapon_display_name(std::string_view short_name);

// "3K · 1v2 · AK-47": the kill count ("ACE" from five), the clutch when given, the most used
// weapon's display name when there is one, joined with " · ".
std::string round_label(const std::vector<SummaryKill>& kills, std::optional<std::uint32_t> clutch);

}  // namespace zentrova::demos
