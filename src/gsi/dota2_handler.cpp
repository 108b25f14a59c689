/*
 * Turns each posted Dota 2 game-state document into timed events, provided its auth token matches
 * the one stored in the Dota2 record. The map section detects a new match and the move into
 * post-game, the player section turns rises in the kill and death counts into death, kill and
 * streak events, and the events list yields each Roshan kill once per match. The events are
 * appended to the record's history, kills may plan an automatic clip through the planner, deaths
 * and match ends hurry pending plans, and the history is pruned, all under the record's lock.
 */
#include "gsi/dota2_handler.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "gsi/cs2_handler.h"
#include "gsi/events_file.h"
#include "gsi/json_paths.h"
#include "gsi/links.h"
#include "gsi/planner.h"
#include "gsi/text.h"

namespace zentrova::gsi {

namespace {

using std::chrono::milliseconds;

// Two kills whose game-clock times differ by at most this many seconds belong to one streak: kills
// at 600 and 618 chain, 600 and 619 do not.
constexpr double kStreakGapSeconds = 18.0;
constexpr const char* kPostGame = "DOTA_GAMERULES_STATE_POST_GAME";

// A non-negative integer saturated at the 32-bit maximum; anything else counts as 0.
std::uint32_t count_at(const Json& player, const char* key) {
  return json_u32_at(player, {key}).value_or(0);
}

// Unsigned values above the int64 maximum, fractions, strings and an absent field give nothing,
// and the caller then uses wall-clock seconds instead.
std::optional<std::int64_t> clock_time(const Json& map) {
  const Json* v = json_at(map, {"clock_time"});
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// Unlike streak_label, counts 0 and 1 still give a title ("0K", "1K"), and the words are in title
// case.
std::string clip_label(std::uint32_t count) {
  switch (count) {
    case 0:
    case 1: return std::to_string(count) + "K";
    case 2: return "Double Kill";
    case 3: return "Triple Kill";
    case 4: return "Ultra Kill";
    default: return "Rampage";
  }
}

GameEvent make_dota2_event(std::string kind, std::uint64_t at_ms) {
  GameEvent e;
  e.kind = std::move(kind);
  e.at_ms = at_ms;
  return e;
}

// The key joins the match id and the streak number (e.g. "123#4"), so every kill of one streak
// shares a key. Whatever supersede_pending takes for that key is scheduled for saving at once
// before the new plan is made. The clip runs from the streak's first kill to five seconds after
// this kill.
void plan_kill(const host::App& app, Dota2& s, const GameEvent& e, const std::string& id, MonoTime mono_now) {
  std::string key = id + "#" + std::to_string(e.round.value_or(0));
  std::uint32_t count = e.round_kills.value_or(0);
  if (auto taken = supersede_pending(s.planner, key)) schedule_dota2_save_now(app, std::move(*taken));
  // Only a new key moves the clip start, so later kills of the same streak push the end out while
  // the start stays at the first kill.
  if (s.clip_key != key) {
    s.clip_key = key;
    s.clip_first_ms = e.at_ms;
  }
  std::string title = clip_label(count);
  if (e.weapon && !is_blank(*e.weapon)) title += " \u00B7 " + *e.weapon;
  AutoClipRequest request{std::move(title), sys_from_ms(s.clip_first_ms), sys_from_ms(e.at_ms) + milliseconds(5000)};
  if (auto plan = plan_auto_clip(s.planner, key, count, 3, mono_now, milliseconds(20000), milliseconds(150000),
                                 std::move(request))) {
    schedule_dota2_save(app, *plan);
  }
}

}  // namespace

std::optional<std::string> streak_label(std::uint32_t kills) {
  switch (kills) {
    case 0:
    case 1: return std::nullopt;
    case 2: return "DOUBLE KILL";
    case 3: return "TRIPLE KILL";
    case 4: return "ULTRA KILL";
    default: return "RAMPAGE";
  }
}

void handle_dota2_state(const host::App& app, const Json& doc) {
  auto links = links_of(app);
  auto clock = links->clock();
  const std::uint64_t now = clock->wall_ms();
  auto record = app.state<Dota2>();
  if (!record) return;
  std::lock_guard lock(record->mu);
  Dota2& s = *record;

  // A post without a token, or one arriving before the record holds a token, is dropped and
  // changes no state.
  auto token = json_str_at(doc, {"auth", "token"});
  if (!s.token || !token || *token != *s.token) return;

  std::vector<GameEvent> events;
  std::optional<std::int64_t> game_clock;

  if (const Json* map = json_object_at(doc, {"map"})) {
    std::optional<std::string> candidate;
    if (const Json* id = json_at(*map, {"matchid"})) {
      if (id->is_string()) candidate = id->get<std::string>();
      else if (id->is_number()) candidate = id->dump();
    }
    std::string state = json_str_at(*map, {"game_state"}).value_or("");
    game_clock = clock_time(*map);
    // A match id of "0" or a repeat of the current id leaves per-match state alone; a numeric id
    // is compared by its JSON text. A new id clears the kill and death counts, so the first post
    // of a match only seeds them and raises no events.
    if (candidate && *candidate != "0" && s.match_id != candidate) {
      s.match_id = candidate;
      s.match_started_ms = now;
      s.last_kills.reset();
      s.last_deaths.reset();
      s.streak_kills = 0;
      s.last_kill_time.reset();
      s.roshan_seen.clear();
    }
    // Fires only on the transition into post-game, since game_state is updated just after. Detail
    // is "win" or "loss" when both teams are known and the winner is not "none"; otherwise it is
    // the raw win_team text.
    if (state == kPostGame && s.game_state != kPostGame) {
      auto e = make_dota2_event("matchEnd", now);
      e.weapon = s.hero;
      auto win = json_str_at(*map, {"win_team"});
      auto team = json_str_at(doc, {"player", "team_name"});
      if (win) {
        if (!team || *win == "none") e.detail = *win;
        else e.detail = *win == *team ? "win" : "loss";
      }
      events.push_back(std::move(e));
    }
    s.game_state = state;
  }

  bool spectating = false;
  if (const Json* player = json_object_at(doc, {"player"})) {
    auto provider_id = json_str_at(doc, {"provider", "steamid"});
    auto player_id = json_str_at(*player, {"steamid"});
    // Spectating needs both steam ids present and different; then hero, counts and Roshan events
    // are left untouched.
    spectating = provider_id && player_id && *provider_id != *player_id;
    if (!spectating) {
      if (auto hero = json_str_at(doc, {"hero", "name"})) s.hero = hero_display_name(*hero);
      std::uint32_t kills = count_at(*player, "kills");
      std::uint32_t deaths = count_at(*player, "deaths");
      double game_time = game_clock ? static_cast<double>(*game_clock) : static_cast<double>(now) / 1000.0;
      // Deaths are handled before kills, so a death breaks the streak and a kill in the same post
      // starts a new one.
      if (s.last_deaths && deaths > *s.last_deaths) {
        s.streak_kills = 0;
        s.last_kill_time.reset();
        auto e = make_dota2_event("death", now);
        e.weapon = s.hero;
        events.push_back(std::move(e));
      }
      if (s.last_kills && kills > *s.last_kills) {
        // A jump in the count is replayed as separate kills at the same game time, at most
        // kMaxKillsPerPost of them; a jump of 3 outside any streak gives streak counts 1, 2 and 3.
        std::uint32_t n = std::min(kills - *s.last_kills, kMaxKillsPerPost);
        for (std::uint32_t i = 0; i < n; ++i) {
          if (s.last_kill_time && s.streak_kills != 0 && game_time - *s.last_kill_time <= kStreakGapSeconds) {
            s.streak_kills += 1;
          } else {
            s.streak_kills = 1;
            s.streak_number += 1;
          }
          s.last_kill_time = game_time;
          auto e = make_dota2_event("kill", now);
          e.weapon = s.hero;
          e.detail = streak_label(s.streak_kills);
          e.round = s.streak_number;
          e.round_kills = s.streak_kills;
          // Copied because it is reused: at three or four kills a "multiKill" event follows, at
          // five or more a "rampage" event.
          events.push_back(e);
          if (s.streak_kills >= 3) {
            e.kind = s.streak_kills >= 5 ? "rampage" : "multiKill";
            events.push_back(std::move(e));
          }
        }
      }
      s.last_kills = kills;
      s.last_deaths = deaths;
    }
  }

  if (!spectating) {
    if (const Json* list = json_at(doc, {"events"}); list && list->is_array()) {
      for (const Json& item : *list) {
        if (json_str_at(item, {"event_type"}) != std::optional<std::string>("roshan_killed")) continue;
        const Json* at = json_at(item, {"game_time"});
        // A Roshan kill is known by its game_time text, so one repeated in later posts is recorded
        // once; roshan_seen is cleared with each new match. Entries without game_time share one
        // bare key, so only the first per match is kept.
        std::string key = "roshan_killed:" + (at ? at->dump() : std::string());
        if (!s.roshan_seen.insert(key).second) continue;
        auto e = make_dota2_event("roshan", now);
        e.detail = json_str_at(item, {"killed_by_team"});
        events.push_back(std::move(e));
      }
    }
  }

  const MonoTime mono_now = clock->mono();
  s.last_payload_at = mono_now;
  const GameSwitches switches = links->switches();
  const std::string id = s.match_id.value_or("");
  bool hurry = false;
  for (auto& e : events) {
    if (switches.auto_clip_dota && e.kind == "kill") plan_kill(app, s, e, id, mono_now);
    // Any plan hurry_pending returns for a death or match end is scheduled for saving.
    if (e.kind == "death" || e.kind == "matchEnd") hurry = true;
    s.history.push_back(std::move(e));
  }
  if (hurry) {
    if (auto plan = hurry_pending(s.planner, now)) schedule_dota2_save(app, *plan);
  }
  prune_event_history(s.history, now);
}

}  // namespace zentrova::gsi
