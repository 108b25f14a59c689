// The event history's limits and the events sidecar: "<clip stem>.events.json" beside a clip,
// version 2, holding the game events that fall inside the clip's span. Also the reader of the
// format for the clip library.
//
// Threads: `write_game_events_for_clip` locks the game's record for the whole call, the file
// write included. The others are plain functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "gsi/records.h"
#include "host/app.h"

namespace zentrova::gsi {

namespace fs = std::filesystem;

inline constexpr std::size_t kHistoryMaxEntries = 20000;
inline constexpr std::uint64_t kHistoryMaxAgeMs = 10800000;

struct MatchHead {
  std::optional<std::string> id;
  std::optional<std::uint64_t> started_at_ms;
};

// One event as the reader gives it.
struct Event {
  std::string kind;
  std::optional<std::uint32_t> round;
  std::optional<std::uint32_t> round_kills;
  std::optional<std::string> weapon;
};

// The sidecar as the reader gives it ("version", "t" and "detail" are not read).
struct EventsFile {
  std::optional<std::string> game;
  std::optional<std::string> map;
  std::optional<MatchHead> match;
  std::vector<Event> events;
};

// Drops entries beyond the newest 20,000 and those more than three hours older than now.
void prune_event_history(EventHistory& history, std::uint64_t now_ms);

// The sidecar's text for the events of the history inside [start, end]; nothing when none.
std::optional<std::string> clip_events_json(std::string_view game, const std::optional<std::string>& map,
                                            const std::optional<MatchHead>& match, const EventHistory& history,
                                            SysTime start, SysTime end);

// What a write of a clip's events sidecar came to: no event lay in the span (nothing written),
// the sidecar written, or its write failed (logged as "{game}: could not write events: {}").
enum class EventsWrite : std::uint8_t { no_events, written, failed };

// Writes the sidecar of a clip with the events of the history inside [start, end].
EventsWrite write_clip_events(const fs::path& clip, std::string_view game, const std::optional<std::string>& map,
                              const std::optional<MatchHead>& match, const EventHistory& history, SysTime start,
                              SysTime end);

// The sidecar path of a clip: its extension replaced by "events.json".
fs::path events_sidecar_path(const fs::path& clip);

// The sidecar of a clip from one game's history (`Cs2` or `Dota2`); true when at least one event
// lay in the span, whether or not the sidecar could be written.
template <class Game>
bool write_game_events_for_clip(const host::App& app, const fs::path& clip, SysTime start, SysTime end);

// Reads a sidecar's bytes (object or array form of each record).
Result<EventsFile> read_events_file(std::string_view bytes);

}  // namespace zentrova::gsi
