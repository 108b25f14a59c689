// The planning commands of the movie maker and the checks of the two start commands.
//
// "demo_movie_kills" (`movie_kills`): the player's kills in the last inspected demo with their
// kill lines, and the director's suggested choices. "demo_movie_plan" (`movie_plan`): the plan of
// shots for chosen kills. "demo_movie_movie_players" (`movie_players`): the demo's players with
// kills, for the movie picker. They read the summary that "demo_movie_inspect" left in
// `DemoMovie::last_summary` (another demo, even a registered one: demo_not_found) and never parse
// the demo for it; the kill lines come from `load_demo_kills`, which reads a demo's lines once and
// keeps the last demo's.
//
// `prepare_round_movie` and `prepare_kill_movie` run the checks of "demo_movie_start" and
// "demo_movie_film_movie" in their order and build the request that the movie job takes.
//
// A player is named by the decimal text of its Steam ID; any other text is player_not_in_demo. A
// well-formed id of someone who is not in the demo is no error here: the kill list is empty.
//
// Threads: `load_demo_kills` (and so `movie_kills`, `movie_plan` and `prepare_kill_movie`) waits
// for a whole demo read the first time a demo is asked for: call it where waiting is allowed (the
// blocking pool). The rest runs anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demos/demo_movie.h"
#include "demos/errors.h"
#include "movie/director.h"
#include "movie/lines.h"
#include "movie/movie_state.h"
#include "movie/records.h"
#include "movie/requests.h"

namespace zentrova::movie {

// The summary of the inspected demo when its id is `demo_id` (byte for byte); demo_not_found
// otherwise.
demos::DemoResult<std::shared_ptr<const demos::DemoSummary>> inspected_summary(demos::DemoMovie& movie,
                                                                               const std::string& demo_id);

// The demo's kill lines: the cached ones when the cache holds this demo; else read from the
// registered demo's file (and cached, replacing the previous demo's); the empty set, not cached,
// when the demo is not registered or its file is gone. Never fails.
std::shared_ptr<const KillLines> load_demo_kills(MovieState& state, demos::DemoMovie& movie, const std::string& demo_id);

// Errors: demo_not_found, player_not_in_demo.
demos::DemoResult<KillList> movie_kills(demos::DemoMovie& movie, MovieState& state, const std::string& demo_id,
                                        const std::string& player);

// A missing direction is Direction{} (intro on, 3.5 s lead). Empty choices give the empty plan.
// Errors: demo_not_found, player_not_in_demo.
demos::DemoResult<std::vector<PlannedShot>> movie_plan(demos::DemoMovie& movie, MovieState& state,
                                                       const std::string& demo_id, const std::string& player,
                                                       const std::vector<KillChoice>& choices,
                                                       const std::optional<Direction>& direction);

// The players with at least one kill: the local account first, then more kills first, then by
// name. Errors: demo_not_found.
demos::DemoResult<std::vector<MoviePlayer>> movie_players(demos::DemoMovie& movie, const std::string& demo_id,
                                                          std::optional<std::uint64_t> local_account);

// A start command's checked request: the registered demo's path and what to film.
struct PreparedMovie {
  std::filesystem::path demo_path;
  MovieRequest request;
};

// "demo_movie_start" before the job: find_demo (demo_not_found), then the choice's player
// (player_not_in_demo).
demos::DemoResult<PreparedMovie> prepare_round_movie(demos::DemoMovie& movie, const std::string& demo_id,
                                                     const std::optional<Choice>& choice, std::optional<Look> look);

// "demo_movie_film_movie" before the job: empty choices (nothing_to_film, before anything else),
// find_demo (demo_not_found), the player (player_not_in_demo), then the kill lines.
demos::DemoResult<PreparedMovie> prepare_kill_movie(demos::DemoMovie& movie, MovieState& state,
                                                    const std::string& demo_id, const std::string& player,
                                                    std::vector<KillChoice> choices,
                                                    const std::optional<Direction>& direction,
                                                    std::optional<Cosmetics> cosmetics);

}  // namespace zentrova::movie
