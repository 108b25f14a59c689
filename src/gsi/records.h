// What the game side keeps about each game: the state objects `Cs2` and `Dota2`, the event
// history entry `GameEvent`, the planner state `AutoClipPlanner` and `AutoClipRequest`, what an
// automatic clip should cover.
//
// Threads: every field of `Cs2` and `Dota2` is read and written with the object's `mu` held.
// Lock order: a game record before the token lock, the settings store and the recorder core.
// The two game records are never held together.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace zentrova::gsi {

using SysTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// One derived game event.
struct GameEvent {
  std::optional<std::string> weapon;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> round;
  std::optional<std::uint32_t> round_kills;
  std::string kind;
  std::uint64_t at_ms = 0;

  bool operator==(const GameEvent&) const = default;
};

using EventHistory = std::deque<GameEvent>;

// What an automatic clip should cover: its title and the wall-clock span of the highlight.
struct AutoClipRequest {
  std::string title;
  SysTime start{};
  SysTime end{};

  bool operator==(const AutoClipRequest&) const = default;
};

// The pending automatic clip of one game.
struct AutoClipPlanner {
  std::string pending_key;
  std::string fired_key;
  std::optional<AutoClipRequest> pending;
  std::optional<MonoTime> first_planned_at;
  std::uint64_t generation = 0;
  std::uint32_t pending_count = 0;
  std::uint32_t fired_count = 0;
};

// Fields both games share: what the watchers found and whether the listener runs.
struct SetupState {
  std::optional<std::string> token;
  std::optional<MonoTime> last_payload_at;
  bool listener_started = false;
  bool port_busy = false;
  std::optional<bool> install_outcome;
};

struct Cs2 : SetupState {
  std::mutex mu;
  std::string round_phase;
  std::string map_phase;
  std::string map_mode;
  std::string match_id;
  std::optional<std::string> map_name;
  std::optional<std::uint32_t> last_kills;
  std::optional<std::uint32_t> last_deaths;
  std::optional<std::uint32_t> last_round;
  std::uint64_t match_started_ms = 0;
  std::uint32_t last_round_killhs = 0;
  EventHistory history;
  AutoClipPlanner planner;
  std::optional<std::string> clip_key;
  std::uint64_t clip_first_ms = 0;
  std::uint64_t chain_first_ms = 0;
  std::uint64_t chain_last_ms = 0;
  std::uint32_t chain_kills = 0;
};

struct Dota2 : SetupState {
  std::mutex mu;
  std::optional<std::string> match_id;
  std::uint64_t match_started_ms = 0;
  std::string game_state;
  std::optional<std::string> hero;
  std::optional<std::uint32_t> last_kills;
  std::optional<std::uint32_t> last_deaths;
  std::optional<double> last_kill_time;
  std::uint32_t streak_kills = 0;
  std::uint32_t streak_number = 0;
  std::set<std::string> roshan_seen;
  EventHistory history;
  AutoClipPlanner planner;
  std::optional<std::string> clip_key;
  std::uint64_t clip_first_ms = 0;
};

// Wall-clock milliseconds as a time point, and back (0 before the epoch).
SysTime sys_from_ms(std::uint64_t ms);
std::uint64_t ms_from_sys(SysTime t);

}  // namespace zentrova::gsi
