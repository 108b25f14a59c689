// "demo_movie_valve_matches": the signed-in Steam user's recent matchmaking matches. The command
// starts this program again as the Valve helper (valve_helper.h), waits for it on the state's
// match-list thread (`DemoMovie::valve_lists`, valve_runs.h: one run at a time, never a task
// worker or a blocking-pool thread; asked every 200 ms, killed after 60 s), reads and deletes its
// result file, checks every replay URL, and keeps the usable ones in `valve_urls` for the replay
// download. Requests that come during a run are answered together by the next one.
//
// The Steam client library is "libsteam_api.so" in the "steam" folder beside the program, else
// the file named by ZENTROVA_STEAM_API; never a path fixed at build time or the working folder.
//
// Threads: `run_valve_helper` and `list_valve_matches` block (the match-list thread);
// `valve_matches` never waits; the rest on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "demos/demo_movie.h"
#include "demos/errors.h"
#include "demos/valve_records.h"
#include "demos/valve_runs.h"

namespace zentrova::demos {

inline constexpr const char* kSteamApiLibrary = "libsteam_api.so";
inline constexpr const char* kSteamApiVariable = "ZENTROVA_STEAM_API";

// <resource folder>/steam/libsteam_api.so when it is a file, else $ZENTROVA_STEAM_API (empty
// when unset; not checked here).
std::filesystem::path steam_api_dll_path(const std::filesystem::path& resource_dir);
// The folder of the running program (empty when it cannot be told).
std::filesystem::path resource_dir();

// The error code of a helper's error word; anything unknown is gc_timeout.
DemoError valve_error_code(std::string_view word);

// Each match with the i-th URL when `is_replay_url` accepts it ("available" then), else none.
std::vector<ValveMatch> collect_valve_matches(std::vector<ValveMatch> matches,
                                              const std::vector<std::optional<std::string>>& urls);

struct HelperRun {
  std::filesystem::path program;  // the executable to start in helper mode
  std::chrono::milliseconds wait{60000};
  std::chrono::milliseconds poll{200};
  CancelToken stop;  // set: the helper is killed at the next poll ("gcTimeout")
};

// Starts the helper with the library and "<folder>/valve-matches-<pid>.json" and waits for it.
DemoResult<std::vector<ValveMatch>> run_valve_helper(const std::filesystem::path& library,
                                                     const std::filesystem::path& folder, const HelperRun& run);

// One run of the command: the helper's list; replaces `valve_urls` on success.
DemoResult<std::vector<ValveMatch>> list_valve_matches(DemoMovie& movie, const CancelToken& stop);

// The command: queues a run on `movie.valve_lists` and answers `reply` from it, never waiting.
void valve_matches(DemoMovie& movie, ValveListRuns::Reply reply);

}  // namespace zentrova::demos
