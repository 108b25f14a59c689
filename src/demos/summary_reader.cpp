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

constexpr std::string_view kArea = "demo movie";
constexpr std::string_view kCancelled = "cancelled";

// Counts every byte read from the source underneath.
// Counts the bytes the reader takes once `start` was called: the header and the file info that
// opening reads (at the file's end) are not progress, and a count that fell back after them would
// make the progress events go backwards.
class CountingSource final : public tickreel::ByteSource {
 public:
  CountingSource(std::unique_ptr<tickreel::ByteSource> inner, std::atomic<std::uint64_t>& counter)
      : inner_(std::move(inner)), counter_(counter) {}
  void start() { counting_ = true; }
  std::ptrdiff_t read(std::span<std::uint8_t> out, std::string* error) override {
    const std::ptrdiff_t n = inner_->read(out, error);
    if (counting_ && n > 0) counter_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    return n;
  }
  bool seek(std::uint64_t offset) override { return inner_->seek(offset); }

 private:
  std::unique_ptr<tickreel::ByteSource> inner_;
  std::atomic<std::uint64_t>& counter_;
  bool counting_ = false;
};

std::optional<std::int32_t> event_int(const tickreel::DemoGameEvent& event, std::string_view key) {
  auto value = tickreel::game_event_value_by_name(event, key);
  if (!value) return std::nullopt;
  auto number = tickreel::event_value_to_i32(*value.value());
  if (!number) return std::nullopt;
  return number.value();
}

bool event_bool(const tickreel::DemoGameEvent& event, std::string_view key) {
  auto value = tickreel::game_event_value_by_name(event, key);
  if (!value) return false;
  auto flag = tickreel::event_value_to_bool(*value.value());
  return flag && flag.value();
}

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

class SummaryObserver final : public tickreel::Observer {
 public:
  explicit SummaryObserver(const std::atomic<bool>& cancel) : cancel_(cancel) {}

  tickreel::ObserverInterests interests() const override {
    using namespace tickreel::interest;
    return kDemoCommands | kGameEvents | kTickStart | kTickEnd | kDecodeEntities | kEntityEvents;
  }

  tickreel::HookResult on_demo_command(const tickreel::ParserContext&, std::uint32_t kind,
                                       tickreel::ByteView payload) override {
    if (kind != 1) return {};
    if (auto header = tickreel::decode_demo_file_header(payload)) map = header->map_name.value_or("");
    return {};
  }

  tickreel::HookResult on_tick_start(const tickreel::ParserContext&) override {
    if (cancel_.load(std::memory_order_relaxed)) return tickreel::ObserverError{std::string(kCancelled)};
    return {};
  }

  tickreel::HookResult on_tick_end(const tickreel::ParserContext& ctx) override {
    scores.end_tick(ctx.tick);
    return {};
  }

  tickreel::HookResult on_entity(const tickreel::ParserContext&, tickreel::EntityEvent,
                                 const tickreel::Entity& entity) override {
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
      auto victim = resolve_player(ctx, event, "userid");
      if (!victim) return {};
      auto attacker = resolve_player(ctx, event, "attacker");
      if (!attacker) return {};
      add_activity(victim->id, tick);
      add_activity(attacker->id, tick);
      const auto dmg = event_int(event, "dmg_health");
      hurts.push_back({attacker->id, victim->id, tick, dmg && *dmg > 0 ? static_cast<std::uint32_t>(*dmg) : 0,
                       attacker->team, victim->team});
    } else if (name == "player_death") {
      auto victim = resolve_player(ctx, event, "userid");
      if (!victim) return {};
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
      kills.push_back(std::move(kill));
      add_activity(victim->id, tick);
      if (attacker) add_activity(attacker->id, tick);
    } else if (name == "round_end") {
      const auto winner = event_int(event, "winner");
      if (winner && (*winner == 2 || *winner == 3)) round_ends.push_back({tick, static_cast<std::uint8_t>(*winner)});
    } else if (name == "round_freeze_end") {
      freeze_ends.push_back(tick);
    }
    return {};
  }

  std::string map;
  std::vector<std::uint32_t> freeze_ends;
  std::vector<RoundWin> round_ends;
  ScoreSteps scores;
  std::vector<SummaryKill> kills;
  std::vector<SummaryHurt> hurts;
  DemoSummary summary;  // names, slots and activity fill during the run

 private:
  std::optional<ResolvedPlayer> resolve_player(const tickreel::ParserContext& ctx, const tickreel::DemoGameEvent& event,
                                               std::string_view key) {
    const auto user_id = event_int(event, key);
    if (!user_id || *user_id < 0) return std::nullopt;
    const std::uint32_t slot = (static_cast<std::uint32_t>(*user_id) & 0xFF) + 1;
    const auto& slots = ctx.entity.entities;
    if (slot >= slots.size()) return std::nullopt;
    const tickreel::Entity& controller = slots[slot];
    if (controller.index == -1 || !controller.cls || controller.cls->network_name != "CCSPlayerController") {
      return std::nullopt;
    }
    ResolvedPlayer out;
    const auto steam_id = read_field<std::uint64_t>(controller, "m_steamID", tickreel::field_value_as_u64);
    out.id = steam_id && *steam_id != 0 ? *steam_id : slot;
    out.team = read_field<std::uint8_t>(controller, "m_iTeamNum", tickreel::field_value_as_u8).value_or(0);
    if (auto name = read_field<std::string>(controller, "m_iszPlayerName", tickreel::field_value_as_string)) {
      summary.names[out.id] = std::move(*name);
    }
    summary.slots[out.id] = slot;
    return out;
  }

  void add_activity(PlayerId id, std::uint32_t tick) {
    if (id != 0) summary.activity[id].push_back(tick);
  }

  const std::atomic<bool>& cancel_;
};

}  // namespace

DemoResult<DemoSummary> parse_demo_source(std::unique_ptr<tickreel::ByteSource> source,
                                          const std::atomic<bool>& cancel, std::atomic<std::uint64_t>& bytes_read) {
  auto counting = std::make_unique<CountingSource>(std::move(source), bytes_read);
  CountingSource& counter = *counting;
  auto parser = tickreel::open_demo_parser(std::move(counting));
  if (!parser) {
    log_line(kArea, "not a CS2 demo: " + parser.error().message());
    return DemoError::demo_unreadable;
  }
  counter.start();
  auto observer = tickreel::register_observer(*parser.value(), std::make_shared<SummaryObserver>(cancel));
  const tickreel::Status run = tickreel::run_parser(*parser.value());
  if (cancel.load()) return DemoError::cancelled;
  if (!run) {
    log_line(kArea, "could not read the demo: " + run.error().message());
    return DemoError::demo_unreadable;
  }
  DemoSummary summary = std::move(observer->summary);
  summary.map = std::move(observer->map);
  const std::vector<RoundWin>& results = observer->round_ends.empty() ? observer->scores.wins() : observer->round_ends;
  build_rounds(summary, observer->freeze_ends, results, std::move(observer->kills), observer->hurts);
  if (summary.rounds.empty()) {
    log_line(kArea, "no rounds in the demo (" + std::to_string(summary.kills.size()) + " kills, " +
                        std::to_string(observer->freeze_ends.size()) + " freeze ends)");
    return DemoError::demo_unreadable;
  }
  return summary;
}

DemoResult<DemoSummary> parse_demo(const std::filesystem::path& path, const std::atomic<bool>& cancel,
                                   std::atomic<std::uint64_t>& bytes_read) {
  auto file = tickreel::open_file_source(path.string());
  if (!file) return DemoError::demo_unreadable;
  return parse_demo_source(std::move(file).value(), cancel, bytes_read);
}

}  // namespace zentrova::demos
