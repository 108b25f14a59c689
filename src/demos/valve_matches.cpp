/*
 * Runs the helper process and turns its result file into the match list. list_valve_matches finds
 * the Steam library and a result folder. run_valve_helper starts this program in helper mode and
 * polls it until it exits, its deadline passes or stop is set, then parses the file.
 * collect_valve_matches keeps only URLs that is_replay_url accepts, and list_valve_matches stores
 * them in valve_urls for the replay download.
 */
#include "demos/valve_matches.h"

#include <unistd.h>

#include <cstdlib>

#include "core/folders.h"
#include "core/fs.h"
#include "demos/valve_helper.h"
#include "platform/child_process.h"

namespace zentrova::demos {

namespace fs = std::filesystem;

fs::path resource_dir() {
  std::error_code ec;
  // Any error yields an empty path, which makes steam_api_dll_path skip the copy beside the
  // program.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

fs::path steam_api_dll_path(const fs::path& resources) {
  if (!resources.empty()) {
    fs::path carried = resources / "steam" / kSteamApiLibrary;
    if (names_regular_file(carried)) return carried;
  }
  const char* configured = std::getenv(kSteamApiVariable);
  return configured ? fs::path(configured) : fs::path();
}

DemoError valve_error_code(std::string_view word) {
  if (word == "gcBusy") return DemoError::gc_busy;
  if (word == "unsupported") return DemoError::unsupported;
  if (word == "steamSignedOut") return DemoError::steam_signed_out;
  if (word == "steamNotRunning") return DemoError::steam_not_running;
  if (word == "steamLibraryMissing") return DemoError::steam_library_missing;
  return DemoError::gc_timeout;
}

std::vector<ValveMatch> collect_valve_matches(std::vector<ValveMatch> matches,
                                              const std::vector<std::optional<std::string>>& urls) {
  for (std::size_t i = 0; i < matches.size(); ++i) {
    std::optional<std::string> url;
    // A missing or rejected URL leaves the match listed but unavailable; URLs beyond the match
    // count are ignored.
    if (i < urls.size() && urls[i] && is_replay_url(*urls[i])) url = urls[i];
    matches[i].available = url.has_value();
    matches[i].url = std::move(url);
  }
  return matches;
}

DemoResult<std::vector<ValveMatch>> run_valve_helper(const fs::path& library, const fs::path& folder,
                                                     const HelperRun& run) {
  if (!names_regular_file(library)) return DemoError::steam_library_missing;
  if (run.program.empty()) return DemoError::steam_library_missing;
  if (!ensure_dir(folder)) return DemoError::gc_timeout;
  // The pid keeps separate running instances apart, and removing the file first means only what
  // this helper writes can be read.
  const fs::path result = folder / ("valve-matches-" + std::to_string(::getpid()) + ".json");
  std::error_code ec;
  fs::remove(result, ec);

  platform::SpawnOptions spawn;
  spawn.argv = {run.program.string(), std::string(kValveHelperSwitch), library.string(), result.string()};
  spawn.inherit_stderr = true;  // the helper's diagnostic line reaches ours
  auto child = platform::spawn_child(spawn);
  if (!child) return DemoError::steam_library_missing;

  const auto deadline = std::chrono::steady_clock::now() + run.wait;
  while (!(*child)->try_wait()) {
    // wait_for both paces the poll and returns true once stop is set; either way the child is
    // killed and then reaped.
    if (std::chrono::steady_clock::now() >= deadline || run.stop.wait_for(run.poll)) {
      (*child)->kill();
      (*child)->wait();
      return DemoError::gc_timeout;
    }
  }

  // The exit code is not consulted: a missing or unparseable file becomes gc_timeout.
  auto text = read_file(result);
  if (!text) return DemoError::gc_timeout;
  fs::remove(result, ec);
  auto parsed = HelperResult::parse(*text);
  if (!parsed) return DemoError::gc_timeout;
  if (parsed->error) return valve_error_code(*parsed->error);
  return collect_valve_matches(std::move(parsed->matches), parsed->urls);
}

DemoResult<std::vector<ValveMatch>> list_valve_matches(DemoMovie& movie, const CancelToken& stop) {
  const fs::path library = steam_api_dll_path(resource_dir());
  auto folder = app_data_subdir("valve");
  if (!folder) return DemoError::gc_timeout;
  HelperRun run{movie.options.helper_program, movie.options.helper_wait, movie.options.helper_poll, stop};
  if (run.program.empty()) {
    std::error_code ec;
    // Without a configured program, the running binary is started again as the helper.
    run.program = fs::read_symlink("/proc/self/exe", ec);
  }
  auto listed = run_valve_helper(library, *folder, run);
  if (!listed) return listed;
  std::map<std::string, std::string> urls;
  for (const auto& m : *listed)
    if (m.url) urls[m.match_id] = *m.url;
  // Replaced whole, so URLs of matches no longer listed disappear; a failed run returns earlier
  // and leaves the previous map.
  movie.valve_urls.with([&](auto& held) { held = std::move(urls); });
  return listed;
}

void valve_matches(DemoMovie& movie, ValveListRuns::Reply reply) {
  // The run reaches the state through a plain reference: the queue that runs it is part of the
  // state and joins its thread before the state goes.
  movie.valve_lists.request([&movie](const CancelToken& stop) { return list_valve_matches(movie, stop); },
                            std::move(reply));
}

}  // namespace zentrova::demos
