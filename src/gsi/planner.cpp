/*
 * Tracks one pending automatic clip per game and turns plans into timed saves. plan_auto_clip
 * records or replaces the pending request, bumps the generation and returns a delay. The schedule
 * functions pass that delay to the game clock, whose callback relocks the record and saves only
 * while the generation still matches. take_pending_clip moves the pending key and count into the
 * fired slots, which stops the same key from being planned again at an equal or lower count.
 * supersede_pending and hurry_pending also bump the generation, so timers that were already set do
 * nothing.
 */
#include "gsi/planner.h"

#include "core/log.h"
#include "gsi/links.h"

namespace zentrova::gsi {

using std::chrono::milliseconds;

std::optional<AutoClipPlan> plan_auto_clip(AutoClipPlanner& planner, const std::string& key, std::uint32_t count,
                                           std::uint32_t min_count, MonoTime now, milliseconds wait, milliseconds cap,
                                           AutoClipRequest request) {
  // Nothing is planned below the threshold, or when the same key already fired at this count or
  // higher. Example: key "k" fired at 3 refuses count 3 but plans count 4.
  if (count < min_count) return std::nullopt;
  if (key == planner.fired_key && count <= planner.fired_count) return std::nullopt;
  // The cap runs from the first plan of a key; a new key, or no earlier plan, restarts it, while
  // replans of the same key keep it.
  if (!planner.first_planned_at || key != planner.pending_key) planner.first_planned_at = now;
  planner.pending_key = key;
  planner.pending_count = count;
  planner.pending = std::move(request);
  // Bumping the generation makes any timer set by an earlier plan find a mismatch and do nothing.
  planner.generation += 1;
  auto until = *planner.first_planned_at + cap;
  // The delay is the smaller of wait and the time left to the cap, never negative. Example: wait 3
  // s, cap 10 s, first plan 8.5 s ago: 1.5 s remain, so the delay is 1.5 s.
  milliseconds remaining = until > now ? std::chrono::duration_cast<milliseconds>(until - now) : milliseconds(0);
  milliseconds delay = remaining < wait ? remaining : wait;
  return AutoClipPlan{delay, planner.generation};
}

std::optional<AutoClipRequest> take_pending_clip(AutoClipPlanner& planner) {
  // The fired key and count let plan_auto_clip refuse a replan; resetting first_planned_at makes
  // take_if_current see nothing pending.
  planner.fired_key = std::move(planner.pending_key);
  planner.pending_key.clear();
  planner.fired_count = planner.pending_count;
  planner.first_planned_at.reset();
  auto taken = std::move(planner.pending);
  planner.pending.reset();
  return taken;
}

std::optional<AutoClipRequest> supersede_pending(AutoClipPlanner& planner, const std::string& key) {
  // Nothing is handed over when nothing is pending or when the pending key is the caller's own.
  if (!planner.pending || planner.pending_key == key) return std::nullopt;
  planner.generation += 1;
  return take_pending_clip(planner);
}

std::optional<AutoClipPlan> hurry_pending(AutoClipPlanner& planner, std::uint64_t wall_now_ms) {
  if (!planner.pending) return std::nullopt;
  planner.generation += 1;
  std::uint64_t end_ms = ms_from_sys(planner.pending->end);
  milliseconds remaining(end_ms > wall_now_ms ? static_cast<std::int64_t>(end_ms - wall_now_ms) : 0);
  // Example: an end 800 ms ahead gives 0.8 s, raised to 2 s, so the delay is 2.5 s; an end 5 s
  // ahead gives 5.5 s; an end already past counts as 0.
  milliseconds delay = remaining > milliseconds(2000) ? remaining : milliseconds(2000);
  return AutoClipPlan{delay + milliseconds(500), planner.generation};
}

namespace {

template <class Record>
void save_now(const host::App& app, AutoClipRequest request, const char* area) {
  std::string title = request.title;
  Status saved = links_of(app)->save_auto_clip(app, std::move(request));
  // The title is copied before the request moves into save_auto_clip, so the log line can still
  // name it.
  if (saved) log_line(area, "auto clip saved (" + title + ")");
  else log_line(area, "auto clip not saved: " + saved.error());
}

// After the delay: the pending request, when the plan is still the current one.
template <class Record>
std::optional<AutoClipRequest> take_if_current(const host::App& app, std::uint64_t generation) {
  auto record = app.state<Record>();
  if (!record) return std::nullopt;
  std::lock_guard lock(record->mu);
  // A newer plan, a supersede or a hurry changes the generation, and an earlier take clears
  // first_planned_at, so a stale timer gets nothing.
  if (record->planner.generation != generation || !record->planner.first_planned_at) return std::nullopt;
  return take_pending_clip(record->planner);
}

}  // namespace

void save_cs2_auto_clip(const host::App& app, AutoClipRequest request) {
  save_now<Cs2>(app, std::move(request), "cs2");
}

void save_dota2_auto_clip(const host::App& app, AutoClipRequest request) {
  save_now<Dota2>(app, std::move(request), "dota2");
}

// The delay itself is waited out by the timer queue (see schedule_*); these bodies run
// once it has passed.
void save_cs2_auto_clip_later(const host::App& app, milliseconds, std::uint64_t generation) {
  // The record lock is released when take_if_current returns, so the save runs without it.
  if (auto request = take_if_current<Cs2>(app, generation)) save_cs2_auto_clip(app, std::move(*request));
}

void save_dota2_auto_clip_later(const host::App& app, milliseconds, std::uint64_t generation) {
  if (auto request = take_if_current<Dota2>(app, generation)) save_dota2_auto_clip(app, std::move(*request));
}

void schedule_cs2_save(const host::App& app, AutoClipPlan plan) {
  // The lambda copies app and plan, so it has its own values when it runs later.
  links_of(app)->clock()->run_after(app, plan.delay, [app, plan] { save_cs2_auto_clip_later(app, plan.delay, plan.generation); });
}

void schedule_dota2_save(const host::App& app, AutoClipPlan plan) {
  links_of(app)->clock()->run_after(app, plan.delay,
                                    [app, plan] { save_dota2_auto_clip_later(app, plan.delay, plan.generation); });
}

void schedule_cs2_save_now(const host::App& app, AutoClipRequest request) {
  // A zero delay runs the save through the clock instead of on the calling thread.
  links_of(app)->clock()->run_after(app, milliseconds(0),
                                    [app, request = std::move(request)] { save_cs2_auto_clip(app, request); });
}

void schedule_dota2_save_now(const host::App& app, AutoClipRequest request) {
  links_of(app)->clock()->run_after(app, milliseconds(0),
                                    [app, request = std::move(request)] { save_dota2_auto_clip(app, request); });
}

}  // namespace zentrova::gsi
