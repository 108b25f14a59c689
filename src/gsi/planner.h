// The automatic clip planner: decides when a growing highlight becomes a clip. The handlers
// describe the highlight so far with a key, a count and a request; a newer plan of the same
// highlight replaces the older one, a different highlight hands the pending one over at once,
// and a death or the end of a round or match brings the save forward.
//
// Threads: `plan_auto_clip`, `take_pending_clip`, `supersede_pending` and `hurry_pending` run
// with the game's record lock held. The save bodies run on short-lived threads (the game
// clock's `run_after`) and take the lock only to take the pending request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "gsi/records.h"
#include "host/app.h"

namespace zentrova::gsi {

struct AutoClipPlan {
  std::chrono::milliseconds delay{0};
  std::uint64_t generation = 0;
};

std::optional<AutoClipPlan> plan_auto_clip(AutoClipPlanner& planner, const std::string& key, std::uint32_t count,
                                           std::uint32_t min_count, MonoTime now, std::chrono::milliseconds wait,
                                           std::chrono::milliseconds cap, AutoClipRequest request);

std::optional<AutoClipRequest> take_pending_clip(AutoClipPlanner& planner);

// Superseding: a pending request under another key is taken out (the generation moves on) and
// returned, for the caller to save at once.
std::optional<AutoClipRequest> supersede_pending(AutoClipPlanner& planner, const std::string& key);

// Hurrying: with a request pending, the generation moves on and the delay of the new save is
// returned: the time left until the request's end, at least 2 s, plus 0.5 s.
std::optional<AutoClipPlan> hurry_pending(AutoClipPlanner& planner, std::uint64_t wall_now_ms);

// Save bodies of the two games: now, and later when the plan is still current.
void save_cs2_auto_clip(const host::App& app, AutoClipRequest request);
void save_cs2_auto_clip_later(const host::App& app, std::chrono::milliseconds delay, std::uint64_t generation);
void save_dota2_auto_clip(const host::App& app, AutoClipRequest request);
void save_dota2_auto_clip_later(const host::App& app, std::chrono::milliseconds delay, std::uint64_t generation);

// Starts the save-later body of a game on the clock's delayed-work thread.
void schedule_cs2_save(const host::App& app, AutoClipPlan plan);
void schedule_dota2_save(const host::App& app, AutoClipPlan plan);
void schedule_cs2_save_now(const host::App& app, AutoClipRequest request);
void schedule_dota2_save_now(const host::App& app, AutoClipRequest request);

}  // namespace zentrova::gsi
