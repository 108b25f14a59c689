/*
 * Builds the chosen player's kill list from a demo summary and scores each kill by multi-kill
 * count, clutch situation, headshot, flags and weapon. Separately, it rereads the demo's
 * player_death events into kill lines keyed by tick and victim slot. attach_kill_lines joins the
 * two through the summary's victim slots, which decides bullet-camera use and the hit height. The
 * reader runs a parser with a KillLineObserver that fills its own KillLines and can be stopped by
 * a shared atomic flag; spawn_kill_lines_reader moves that read onto a large-stack thread and
 * waits for it.
 */
#include "movie/lines.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "core/decimal.h"
#include "core/log.h"
#include "core/stack_thread.h"
#include "tickreel/game_event.h"
#include "tickreel/parser/parser.h"
#include "tickreel/stream/byte_source.h"

namespace zentrova::movie {

namespace {

using demos::DemoSummary;
using demos::SummaryKill;

constexpr std::string_view kLinesArea = "demo movie";
// Converts the event's distance in metres to game units: 10 m gives about 393.7 units.
constexpr double kInchesPerMetre = 39.37007874015748;
// Cap on players per side, and also the size used when the summary recorded no sides.
constexpr std::int64_t kMaxTeamSize = 5;

bool weapon_in(std::string_view weapon, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), weapon) != names.end();
}

// Kills worth 5 more: the scoped rifles, knives, the taser, the heavy pistols and the grenade.
bool special_weapon(std::string_view weapon, std::string_view event_weapon) {
  // The list is matched against the shortened name. The substring checks on the raw event name
  // also catch knife variants with other names, such as any name containing "bayonet".
  return weapon_in(weapon, {"awp", "ssg08", "knife", "taser", "deagle", "knife_t", "revolver", "hegrenade"}) ||
         event_weapon.find("knife") != std::string_view::npos || event_weapon.find("bayonet") != std::string_view::npos;
}

// The guns the bullet camera can follow.
bool bullet_gun(std::string_view weapon) {
  return weapon_in(weapon, {"aug",          "awp",           "mp7",              "mp9",      "p90",
                            "ak47",         "m249",          "m4a1",             "mag7",     "nova",
                            "p250",         "tec9",          "bizon",            "cz75a",    "elite",
                            "famas",        "g3sg1",         "glock",            "mac10",    "mp5sd",
                            "negev",        "sg556",         "ssg08",            "ump45",    "deagle",
                            "scar20",       "xm1014",        "galilar",          "hkp2000",  "revolver",
                            "sawedoff",     "fiveseven",     "usp_silencer",     "m4a1_silencer",
                            "usp_silencer_off", "m4a1_silencer_off"});
}

// Base score by the player's kills in the round: 1 gives 10, and each further kill adds 15 up to
// 70 at five or more. Zero kills give 0.
double round_kills_base(std::uint32_t round_kills) {
  switch (round_kills) {
    case 1: return 10;
    case 2: return 25;
    case 3: return 40;
    case 4: return 55;
    default: return round_kills >= 5 ? 70 : 0;
  }
}

// Where a hit group lies on the body, 1.0 at the head; nothing for a group without a place.
std::optional<double> hitgroup_height(std::int32_t group) {
  // Groups not listed, including 0 and negatives, give nothing, so the caller falls back to a
  // height chosen by the headshot flag.
  switch (group) {
    case 1: return 1.0;
    case 2: return 0.78;
    case 3: return 0.62;
    case 4:
    case 5: return 0.75;
    case 6:
    case 7: return 0.3;
    case 8: return 0.93;
    default: return std::nullopt;
  }
}

// Reads a named integer field. A missing field, or one that does not convert to i32, gives
// nothing, and the caller treats that as absent.
std::optional<std::int32_t> event_i32(const tickreel::DemoGameEvent& event, std::string_view key) {
  auto value = tickreel::game_event_value_by_name(event, key);
  if (!value) return std::nullopt;
  auto number = tickreel::event_value_to_i32(*value.value());
  if (!number) return std::nullopt;
  return number.value();
}

// Same as event_i32 for a float field.
std::optional<float> event_f32(const tickreel::DemoGameEvent& event, std::string_view key) {
  auto value = tickreel::game_event_value_by_name(event, key);
  if (!value) return std::nullopt;
  auto number = tickreel::event_value_to_f32(*value.value());
  if (!number) return std::nullopt;
  return number.value();
}

// Error text returned from the hook when the stop flag is raised; read_kill_lines_from checks the
// flag itself and drops the result.
constexpr std::string_view kStopped = "stopped";

// Passes every game event to on_kill_event; the caller reads `lines` after the parser has run.
class KillLineObserver final : public tickreel::Observer {
 public:
  explicit KillLineObserver(const std::atomic<bool>* stop) : stop_(stop) {}

  tickreel::ObserverInterests interests() const override { return tickreel::interest::kGameEvents; }

  tickreel::HookResult on_game_event(const tickreel::ParserContext& ctx, const tickreel::DemoGameEvent& event) override {
    // A relaxed load is enough because the flag only has to be seen eventually; returning an error
    // ends the parse at this event.
    if (stop_ && stop_->load(std::memory_order_relaxed)) return tickreel::ObserverError{std::string(kStopped)};
    on_kill_event(lines, ctx, event);
    return {};
  }

  KillLines lines;

 private:
  // May be null, in which case the read is never stopped.
  const std::atomic<bool>* stop_;
};

}  // namespace

std::string_view short_weapon(std::string_view event_weapon) {
  constexpr std::string_view prefix = "weapon_";
  // Only a leading prefix is removed: "weapon_ak47" gives "ak47", and a name without the prefix is
  // returned unchanged.
  if (event_weapon.size() >= prefix.size() && event_weapon.substr(0, prefix.size()) == prefix) {
    return event_weapon.substr(prefix.size());
  }
  return event_weapon;
}

std::int64_t team_size(const DemoSummary& summary) {
  if (summary.teams.empty()) return kMaxTeamSize;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::int64_t> seen;  // (round, side) -> players
  std::int64_t most = 0;
  // Counts team entries per (round number, side); the key's second member is the round. Example:
  // rounds with 5 and 4 players on side 2 give 5, and a count of 7 would be cut to 5.
  for (const auto& [key, side] : summary.teams) most = std::max(most, ++seen[{key.second, side}]);
  return std::min(most, kMaxTeamSize);
}

namespace {

// The kills that count for a player: of the other side, by a player with a side.
bool counts_for(const SummaryKill& k, PlayerId player) {
  // The attacker must be on side 2 or 3 and the victim on a different side. This excludes
  // suicides, team kills and kills by a player without a side.
  return k.attacker == player && k.victim != player && (k.attacker_team == 2 || k.attacker_team == 3) &&
         k.victim_team != k.attacker_team;
}

}  // namespace

std::vector<DemoKill> collect_kills(const DemoSummary& summary, PlayerId player) {
  const std::int64_t n = team_size(summary);
  // Every death of each round (by number) in which the player counts a kill, in tick order
  // (demo order among equal ticks): two passes over the kills and a sort per such round.
  std::map<std::uint32_t, std::vector<const SummaryKill*>> deaths_of;
  for (const auto& k : summary.kills) {
    // The first pass only marks rounds in which the player has a counting kill, so the second pass
    // gathers deaths for those rounds alone.
    if (counts_for(k, player)) deaths_of.try_emplace(k.round);
  }
  if (deaths_of.empty()) return {};
  for (const auto& k : summary.kills) {
    // Gathers every death of a marked round, by any attacker, so the alive counts can be computed.
    if (auto it = deaths_of.find(k.round); it != deaths_of.end()) it->second.push_back(&k);
  }
  for (auto& [number, deaths] : deaths_of) {
    // stable_sort keeps demo order among equal ticks, and both partition_point and the order of
    // `mine` depend on that.
    std::stable_sort(deaths.begin(), deaths.end(),
                     [](const SummaryKill* a, const SummaryKill* b) { return a->tick < b->tick; });
  }
  std::vector<DemoKill> out;
  // Walking summary.rounds keeps the summary's round order. A round number listed twice yields its
  // kills twice, and kill_counts matches this.
  for (const auto& round : summary.rounds) {
    const auto found = deaths_of.find(round.number);
    if (found == deaths_of.end()) continue;
    const std::vector<const SummaryKill*>& deaths = found->second;
    std::vector<const SummaryKill*> mine;
    for (const SummaryKill* d : deaths) {
      if (counts_for(*d, player)) mine.push_back(d);
    }
    // `mine` cannot be empty here, because the round was only marked for a counting kill; the
    // player's side is taken from the first of them.
    const std::uint8_t side = mine.front()->attacker_team;
    const std::uint8_t enemy = side == 2 ? 3 : 2;
    const auto round_kills = static_cast<std::uint32_t>(mine.size());
    // Victims of the player's side and of the other side before each place in `deaths`.
    std::vector<std::int64_t> mates_before(deaths.size() + 1, 0), foes_before(deaths.size() + 1, 0);
    // Prefix sums: for deaths of a mate, a foe, then a foe, mates_before is 0,1,1,1 and
    // foes_before is 0,0,1,2.
    for (std::size_t q = 0; q < deaths.size(); ++q) {
      mates_before[q + 1] = mates_before[q] + (deaths[q]->victim_team == side ? 1 : 0);
      foes_before[q + 1] = foes_before[q] + (deaths[q]->victim_team == enemy ? 1 : 0);
    }

    for (std::size_t i = 0; i < mine.size(); ++i) {
      const SummaryKill& k = *mine[i];
      // The deaths before this kill. Counted signed: more deaths than players per side must not
      // wrap into a large number.
      const auto earlier = static_cast<std::size_t>(
          std::partition_point(deaths.begin(), deaths.end(), [&](const SummaryKill* d) { return d->tick < k.tick; }) -
          deaths.begin());
      // `earlier` counts only deaths at strictly smaller ticks, so kills on the same tick still
      // see each other as alive. Example: with 5 per side, one mate dead and two foes dead,
      // mates_left is 4 and foes_left is 3.
      const std::int64_t mates_left = n - mates_before[earlier], foes_left = n - foes_before[earlier];
      // True when the player is the only one left on the side, or when the count has gone below 1.
      const bool last_alive = mates_left < 2;
      const bool several_foes = foes_left >= 2;

      DemoKill kill;
      // The id pairs the tick with the victim, so it is unique unless one victim dies twice in one
      // tick.
      kill.id = std::to_string(k.tick) + "-" + std::to_string(k.victim);
      kill.round = round.number;
      kill.tick = k.tick;
      // A kill before the round's start tick is set to second 0, which avoids unsigned wrap-around
      // in the subtraction.
      kill.seconds_in_round = k.tick < round.start ? 0.0 : static_cast<double>(k.tick - round.start) / kTicksPerSecond;
      kill.victim = k.victim;
      if (auto it = summary.names.find(k.victim); it != summary.names.end()) kill.victim_name = it->second;
      kill.weapon = std::string(short_weapon(k.weapon));
      kill.headshot = k.headshot;
      kill.no_scope = k.noscope;
      kill.through_smoke = k.thrusmoke;
      kill.in_air = k.attackerinair;
      kill.blind = k.attackerblind;
      // The stored counts are at least 1, even when more deaths than players per side push the
      // signed counts to zero or below.
      kill.mates_alive = static_cast<std::uint32_t>(std::max<std::int64_t>(1, mates_left));
      kill.foes_alive = static_cast<std::uint32_t>(std::max<std::int64_t>(1, foes_left));
      kill.nth_in_round = static_cast<std::uint32_t>(i + 1);
      kill.round_kills = round_kills;

      double score = round_kills_base(round_kills);
      // Clutch bonus. Example: three kills with the player alone against three foes, plus a
      // headshot, scores 40 + 20 + 15 + 6 = 81.
      if (last_alive && several_foes) score += 20.0 + 5.0 * kill.foes_alive;
      if (kill.headshot) score += 6;
      for (bool flag : {kill.no_scope, kill.through_smoke, kill.in_air, kill.blind}) {
        if (flag) score += 8;
      }
      if (special_weapon(kill.weapon, k.weapon)) score += 5;
      kill.score = score;
      // Left for attach_kill_lines to set.
      kill.bullet = false;
      kill.hit_height = 1.0;
      out.push_back(std::move(kill));
    }
  }
  return out;
}

std::map<PlayerId, std::size_t> kill_counts(const DemoSummary& summary) {
  // Counts how often each round number is listed, because collect_kills emits a round's kills once
  // per listing.
  std::map<std::uint32_t, std::size_t> rounds_of_number;
  for (const auto& round : summary.rounds) ++rounds_of_number[round.number];
  std::map<PlayerId, std::size_t> counts;
  for (const auto& k : summary.kills) {
    if (!counts_for(k, k.attacker)) continue;
    // Each counting kill adds that multiplicity. Kills whose round number is not listed add
    // nothing, as in collect_kills.
    if (auto it = rounds_of_number.find(k.round); it != rounds_of_number.end()) counts[k.attacker] += it->second;
  }
  return counts;
}

void on_kill_event(KillLines& lines, const tickreel::ParserContext& context, const tickreel::DemoGameEvent& event) {
  if (tickreel::game_event_name(event) != "player_death") return;
  const auto user_id = event_i32(event, "userid");
  // A missing or negative userid drops the event.
  if (!user_id || *user_id < 0) return;
  KillLine line;
  // A negative count is raised to 0; a missing field leaves -1.
  if (auto penetrated = event_i32(event, "penetrated")) line.penetrated = std::max(0, *penetrated);
  if (auto metres = event_f32(event, "distance")) {
    const double units = static_cast<double>(*metres) * kInchesPerMetre;
    // Zero or negative distances stay absent, so attach_kill_lines treats them as unknown.
    if (units > 0) line.distance = units;
  }
  if (auto group = event_i32(event, "hitgroup"); group && *group >= 0) line.hitgroup = *group;
  // The slot is the low byte of userid plus one, so userid 3 gives slot 4; attach_kill_lines looks
  // up the same slot through summary.slots. insert_or_assign lets a later event with the same key
  // win.
  const KillLineKey key{context.tick, (static_cast<std::uint32_t>(*user_id) & 0xFF) + 1};
  lines.by_key.insert_or_assign(key, line);
}

KillLines read_kill_lines_from(std::unique_ptr<tickreel::ByteSource> source, const std::atomic<bool>* stop) {
  auto parser = tickreel::open_demo_parser(std::move(source));
  // A demo that cannot be opened gives the empty set without a log line.
  if (!parser) return {};
  // The returned handle keeps access to the observer's lines after run_parser has finished.
  auto observer = tickreel::register_observer(*parser.value(), std::make_shared<KillLineObserver>(stop));
  const tickreel::Status run = tickreel::run_parser(*parser.value());
  // Checked before the run status because the observer's stop error also fails the run; this way a
  // stopped read returns empty with no message.
  if (stop && stop->load()) return {};
  if (!run) {
    log_line(kLinesArea, "could not read the kill lines: " + run.error().message());
    return {};
  }
  return std::move(observer->lines);
}

KillLines read_kill_lines(const std::filesystem::path& path, const std::atomic<bool>* stop) {
  auto file = tickreel::open_file_source(path.string());
  if (!file) return {};
  return read_kill_lines_from(std::move(file).value(), stop);
}

KillLines spawn_kill_lines_reader(const std::filesystem::path& path, const std::atomic<bool>* stop) {
  KillLines lines;
  // The lambda captures `lines` by reference; run_on_stack joins the thread before returning, so
  // `lines` is fully written before it is read.
  const Status ran = run_on_stack(
      kKillLinesStackBytes, [&] { lines = read_kill_lines(path, stop); }, kKillLinesThreadName);
  if (!ran) return {};
  return lines;
}

std::vector<DemoKill> attach_kill_lines(std::vector<DemoKill> kills, const DemoSummary& summary,
                                        const KillLines& lines) {
  // The demo's last round: the greatest number, the later of equal ones.
  const demos::DemoRound* last = nullptr;
  for (const auto& round : summary.rounds) {
    // `>=` makes the later of two rounds with equal numbers win.
    if (!last || round.number >= last->number) last = &round;
  }
  for (auto& kill : kills) {
    const KillLine* line = nullptr;
    // A victim missing from summary.slots gets no line, so bullet stays false and hit_height keeps
    // the 1.0 set by collect_kills.
    if (auto slot = summary.slots.find(kill.victim); slot != summary.slots.end()) {
      if (auto it = lines.by_key.find({kill.tick, slot->second}); it != lines.by_key.end()) line = &it->second;
    }
    // Within the last second of the demo's last round the game may cut the kill short.
    const bool at_demo_end =
        last && kill.round == last->number && std::uint64_t{kill.tick} + kTicksPerSecond >= last->end;
    if (!line || at_demo_end) {
      kill.bullet = false;
    } else {
      // Needs a listed gun, no smoke, and no penetration (a missing count of -1 also fails). The
      // distance must be absent or between 250 and 3000 units.
      kill.bullet = bullet_gun(kill.weapon) && !kill.through_smoke && line->penetrated == 0 &&
                    (!line->distance || (*line->distance >= 250.0 && *line->distance <= 3000.0));
    }
    if (line) {
      const std::optional<double> height = line->hitgroup ? hitgroup_height(*line->hitgroup) : std::nullopt;
      // Without a usable hit group the height falls back to 1.0 for a headshot and 0.78 otherwise;
      // group 6, for example, gives 0.3.
      kill.hit_height = height.value_or(kill.headshot ? 1.0 : 0.78);
    }
  }
  return kills;
}

std::optional<PlayerId> parse_player_id(std::string_view text) { return parse_decimal(text); }

}  // namespace zentrova::movie
