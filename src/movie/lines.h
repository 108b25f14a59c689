// The chosen player's kills in a demo ("the kill list") and what the summary does not hold of
// each kill event ("the kill lines"): how many surfaces the bullet went through, the distance
// and the hit group, which decide whether a kill may be filmed with the bullet camera and where
// the bullet camera arrives on the victim.
//
// `collect_kills` builds the list from the demo summary (no file is read); `read_kill_lines`
// reads the demo once more, game events only; `attach_kill_lines` joins the two.
//
// Threads: `spawn_kill_lines_reader` runs the read on a thread of its own ("demo-lines", 64 MiB
// of stack) and waits for it, so it belongs on a thread that may wait (the blocking pool); the
// other functions are pure and run anywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "demos/summary.h"
#include "movie/records.h"

namespace tickreel {
class ByteSource;
struct ParserContext;
struct DemoGameEvent;
}  // namespace tickreel

namespace zentrova::movie {

// What one kill event adds to the summary.
struct KillLine {
  std::int32_t penetrated = -1;         // surfaces the bullet went through; -1 when the event had no count
  std::optional<double> distance;       // game units (inches); present only when above 0
  std::optional<std::int32_t> hitgroup; // 1 head, 2 chest, 3 stomach, 4-5 arms, 6-7 legs, 8 neck

  bool operator==(const KillLine&) const = default;
};

// (tick of the kill event, the victim's controller slot).
struct KillLineKey {
  std::uint32_t tick = 0;
  std::uint32_t slot = 0;
  bool operator==(const KillLineKey&) const = default;
};

struct KillLineKeyHash {
  std::size_t operator()(const KillLineKey& k) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{k.tick} << 32) | k.slot);
  }
};

// The kill lines of one demo; a later event with the same key replaces the earlier line.
struct KillLines {
  std::unordered_map<KillLineKey, KillLine, KillLineKeyHash> by_key;
};

inline constexpr std::size_t kKillLinesStackBytes = std::size_t{64} * 1024 * 1024;
inline constexpr std::string_view kKillLinesThreadName = "demo-lines";

// The kill event's weapon without a leading "weapon_".
std::string_view short_weapon(std::string_view event_weapon);

// The player's kills, round by round in the summary's order and by tick within a round: kills
// of players of the other side only (no suicides, no team kills). `bullet` is false and
// `hit_height` 1.0 in every entry.
std::vector<DemoKill> collect_kills(const demos::DemoSummary& summary, PlayerId player);

// The size of collect_kills for every player, in one pass over the kills (players without a
// kill are left out).
std::map<PlayerId, std::size_t> kill_counts(const demos::DemoSummary& summary);

// The number of players per side for the whole demo: the most players seen with one side in one
// round, at most 5; 5 when the summary saw no sides.
std::int64_t team_size(const demos::DemoSummary& summary);

// Adds the line of one decoded "player_death" event (other events are ignored), keyed by the
// context's tick and the victim's slot ((userid & 0xFF) + 1). Never fails.
void on_kill_event(KillLines& lines, const tickreel::ParserContext& context, const tickreel::DemoGameEvent& event);

// Reads the kill lines of the demo at `path`. Every failure gives the empty set; a failure while
// the demo is read writes "demo movie: could not read the kill lines: {error}". A raised `stop`
// ends the read at its next game event with the empty set and no message.
KillLines read_kill_lines(const std::filesystem::path& path, const std::atomic<bool>* stop = nullptr);
KillLines read_kill_lines_from(std::unique_ptr<tickreel::ByteSource> source, const std::atomic<bool>* stop = nullptr);

// read_kill_lines on the "demo-lines" thread with a 64 MiB stack, joined before it returns; the
// empty set when the thread cannot be started or ends abnormally.
KillLines spawn_kill_lines_reader(const std::filesystem::path& path, const std::atomic<bool>* stop = nullptr);

// The same kills, in the same order, with `bullet` and `hit_height` set from their lines.
std::vector<DemoKill> attach_kill_lines(std::vector<DemoKill> kills, const demos::DemoSummary& summary,
                                        const KillLines& lines);

// The decimal text of a 64-bit player id: an optional "+", then digits only, no overflow.
std::optional<PlayerId> parse_player_id(std::string_view text);

}  // namespace zentrova::movie
