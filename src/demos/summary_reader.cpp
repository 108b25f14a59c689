// parse_demo: the demo reader with the summary's own observer.
#include <cstdio>
#include <string_view>

#include "core/log.h"
#include "demos/summary.h"
#include "demos/summary_build.h"
#include "entity/field_lookup.h"
#include "entity/field_value.h"
#include "tickreel/game_event.h"
#include "tickreel/parser/parser.h"
#include "tickreel/proto/demo_messages.h"
#include "tickreel/stream/byte_source.h"

namespace zentrova::demos {

namespace {

// Area name for every log line this reader writes.
constexpr std::string_view kArea = "demo movie";
// The message carried by the observer error that stops the parser when cancel is raised.
constexpr std::string_view kCancelled = "cancelled";

// Counts every byte read from the source underneath.
// Counts the bytes the reader takes once `start` was called: the header and the file info that
// opening reads (at the file's end) are not progress, and a count that fell back after them would
// make the progress events go backwards.
class CountingSource final : public tickreel::ByteSource {
 public:
  CountingSource(std::unique_ptr<tickreel::ByteSource> inner, std::atomic<std::uint64_t>& counter)
      : inner_(std::move(inner)), counter_(counter) {}
  // Must be called after the parser is opened. Reads before that are not added to the shared
  // counter.
  void start() { counting_ = true; }
  std::ptrdiff_t read(std::span<std::uint8_t> out, std::string* error) override {
    const std::ptrdiff_t n = inner_->read(out, error);
    // Relaxed ordering is enough, because the counter only reports progress and orders no other
    // data. Errors and end of input (n <= 0) add nothing.
    if (counting_ && n > 0) counter_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    return n;
  }
  // A seek moves the position without adding bytes, so jumps do not change the progress count.
  bool seek(std::uint64_t offset) override { return inner_->seek(offset); }

 private:
  std::unique_ptr<tickreel::ByteSource> inner_;
  std::atomic<std::uint64_t>& counter_;
  bool counting_ = false;
};

// Gives nothing when the key is missing or its value does not convert to a 32-bit integer.
std::optional<std::int32_t> event_int(const tickreel::DemoGameEvent& event, std::string_view key) {
  auto value = tickreel::game_event_value_by_name(event, key);
  if (!value) return std::nullopt;
  auto number = tickreel::event_value_to_i32(*value.value());
  if (!number) return std::nullopt;
  return number.value();
}

// A missing key or a value that does not convert counts as false.
bool event_bool(const tickreel::DemoGameEvent& event, std::string_view key) {
  auto value = tickreel::game_event_value_by_name(event, key);
  if (!value) return false;
  auto flag = tickreel::event_value_to_bool(*value.value());
  return flag && flag.value();
}

// Looks up the entity field by name and applies the given converter. Both a missing field and a
// failed conversion give nothing.
template <class T, class Convert>
std::optional<T> read_field(const tickreel::Entity& entity, std::string_view name, Convert convert) {
  auto value = tickreel::field_value_by_name(entity, name);
  if (!value) return std::nullopt;
  auto converted = convert(*value.value());
  if (!converted) return std::nullopt;
  return std::move(converted).value();
}

struct ResolvedPlayer {
  PlayerId id = 0;
  std::uint8_t team = 0;
};

// What a read left out past its limits.
struct LeftOut {
  // Each count is added where append_capped refuses an item. kills and hurts also get the items
  // build_rounds drops after the last kept round.
  std::size_t round_ends = 0;
  std::size_t score_steps = 0;
  std::size_t freeze_ends = 0;
  std::size_t kills = 0;   // past the limit, or after the last kept round
  std::size_t hurts = 0;   // the same for hits
  std::size_t activity = 0;
  std::size_t players = 0;  // references to a player beyond the limit

  std::string text() const {
    // An empty string means nothing was left out, and the caller then logs nothing.
    if (round_ends + score_steps + freeze_ends + kills + hurts + activity + players == 0) return {};
    return "the demo holds more than a summary keeps; left out: " + std::to_string(round_ends + score_steps) +
           " round results, " + std::to_string(freeze_ends) + " freeze ends, " + std::to_string(kills) + " kills, " +
           std::to_string(hurts) + " hits, " + std::to_string(activity) + " activity ticks, " +
           std::to_string(players) + " references to further players";
  }
};

// Collects raw records during the parser's run: map name, freeze ends, round ends, score steps,
// kills and hits. It also fills names, slots and activity of its own summary directly.
// parse_demo_source reads these public members after the run and builds the rounds.
class SummaryObserver final : public tickreel::Observer {
 public:
  SummaryObserver(const std::atomic<bool>& cancel, const SummaryLimits& limits)
      : scores(limits.rounds), limits_(limits), cancel_(cancel) {}

  tickreel::ObserverInterests interests() const override {
    using namespace tickreel::interest;
    return kDemoCommands | kGameEvents | kTickStart | kTickEnd | kDecodeEntities | kEntityEvents;
  }

  tickreel::HookResult on_demo_command(const tickreel::ParserContext&, std::uint32_t kind,
                                       tickreel::ByteView payload) override {
    // Only demo commands of kind 1 are decoded as the file header. A header without a map name
    // sets an empty map.
    if (kind != 1) return {};
    if (auto header = tickreel::decode_demo_file_header(payload)) map = header->map_name.value_or("");
    return {};
  }

  tickreel::HookResult on_tick_start(const tickreel::ParserContext&) override {
    // Checked once per tick, so a cancel takes effect at the next tick. The observer error makes
    // the parser's run fail.
    if (cancel_.load(std::memory_order_relaxed)) return tickreel::ObserverError{std::string(kCancelled)};
    return {};
  }

  tickreel::HookResult on_tick_end(const tickreel::ParserContext& ctx) override {
    // Called at every tick's end, so several score changes within one tick are compared together,
    // against the scores at the last change.
    scores.end_tick(ctx.tick);
    return {};
  }

  tickreel::HookResult on_entity(const tickreel::ParserContext&, tickreel::EntityEvent,
                                 const tickreel::Entity& entity) override {
    // Only team entities carry scores. Both the team number and the score must be readable, or the
    // update is skipped.
    if (!entity.cls || entity.cls->network_name != "CCSTeam") return {};
    auto team = read_field<std::uint8_t>(entity, "m_iTeamNum", tickreel::field_value_as_u8);
    auto score = read_field<std::uint32_t>(entity, "m_iScore", tickreel::field_value_as_u32);
    if (team && score) scores.set_score(*team, *score);
    return {};
  }

  tickreel::HookResult on_game_event(const tickreel::ParserContext& ctx,
                                     const tickreel::DemoGameEvent& event) override {
    const std::string_view name = tickreel::game_event_name(event);
    const std::uint32_t tick = ctx.tick;
    if (name == "weapon_fire") {
      if (auto p = resolve_player(ctx, event, "userid")) add_activity(p->id, tick);
    } else if (name == "player_hurt") {
      // A hit is recorded only when both victim and attacker resolve. Otherwise neither player
      // gets an activity tick.
      auto victim = resolve_player(ctx, event, "userid");
      if (!victim) return {};
      auto attacker = resolve_player(ctx, event, "attacker");
      if (!attacker) return {};
      add_activity(victim->id, tick);
      add_activity(attacker->id, tick);
      const auto dmg = event_int(event, "dmg_health");
      // Missing or negative damage is stored as 0, and the hit still counts against the hurts
      // limit.
      append_capped(hurts,
                    SummaryHurt{attacker->id, victim->id, tick, dmg && *dmg > 0 ? static_cast<std::uint32_t>(*dmg) : 0,
                                attacker->team, victim->team},
                    limits_.hurts, left_out.hurts);
    } else if (name == "player_death") {
      auto victim = resolve_player(ctx, event, "userid");
      if (!victim) return {};
      // An attacker that does not resolve (world, fall, a player past the limit) still leaves the
      // kill recorded, with attacker 0 and attacker_team 0.
      auto attacker = resolve_player(ctx, event, "attacker");
      SummaryKill kill;
      if (auto weapon = tickreel::game_event_value_by_name(event, "weapon")) {
        if (auto text = tickreel::event_value_to_string(*weapon.value())) kill.weapon = std::move(text).value();
      }
      kill.attacker = attacker ? attacker->id : 0;
      kill.victim = victim->id;
      kill.tick = tick;
      kill.headshot = event_bool(event, "headshot");
      kill.thrusmoke = event_bool(event, "thrusmoke");
      kill.noscope = event_bool(event, "noscope");
      kill.attackerinair = event_bool(event, "attackerinair");
      kill.attackerblind = event_bool(event, "attackerblind");
      kill.attacker_team = attacker ? attacker->team : 0;
      kill.victim_team = victim->team;
      append_capped(kills, std::move(kill), limits_.kills, left_out.kills);
      add_activity(victim->id, tick);
      if (attacker) add_activity(attacker->id, tick);
    } else if (name == "round_end") {
      const auto winner = event_int(event, "winner");
      // Round ends with a winner other than 2 or 3 are not kept as round results.
      if (winner && (*winner == 2 || *winner == 3)) {
        append_capped(round_ends, RoundWin{tick, static_cast<std::uint8_t>(*winner)}, limits_.rounds, left_out.round_ends);
      }
    } else if (name == "round_freeze_end") {
      // Freeze ends share the rounds limit but keep their own left-out count.
      append_capped(freeze_ends, tick, limits_.rounds, left_out.freeze_ends);
    }
    return {};
  }

  std::string map;
  std::vector<std::uint32_t> freeze_ends;
  std::vector<RoundWin> round_ends;
  ScoreSteps scores;
  std::vector<SummaryKill> kills;
  std::vector<SummaryHurt> hurts;
  // Its kills, rounds, damage and teams stay empty here. build_rounds fills them after the run.
  DemoSummary summary;  // names, slots and activity fill during the run
  LeftOut left_out;

 private:
  std::optional<ResolvedPlayer> resolve_player(const tickreel::ParserContext& ctx, const tickreel::DemoGameEvent& event,
                                               std::string_view key) {
    const auto user_id = event_int(event, key);
    // A negative or missing user id resolves to no player.
    if (!user_id || *user_id < 0) return std::nullopt;
    // Only the low byte of the id is used, plus one. User id 5 gives slot 6, and so does user id
    // 261 (261 & 0xFF = 5).
    const std::uint32_t slot = (static_cast<std::uint32_t>(*user_id) & 0xFF) + 1;
    const auto& slots = ctx.entity.entities;
    // Slot 0 is never produced, and a slot beyond the current entity table resolves to no player.
    if (slot >= slots.size()) return std::nullopt;
    const tickreel::Entity& controller = slots[slot];
    // An empty entity slot (index -1) or an entity other than a player controller is not a player.
    if (controller.index == -1 || !controller.cls || controller.cls->network_name != "CCSPlayerController") {
      return std::nullopt;
    }
    ResolvedPlayer out;
    const auto steam_id = read_field<std::uint64_t>(controller, "m_steamID", tickreel::field_value_as_u64);
    // A missing or zero Steam ID falls back to the slot number, which keeps ids of bots and
    // unnamed players non-zero.
    out.id = steam_id && *steam_id != 0 ? *steam_id : slot;
    // Players already recorded in slots keep resolving after the limit is reached. Only new ids
    // are refused and counted.
    if (summary.slots.size() >= limits_.players && !summary.slots.contains(out.id)) {
      ++left_out.players;
      return std::nullopt;
    }
    // An unreadable team number gives side 0.
    out.team = read_field<std::uint8_t>(controller, "m_iTeamNum", tickreel::field_value_as_u8).value_or(0);
    if (auto name = read_field<std::string>(controller, "m_iszPlayerName", tickreel::field_value_as_string)) {
      // Later reads overwrite earlier ones, so the last name seen is kept.
      summary.names[out.id] = std::move(*name);
    }
    summary.slots[out.id] = slot;
    return out;
  }

  void add_activity(PlayerId id, std::uint32_t tick) {
    // Id 0 never gets activity, whatever the caller passes.
    if (id == 0) return;
    // The limit counts ticks over all players together, not per player.
    if (activity_ticks_ >= limits_.activity_ticks) {
      ++left_out.activity;
      return;
    }
    ++activity_ticks_;
    summary.activity[id].push_back(tick);
  }

  SummaryLimits limits_;
  std::size_t activity_ticks_ = 0;

  const std::atomic<bool>& cancel_;
};

}  // namespace

DemoResult<DemoSummary> parse_demo_source(std::unique_ptr<tickreel::ByteSource> source,
                                          const std::atomic<bool>& cancel, std::atomic<std::uint64_t>& bytes_read,
                                          const SummaryLimits& limits) {
  // Ownership moves into the parser, so the raw reference is taken first, to start counting after
  // the open.
  auto counting = std::make_unique<CountingSource>(std::move(source), bytes_read);
  CountingSource& counter = *counting;
  auto parser = tickreel::open_demo_parser(std::move(counting));
  if (!parser) {
    log_line(kArea, "not a CS2 demo: " + parser.error().message());
    return DemoError::demo_unreadable;
  }
  // The open has already read the header and file info. Counting starts only now, so progress
  // never counts those bytes.
  counter.start();
  // The observer handle stays with this function, so its members can be read after the run.
  auto observer = tickreel::register_observer(*parser.value(), std::make_shared<SummaryObserver>(cancel, limits));
  const tickreel::Status run = tickreel::run_parser(*parser.value());
  // Checked before the run's status, so a run stopped by the cancel observer error is reported as
  // cancelled, not as unreadable.
  if (cancel.load()) return DemoError::cancelled;
  if (!run) {
    log_line(kArea, "could not read the demo: " + run.error().message());
    return DemoError::demo_unreadable;
  }
  DemoSummary summary = std::move(observer->summary);
  summary.map = std::move(observer->map);
  // round_end events are the preferred results. Score steps are used only when the demo has no
  // round end with a winner.
  const bool from_round_ends = !observer->round_ends.empty();
  const std::vector<RoundWin>& results = from_round_ends ? observer->round_ends : observer->scores.wins();
  LeftOut& left_out = observer->left_out;
  // Only the results in use count: score steps are the fallback of a demo without round ends.
  if (!from_round_ends) left_out.score_steps = observer->scores.cut();
  // Only a cut in the results source actually used marks the results as cut.
  const bool results_cut = left_out.round_ends + left_out.score_steps > 0;
  const std::size_t kills_read = observer->kills.size();
  const std::size_t after_last = build_rounds(summary, observer->freeze_ends, results, std::move(observer->kills),
                                              observer->hurts, results_cut);
  // build_rounds returns one count for kills and hits together. The kill part is the number of
  // kills that did not reach the summary. For example, 120 kills read, 112 kept and 11 returned
  // gives 8 kills and 3 hits.
  const std::size_t kills_after_last = kills_read - summary.kills.size();
  left_out.kills += kills_after_last;
  left_out.hurts += after_last - kills_after_last;
  if (const std::string text = left_out.text(); !text.empty()) log_line(kArea, text);
  // A demo with no round result is unreadable even when it holds kills; the log line gives the
  // counts to tell why.
  if (summary.rounds.empty()) {
    log_line(kArea, "no rounds in the demo (" + std::to_string(summary.kills.size()) + " kills, " +
                        std::to_string(observer->freeze_ends.size()) + " freeze ends)");
    return DemoError::demo_unreadable;
  }
  return summary;
}

DemoResult<DemoSummary> parse_demo(const std::filesystem::path& path, const std::atomic<bool>& cancel,
                                   std::atomic<std::uint64_t>& bytes_read) {
  // A file that cannot be opened is unreadable and logs nothing here, and bytes_read is not reset.
  auto file = tickreel::open_file_source(path.string());
  if (!file) return DemoError::demo_unreadable;
  return parse_demo_source(std::move(file).value(), cancel, bytes_read);
}

}  // namespace zentrova::demos
