/*
 * Turns each posted Counter-Strike 2 state document into game events by comparing it with what the
 * Cs2 record remembers. handle_cs2_state first checks the document's token. It then reads the map,
 * round and player sections in that order, because the map section sets the match id and round
 * numbers that the later sections stamp on their events. A second pass over the new events plays
 * the ace chime, feeds kills to the clip planner, hurries pending saves and appends the events to
 * history, all under the record's lock.
 */
#include "gsi/cs2_handler.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "gsi/events_file.h"
#include "gsi/json_paths.h"
#include "gsi/links.h"
#include "gsi/planner.h"
#include "gsi/text.h"

namespace zentrova::gsi {

namespace {

using std::chrono::milliseconds;

// Kills at most this many milliseconds apart in chain modes belong to one chain.
constexpr std::uint64_t kChainGapMs = 10000;

// Events carry the stored round plus one; the maximum stays as it is instead of wrapping to 0.
std::optional<std::uint32_t> plus_one(std::optional<std::uint32_t> r) {
  if (!r) return std::nullopt;
  return *r == std::numeric_limits<std::uint32_t>::max() ? *r : *r + 1;
}

// The first weapon whose state is "active", in key order, its name without "weapon_".
std::optional<std::string> active_weapon(const Json& player) {
  const Json* weapons = json_object_at(player, {"weapons"});
  if (!weapons) return std::nullopt;
  // Copied into a sorted map so that, among several active weapons, key order decides rather than
  // document order.
  std::map<std::string, const Json*> sorted;
  for (auto it = weapons->begin(); it != weapons->end(); ++it) sorted.emplace(it.key(), &it.value());
  for (const auto& [key, weapon] : sorted) {
    if (json_str_at(*weapon, {"state"}) != std::optional<std::string>("active")) continue;
    auto name = json_str_at(*weapon, {"name"});
    // An active weapon without a name gives nothing; later weapons are not tried.
    if (!name) return std::nullopt;
    std::string_view n = *name;
    while (n.substr(0, 7) == "weapon_") n.remove_prefix(7);
    return std::string(n);
  }
  return std::nullopt;
}

GameEvent make_cs2_event(std::string kind, std::uint64_t at_ms) {
  GameEvent e;
  e.kind = std::move(kind);
  e.at_ms = at_ms;
  return e;
}

}  // namespace

void begin_cs2_match(Cs2& s, std::uint64_t now_ms) {
  s.match_id = s.map_name.value_or("map") + "-" + std::to_string(now_ms);
  s.match_started_ms = now_ms;
  s.last_kills.reset();
  s.last_deaths.reset();
}

void handle_cs2_state(const host::App& app, const Json& doc) {
  auto links = links_of(app);
  auto clock = links->clock();
  const std::uint64_t now = clock->wall_ms();
  auto record = app.state<Cs2>();
  if (!record) return;
  std::lock_guard lock(record->mu);
  Cs2& s = *record;

  auto token = json_str_at(doc, {"auth", "token"});
  // A document is dropped before anything changes when no token is expected, none is posted, or
  // the two differ.
  if (!s.token || !token || *token != *s.token) return;

  std::vector<GameEvent> events;
  // Kept so that events in the document that advances the round can be stamped with the round just
  // finished.
  const auto previous_round = s.last_round;
  std::optional<std::uint32_t> current_round;
  std::optional<std::uint32_t> event_round;

  // Map.
  if (const Json* map = json_object_at(doc, {"map"})) {
    auto name = json_str_at(*map, {"name"});
    std::string phase = json_str_at(*map, {"phase"}).value_or("");
    bool new_match = false;
    // A new match starts on the first map name seen, on a different map name, or when a finished
    // game leaves the gameover phase.
    if (name && (!s.map_name || *s.map_name != *name || (s.map_phase == "gameover" && phase != "gameover"))) {
      s.map_name = *name;
      s.match_id = *name + "-" + std::to_string(now);
      s.match_started_ms = now;
      s.last_kills.reset();
      s.last_deaths.reset();
      new_match = true;
    }
    // matchEnd fires once, on the step into gameover.
    if (phase == "gameover" && s.map_phase != "gameover") {
      auto e = make_cs2_event("matchEnd", now);
      e.detail = name;
      events.push_back(std::move(e));
    }
    s.map_phase = phase;
    if (auto mode = json_str_at(*map, {"mode"})) s.map_mode = *mode;
    bool advanced = false;
    if (auto r = json_u32_at(*map, {"round"})) {
      bool began = false;
      // A round number that goes backwards on the same map is a restart: a new match without a new
      // map.
      if (!new_match && s.last_round && *s.last_round > *r) {
        begin_cs2_match(s, now);
        began = true;
      }
      // Only a plain step forward counts: with last_round 3 and round 4 posted, current_round is 5
      // but event_round is 4, the round just finished.
      advanced = !new_match && !began && s.last_round && *s.last_round < *r;
      s.last_round = *r;
    }
    current_round = plus_one(s.last_round);
    event_round = advanced ? plus_one(previous_round) : current_round;
  } else {
    current_round = plus_one(s.last_round);
    event_round = current_round;
  }

  // Round.
  if (const Json* round = json_object_at(doc, {"round"})) {
    std::string phase = json_str_at(*round, {"phase"}).value_or("");
    // Round events fire only when the phase changes, and the bomb state is only read then.
    if (phase != s.round_phase) {
      if (phase == "live") {
        auto e = make_cs2_event("roundStart", now);
        e.round = current_round;
        events.push_back(std::move(e));
        // The headshot count is reset at the start of each live round, so the round's first
        // headshot shows as a rise.
        s.last_round_killhs = 0;
      }
      if (phase == "over") {
        auto e = make_cs2_event("roundEnd", now);
        e.round = event_round;
        e.detail = json_str_at(*round, {"win_team"});
        events.push_back(std::move(e));
      }
      auto bomb = json_str_at(*round, {"bomb"});
      if (bomb && (*bomb == "planted" || *bomb == "defused" || *bomb == "exploded")) {
        auto e = make_cs2_event("bomb", now);
        e.detail = bomb;
        events.push_back(std::move(e));
      }
      s.round_phase = phase;
    }
  }

  // Player.
  if (const Json* player = json_object_at(doc, {"player"})) {
    auto provider_id = json_str_at(doc, {"provider", "steamid"});
    // Without a provider steamid, any player section is taken as the user's; otherwise only the
    // matching one is.
    bool local = !provider_id || json_str_at(*player, {"steamid"}) == provider_id;
    if (local) {
      auto round_kills = json_u32_at(*player, {"state", "round_kills"});
      std::uint32_t headshots = json_u32_at(*player, {"state", "round_killhs"}).value_or(0);
      auto weapon = active_weapon(*player);
      if (const Json* stats = json_object_at(*player, {"match_stats"})) {
        std::uint32_t kills = json_u32_at(*stats, {"kills"}).value_or(0);
        std::uint32_t deaths = json_u32_at(*stats, {"deaths"}).value_or(0);
        if ((s.last_kills && kills < *s.last_kills) || (s.last_deaths && deaths < *s.last_deaths)) {
          // The game restarted its statistics: a new match.
          s.match_id = s.map_name.value_or("map") + "-" + std::to_string(now);
          s.match_started_ms = now;
        } else {
          if (s.last_kills && kills > *s.last_kills) {
            // The rise is capped at kMaxKillsPerPost, and events run oldest first, each with the
            // round kill count it had; 2 new kills with round_kills 4 give events with 3 and then
            // 4.
            std::uint32_t n = std::min(kills - *s.last_kills, kMaxKillsPerPost);
            for (std::uint32_t i = 0; i < n; ++i) {
              std::uint32_t offset = n - 1 - i;
              std::uint32_t v = round_kills ? (*round_kills > offset ? *round_kills - offset : 0) : 0;
              // Only the newest kill of the batch can be a headshot, and only when the round's
              // headshot count rose.
              auto e = make_cs2_event(offset == 0 && headshots > s.last_round_killhs ? "headshot" : "kill", now);
              // At least 1, even when round_kills is missing.
              e.round_kills = std::max<std::uint32_t>(v, 1);
              e.weapon = weapon;
              e.round = event_round;
              events.push_back(e);
              // A kill that brings the round to 3 or 4 also adds a copy as multiKill, and one that
              // brings it to 5 or more adds an ace.
              if (v >= 3) {
                e.kind = v >= 5 ? "ace" : "multiKill";
                e.round_kills = v;
                events.push_back(std::move(e));
              }
            }
          }
          if (s.last_deaths && deaths > *s.last_deaths) {
            auto e = make_cs2_event("death", now);
            e.weapon = weapon;
            e.round = event_round;
            events.push_back(std::move(e));
          }
        }
        // Totals are stored even after a restart, so the next document compares against the new
        // baseline.
        s.last_kills = kills;
        s.last_deaths = deaths;
      }
      s.last_round_killhs = headshots;
    }
  }

  const MonoTime mono_now = clock->mono();
  s.last_payload_at = mono_now;

  const GameSwitches switches = links->switches();
  const bool warmup = s.map_phase == "warmup";
  // In deathmatch and gun game, kills are grouped by time gaps rather than by round, and the
  // planner waits 12 s instead of 45 s.
  const bool chain_mode = s.map_mode == "deathmatch" || s.map_mode == "gungameprogressive";
  const milliseconds wait(chain_mode ? 12000 : 45000);
  bool ends_play = false;
  for (auto& e : events) {
    // The chime plays only for a five-kill ace outside chain modes and warmup, with sound effects
    // on and the recorder running.
    if (e.kind == "ace" && e.round_kills == 5u && !chain_mode && !warmup && switches.sound_effects &&
        links->recorder_running()) {
      links->play_ace_chime();
    }
    if (switches.auto_clip && !warmup && (e.kind == "kill" || e.kind == "headshot")) {
      std::string key;
      std::uint32_t count;
      if (chain_mode) {
        // A kill stamped no later than the previous one gets a gap of 0, so it still extends the
        // chain.
        std::uint64_t gap = e.at_ms > s.chain_last_ms ? e.at_ms - s.chain_last_ms : 0;
        if (s.chain_kills != 0 && gap <= kChainGapMs) {
          count = s.chain_kills + 1;
        } else {
          s.chain_first_ms = e.at_ms;
          count = 1;
        }
        s.chain_kills = count;
        s.chain_last_ms = e.at_ms;
        // A chain's key is fixed by its first kill's time, so every kill of the chain updates the
        // same clip plan.
        key = s.match_id + "~" + std::to_string(s.chain_first_ms);
      } else {
        // Outside chain modes there is one clip key per match and round.
        key = s.match_id + "#" + std::to_string(e.round.value_or(0));
        count = e.round_kills.value_or(0);
      }
      // Whatever supersede_pending returns is saved at once, before planning for this key
      // continues.
      if (auto taken = supersede_pending(s.planner, key)) schedule_cs2_save_now(app, std::move(*taken));
      // The clip starts at the first kill under the current key and ends 3 s after the latest one.
      if (s.clip_key != key) {
        s.clip_key = key;
        s.clip_first_ms = e.at_ms;
      }
      // The title is ACE for five or more kills outside chain modes, otherwise a count such as
      // "3K", followed by the map's display name when one is known.
      std::string title = !chain_mode && count >= 5 ? "ACE" : std::to_string(count) + "K";
      if (s.map_name && !is_blank(*s.map_name)) title += " \u00B7 " + map_display_name(*s.map_name);
      AutoClipRequest request{std::move(title), sys_from_ms(s.clip_first_ms), sys_from_ms(e.at_ms) + milliseconds(3000)};
      if (auto plan = plan_auto_clip(s.planner, key, count, 3, mono_now, wait, milliseconds(160000), std::move(request))) {
        schedule_cs2_save(app, *plan);
      }
    }
    // A death, round end or match end asks the planner to hurry its pending save once all events
    // are stored.
    if (e.kind == "death" || e.kind == "roundEnd" || e.kind == "matchEnd") ends_play = true;
    s.history.push_back(std::move(e));
  }
  if (ends_play) {
    if (auto plan = hurry_pending(s.planner, now)) schedule_cs2_save(app, *plan);
  }
  // History is pruned only after this document's events are appended.
  prune_event_history(s.history, now);
}

}  // namespace zentrova::gsi
