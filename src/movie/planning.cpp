/*
 * Answers the movie maker's planning commands from the summary left in DemoMovie::last_summary and
 * from kill lines cached in MovieState, and turns the start commands' checks into a PreparedMovie.
 * inspected_summary gates every summary-based command. load_demo_kills holds the kill_lines guard
 * across a demo read, so concurrent asks for one demo read it once. The prepare functions check
 * their inputs in a fixed order and return the first error.
 */
#include "movie/planning.h"

#include <algorithm>
#include <map>
#include <utility>

#include "demos/registry.h"

namespace zentrova::movie {

using demos::DemoError;
using demos::DemoMovie;
using demos::DemoResult;
using demos::DemoSummary;

DemoResult<std::shared_ptr<const DemoSummary>> inspected_summary(DemoMovie& movie, const std::string& demo_id) {
  // Only the shared pointer is copied under the guard; another demo's id or no inspected demo
  // gives null and so demo_not_found.
  auto summary = movie.last_summary.with([&](const std::optional<demos::InspectedDemo>& inspected) {
    return inspected && inspected->demo_id == demo_id ? inspected->summary : nullptr;
  });
  if (!summary) return DemoError::demo_not_found;
  return summary;
}

std::shared_ptr<const KillLines> load_demo_kills(MovieState& state, DemoMovie& movie, const std::string& demo_id) {
  return state.kill_lines.with([&](std::optional<CachedKillLines>& cache) -> std::shared_ptr<const KillLines> {
    // The guard stays held through the read below, so a second ask for the same demo waits and
    // then hits the cache.
    if (cache && cache->demo_id == demo_id) return cache->lines;
    auto path = demos::find_demo(movie, demo_id);
    // Not cached, so the demo is read on a later ask once find_demo finds it.
    if (!path) return std::make_shared<const KillLines>();
    auto lines = std::make_shared<const KillLines>(spawn_kill_lines_reader(*path, &movie.closing));
    // Replacing the cache leaves the previous demo's lines alive for any caller that still holds
    // them.
    cache = CachedKillLines{demo_id, lines};
    return lines;
  });
}

namespace {

// The kills of the player with their kill lines.
std::vector<DemoKill> kills_with_lines(DemoMovie& movie, MovieState& state, const std::string& demo_id,
                                       const DemoSummary& summary, PlayerId player) {
  std::vector<DemoKill> kills = collect_kills(summary, player);
  const auto lines = load_demo_kills(state, movie, demo_id);
  // movie_kills and movie_plan both build their kills here, so the plan is made from the same
  // kills and lines the user chose from.
  return attach_kill_lines(std::move(kills), summary, *lines);
}

}  // namespace

DemoResult<KillList> movie_kills(DemoMovie& movie, MovieState& state, const std::string& demo_id,
                                 const std::string& player) {
  auto summary = inspected_summary(movie, demo_id);
  if (!summary) return summary.error();
  // The summary is checked first, so a wrong demo id reports demo_not_found even with a malformed
  // player.
  const auto id = parse_player_id(player);
  if (!id) return DemoError::player_not_in_demo;
  KillList list;
  list.kills = kills_with_lines(movie, state, demo_id, **summary, *id);
  list.suggested = suggest_kills(list.kills);
  return list;
}

DemoResult<std::vector<PlannedShot>> movie_plan(DemoMovie& movie, MovieState& state, const std::string& demo_id,
                                                const std::string& player, const std::vector<KillChoice>& choices,
                                                const std::optional<Direction>& direction) {
  auto summary = inspected_summary(movie, demo_id);
  if (!summary) return summary.error();
  const auto id = parse_player_id(player);
  if (!id) return DemoError::player_not_in_demo;
  const std::vector<DemoKill> kills = kills_with_lines(movie, state, demo_id, **summary, *id);
  return plan_shots(**summary, *id, kills, choices, direction.value_or(Direction{}));
}

DemoResult<std::vector<MoviePlayer>> movie_players(DemoMovie& movie, const std::string& demo_id,
                                                   std::optional<std::uint64_t> local_account) {
  auto summary = inspected_summary(movie, demo_id);
  if (!summary) return summary.error();
  std::vector<MoviePlayer> rows;
  // Players named in the summary but with no counted kill get 0 and are left out below.
  const std::map<PlayerId, std::size_t> counts = kill_counts(**summary);
  for (const auto& [id, name] : (*summary)->names) {
    MoviePlayer row;
    row.steam_id = id;
    row.name = name;
    row.you = local_account && *local_account == id;
    const auto counted = counts.find(id);
    row.kills = counted == counts.end() ? 0 : counted->second;
    if (row.kills > 0) rows.push_back(std::move(row));
  }
  // E.g. the local player with 2 kills comes before one with 10; among the rest more kills come
  // first, and equal kills go by name.
  std::stable_sort(rows.begin(), rows.end(), [](const MoviePlayer& a, const MoviePlayer& b) {
    if (a.you != b.you) return a.you;
    if (a.kills != b.kills) return a.kills > b.kills;
    return a.name < b.name;
  });
  return rows;
}

DemoResult<PreparedMovie> prepare_round_movie(DemoMovie& movie, const std::string& demo_id,
                                              const std::optional<Choice>& choice, std::optional<Look> look) {
  auto path = demos::find_demo(movie, demo_id);
  // find_demo comes before the player check, so an unregistered demo wins over a malformed player.
  if (!path) return path.error();
  RoundMovieRequest request;
  if (choice) {
    const auto player = parse_player_id(choice->player);
    if (!player) return DemoError::player_not_in_demo;
    request.choice = RoundMovieRequest::RoundChoice{*player, choice->round};
  }
  request.look = look.value_or(Look::normal);
  return PreparedMovie{std::move(path).value(), std::move(request)};
}

DemoResult<PreparedMovie> prepare_kill_movie(DemoMovie& movie, MovieState& state, const std::string& demo_id,
                                             const std::string& player, std::vector<KillChoice> choices,
                                             const std::optional<Direction>& direction,
                                             std::optional<Cosmetics> cosmetics) {
  // Checked before any lookup, so empty choices never touch the demo registry.
  if (choices.empty()) return DemoError::nothing_to_film;
  auto path = demos::find_demo(movie, demo_id);
  if (!path) return path.error();
  const auto id = parse_player_id(player);
  if (!id) return DemoError::player_not_in_demo;
  KillMovieRequest request;
  request.player = *id;
  request.choices = std::move(choices);
  // Loads the kill lines now, which may read the whole demo while the kill_lines guard is held.
  request.lines = load_demo_kills(state, movie, demo_id);
  request.direction = direction.value_or(Direction{});
  request.cosmetics = std::move(cosmetics).value_or(Cosmetics{});
  return PreparedMovie{std::move(path).value(), std::move(request)};
}

}  // namespace zentrova::movie
