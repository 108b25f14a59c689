// Demo inspection ("demo_movie_inspect"): what a registered demo offers for a movie. The demo
// is read once into its summary on the blocking pool while a progress thread reports how far
// the read has come ("demo-movie://reading", a fraction from 0 to 1, every 150 ms); each
// player's rounds with at least two kills or a clutch are listed with a label, the most used
// weapon, the outcome and the length of the round's clip, and the summary is kept in
// `DemoMovie::last_summary` for the movie maker.
//
// Threads: `inspect_demo` on a task-runtime worker (it waits for the blocking pool and owns and
// joins its progress thread); the rest on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "demos/demo_movie.h"
#include "demos/errors.h"
#include "demos/round_score.h"
#include "demos/summary.h"
#include "host/app.h"

namespace zentrova::demos {

inline constexpr const char* kReadingEvent = "demo-movie://reading";

// One listed round of one player.
struct RoundSummary {
  std::uint32_t round = 0;
  std::string label;                  // round_label with the clutch count of a clutch
  std::uint32_t kills = 0;
  std::optional<std::string> weapon;  // weapon_short_name ("ak47"), not the display name
  bool won = false;
  double seconds = 0;  // length of the round's clip window
  bool best = false;   // the player's best-scored listed round
  Json to_json() const;
};

// One listed player.
struct PlayerRounds {
  PlayerId steam_id = 0;
  std::string name;
  bool you = false;  // the local Steam account
  std::vector<RoundSummary> rounds;  // round order
  double best_score = 0;             // for the order of the list; not sent
  Json to_json() const;
};

// The inspection's answer: {"demoId","map","players"}.
struct DemoOverview {
  std::string demo_id;
  std::string map;
  std::vector<PlayerRounds> players;
  Json to_json() const;
};

// The clip window of a scored round, in ticks: from 5 s before the first kill (not before the
// round's start) to 3 s after the last kill (not past 2 s after the round's end), at least 1 s.
struct ClipWindow {
  std::int64_t from = 0;
  std::int64_t to = 0;
};
ClipWindow clip_window(const PlayerRound& scored);

RoundSummary inspect_round(const PlayerRound& scored, bool best);

// The players with listed rounds: the local account first, then by best score (highest first),
// then by name.
std::vector<PlayerRounds> inspect_players(const DemoSummary& summary, std::optional<std::uint64_t> local_account);

// The whole command. Errors: demo_not_found, demo_unreadable, cancelled (the application is
// closing), nothing_to_film. A failure leaves `last_summary` as it was.
DemoResult<DemoOverview> inspect_demo(const host::App& app, DemoMovie& movie, const std::string& demo_id);

}  // namespace zentrova::demos
