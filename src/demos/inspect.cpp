/*
 * Reads a registered demo into its summary and turns that into the per-player round list the front
 * end shows. `inspect_demo` parses on the blocking pool while `reading_ticker` reads the shared
 * byte counter on its own thread. `inspect_players` builds one `RoundScorer`, keeps the rounds
 * worth filming and marks each player's best, using `inspect_round` and `clip_window` for each
 * row. Only a successful inspection stores the parsed summary in `last_summary`.
 */
#include "demos/inspect.h"

#include <algorithm>
#include <compare>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "demos/registry.h"
#include "demos/steam_install.h"

namespace zentrova::demos {

namespace {

constexpr std::int64_t kTicksPerSecond = 64;

// The body of an inspection's progress thread: every interval, the fraction read so far (once
// anything was read), until asked to stop.
void reading_ticker(std::stop_token stop, const host::App& app, const std::atomic<std::uint64_t>& bytes_read,
                    std::uint64_t file_size, std::chrono::milliseconds interval) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    // With a stop token, wait_for returns the predicate, which is always false here, so a stop is
    // detected by asking the token; the wait serves only as an interruptible sleep.
    if (cv.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) return;
    const std::uint64_t read = bytes_read.load(std::memory_order_relaxed);
    // Nothing is emitted before the first byte is counted.
    if (read == 0) continue;
    const double fraction = std::min(static_cast<double>(read) / static_cast<double>(file_size), 1.0);
    app.emit(kReadingEvent, fraction);
  }
}

}  // namespace

Json RoundSummary::to_json() const {
  Json j = Json::object();
  j["round"] = round;
  j["label"] = label;
  j["kills"] = kills;
  j["weapon"] = json_or_null(weapon);
  j["won"] = won;
  j["seconds"] = seconds;
  j["best"] = best;
  return j;
}

Json PlayerRounds::to_json() const {
  Json j = Json::object();
  j["steamId"] = std::to_string(steam_id);
  j["name"] = name;
  j["you"] = you;
  Json rows = Json::array();
  for (const auto& r : rounds) rows.push_back(r.to_json());
  j["rounds"] = std::move(rows);
  return j;
}

Json DemoOverview::to_json() const {
  Json j = Json::object();
  j["demoId"] = demo_id;
  j["map"] = map;
  Json list = Json::array();
  for (const auto& p : players) list.push_back(p.to_json());
  j["players"] = std::move(list);
  return j;
}

ClipWindow clip_window(const PlayerRound& scored) {
  const std::int64_t start = scored.round.start, end = scored.round.end;
  ClipWindow w;
  if (scored.kills.empty()) {
    w.from = start;
    w.to = end + 2 * kTicksPerSecond;
  } else {
    const std::int64_t first = scored.kills.front().tick, last = scored.kills.back().tick;
    // At 64 ticks a second, a round from tick 1000 to 3000 with kills at 1500 and 1700 gives from
    // = max(1000, 1180) = 1180 and to = min(1892, 3128) = 1892, which is 11.125 s.
    w.from = std::max(start, std::max<std::int64_t>(first - 5 * kTicksPerSecond, 0));
    w.to = std::min(last + 3 * kTicksPerSecond, end + 2 * kTicksPerSecond);
  }
  // A window shorter than 64 ticks is widened to 64 by moving `to`.
  if (w.to < w.from + kTicksPerSecond) w.to = w.from + kTicksPerSecond;
  return w;
}

RoundSummary inspect_round(const PlayerRound& scored, bool best) {
  RoundSummary row;
  row.round = scored.round.number;
  row.label = round_label(scored.kills, scored.clutch);
  row.kills = static_cast<std::uint32_t>(scored.kills.size());
  row.weapon = weapon_short_name(scored.kills);
  row.won = scored.won;
  const ClipWindow w = clip_window(scored);
  row.seconds = static_cast<double>(w.to - w.from) / static_cast<double>(kTicksPerSecond);
  row.best = best;
  return row;
}

std::vector<PlayerRounds> inspect_players(const DemoSummary& summary, std::optional<std::uint64_t> local_account) {
  std::vector<PlayerRounds> players;
  const RoundScorer scorer(summary);  // one index of the kills for every player
  for (const auto& [id, name] : summary.names) {
    std::vector<PlayerRound> kept;
    for (auto& scored : scorer.score_all(id)) {
      if (scored.kills.size() >= 2 || scored.clutch) kept.push_back(std::move(scored));
    }
    if (kept.empty()) continue;
    std::size_t best = 0;
    for (std::size_t i = 1; i < kept.size(); ++i) {
      // The strict comparison keeps the earliest round when several share the best score.
      if (kept[i].score > kept[best].score) best = i;
    }
    PlayerRounds row;
    row.steam_id = id;
    row.name = name;
    row.you = local_account && *local_account == id;
    row.best_score = kept[best].score;
    for (std::size_t i = 0; i < kept.size(); ++i) row.rounds.push_back(inspect_round(kept[i], i == best));
    players.push_back(std::move(row));
  }
  std::stable_sort(players.begin(), players.end(), [](const PlayerRounds& a, const PlayerRounds& b) {
    if (a.you != b.you) return a.you;
    // std::strong_order gives doubles a total order, NaN included, which keeps the comparator
    // consistent; a larger score sorts first.
    if (auto c = std::strong_order(a.best_score, b.best_score); c != 0) return c > 0;
    return a.name < b.name;
  });
  return players;
}

DemoResult<DemoOverview> inspect_demo(const host::App& app, DemoMovie& movie, const std::string& demo_id) {
  auto path = find_demo(movie, demo_id);
  if (!path) return path.error();
  // The size is at least 1 so the ticker never divides by zero on an empty file or a failed size
  // read.
  const std::uint64_t file_size = std::max<std::uint64_t>(file_size_or_zero(*path), 1);
  std::atomic<std::uint64_t> bytes_read{0};

  struct Read {
    DemoResult<DemoSummary> summary = DemoError::demo_unreadable;
    std::optional<std::uint64_t> local_account;
  };
  Read read;
  {
    // The ticker starts before the parse. Leaving this block requests its stop and joins it, so it
    // never emits after this function returns.
    std::jthread ticker(reading_ticker, app, std::cref(bytes_read), file_size, movie.options.reading_interval);
    read = app.tasks().blocking([&] {
      Read r;
      r.summary = parse_demo(*path, movie.closing, bytes_read);
      // The local account is looked up only when parsing succeeded.
      if (r.summary) r.local_account = read_steam_accounts();
      return r;
    });
  }  // the ticker is stopped and joined here
  if (!read.summary) return read.summary.error();

  DemoOverview overview;
  overview.demo_id = demo_id;
  overview.map = read.summary->map;
  overview.players = inspect_players(*read.summary, read.local_account);
  // No player with a listed round means nothing_to_film, and this is decided before `last_summary`
  // is touched.
  if (overview.players.empty()) return DemoError::nothing_to_film;
  auto shared = std::make_shared<const DemoSummary>(std::move(read.summary).value());
  movie.last_summary.with([&](std::optional<InspectedDemo>& slot) { slot = InspectedDemo{demo_id, std::move(shared)}; });
  return overview;
}

}  // namespace zentrova::demos
