/*
 * Runs the skins pass as two readings of the same demo file. read_plan parses it once with a
 * SkinScan observer and turns what it saw into item plans, the player's pawns and, when the demo
 * has an "AnimAssetData" table, the knife skeleton entries. apply_skins then opens the file again
 * and streams it through a writer into the destination, with the entity and attribute rewriters
 * both seeded from that plan. The handles either rewriter changed, together with a count of
 * planned handles left unchanged, form the result. rewrite_demo_skins runs all of this on a thread
 * with a chosen stack size.
 */
#include "movie/cosmetics/skins_pass.h"

#include <memory>
#include <string>

#include "core/stack_thread.h"
#include "core/log.h"
#include "movie/cosmetics/skin_rewriters.h"
#include "movie/cosmetics/skin_scan.h"
#include "tickreel/parser/parser.h"
#include "tickreel/stream/byte_sink.h"
#include "tickreel/stream/byte_source.h"
#include "tickreel/writer/demo_writer.h"

namespace zentrova::movie {

namespace {

constexpr std::size_t kBufferBytes = 8192;

// A default-constructed result stands for failure, and every error path returns it.
SkinsResult failed() { return SkinsResult{}; }

// What the first reading decided.
struct Plan {
  ItemPlans item_plans;
  HandleSet player_pawns;
  std::optional<std::vector<AnimAssetEntry>> anim_assets;
};

std::optional<Plan> read_plan(const SkinsRequest& request) {
  auto source = tickreel::open_file_source(request.source.string());
  if (!source) return std::nullopt;
  auto parser = tickreel::open_demo_parser(std::move(source.value()));
  if (!parser) return std::nullopt;
  auto scan = tickreel::register_observer(
      *parser.value(), std::make_shared<SkinScan>(request.cosmetics, request.player_steam_id, request.cancel));
  if (auto status = tickreel::run_parser(*parser.value()); !status) {
    log_line("skins", "could not read the demo: " + status.error().message());
    return std::nullopt;
  }
  Plan plan;
  // The pawns are found first because merge_picked_up matches each gun's holders against them.
  plan.player_pawns = scan->player_pawns();
  scan->merge_picked_up(plan.player_pawns);
  if (!scan->settle_knives()) {
    log_line("skins", "the demo does not tell how it names knife subclasses; knives unchanged");
  }
  // The table is read as it stands at the end of the reading.
  auto table = tickreel::string_table_by_name(parser.value()->context.string_tables, "AnimAssetData");
  if (table) plan.anim_assets = knife_anim_assets(request.cosmetics, *table.value());
  // The plans are moved out last, after merge_picked_up and settle_knives have edited them.
  plan.item_plans = std::move(scan->item_plans);
  return plan;
}

}  // namespace

std::string_view skins_error_code(SkinsError error) {
  switch (error) {
    case SkinsError::skins_failed:
      return "skinsFailed";
  }
  // Any value outside the listed cases gets the same code.
  return "skinsFailed";
}

SkinsResult apply_skins(const SkinsRequest& request) {
  auto plan = read_plan(request);
  if (!plan) return failed();

  auto source = tickreel::open_file_source(request.source.string());
  if (!source) return failed();
  auto output = tickreel::create_output_file(request.destination.string());
  if (!output) return failed();
  auto writer = tickreel::create_demo_writer(std::move(source.value()), std::move(output.value()), kBufferBytes);
  if (!writer) {
    log_line("skins", "could not open the demo for writing: " + writer.error().message());
    return failed();
  }
  // A raised cancel flag stops the writing as well as the reading.
  writer.value()->cancel = request.cancel;

  const Cosmetics& chosen = request.cosmetics;
  auto entity_rewriter = std::make_unique<SkinEntityRewriter>();
  entity_rewriter->agent_ct = agent_choice(chosen.agent_ct, true);
  entity_rewriter->agent_t = agent_choice(chosen.agent_t, false);
  entity_rewriter->item_plans = plan->item_plans;
  entity_rewriter->player_pawns = plan->player_pawns;
  entity_rewriter->player_steam_id = request.player_steam_id;
  entity_rewriter->gloves_ct = glove_choice(chosen.gloves_ct);
  entity_rewriter->gloves_t = glove_choice(chosen.gloves_t);
  auto attribute_rewriter = std::make_unique<SkinAttributeRewriter>();
  // Each rewriter gets its own copy of the choices and plans, so changes one makes to its members
  // are not seen by the other.
  attribute_rewriter->agent_ct = agent_choice(chosen.agent_ct, true);
  attribute_rewriter->agent_t = agent_choice(chosen.agent_t, false);
  attribute_rewriter->anim_assets = plan->anim_assets;
  attribute_rewriter->item_plans = plan->item_plans;
  attribute_rewriter->player_pawns = plan->player_pawns;
  // The entity rewriter is registered before the attribute rewriter.
  auto entities = tickreel::register_rewriter(*writer.value(), std::move(entity_rewriter));
  auto attributes = tickreel::register_rewriter(*writer.value(), std::move(attribute_rewriter));

  if (auto status = tickreel::rewrite_demo(*writer.value()); !status) {
    log_line("skins", "could not write the demo: " + status.error().message());
    return failed();
  }

  SkinsResult result;
  // Because the result is a set, a handle changed by both rewriters is counted once.
  result.changed = entities.read()->changed_items;
  for (EntityHandle handle : attributes.read()->changed_items) result.changed.insert(handle);
  std::uint32_t unchanged = 0;
  for (const auto& [handle, item] : plan->item_plans) {
    result.planned.insert(handle);
    // For example, three planned handles of which two were changed give an unchanged count of 1.
    if (!result.changed.contains(handle)) ++unchanged;
  }
  result.outcome = SkinsOutcome{static_cast<std::uint32_t>(result.changed.size()), unchanged};
  return result;
}

SkinsResult rewrite_demo_skins(const SkinsRequest& request, std::size_t stack_bytes) {
  SkinsResult result;
  // The lambda writes into result by reference; if the stack thread fails, that result is
  // discarded and a failure is returned.
  const Status ran = run_on_stack(
      stack_bytes, [&] { result = apply_skins(request); }, "demo-skins");
  if (!ran) {
    log_line("skins", "the pass ended without an answer: " + ran.error());
    return failed();
  }
  return result;
}

}  // namespace zentrova::movie
