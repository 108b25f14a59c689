// The movie job's first stages: "checking" (Steam and the game installed, no FACEIT client, a
// left-over settings backup put back), "waiting" (only while the game runs) and "reading" (the
// demo's summary, the local account, the round or the shots to film, the film's length and the
// free space it needs). Nothing here touches the game or writes a file, apart from restoring a
// left-over backup.
//
// Threads: the movie job's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "demos/round_score.h"
#include "demos/summary.h"
#include "movie/filming.h"
#include "movie/job_environment.h"
#include "movie/records.h"
#include "movie/requests.h"
#include "movie/round_filming.h"

namespace zentrova::movie {

// What a job was asked for.
struct MovieJob {
  fs::path demo_path;
  OutputOptions output;
  MovieRequest request;
  // The inspected demo's summary when it is the demo to film (then it is not read again).
  std::shared_ptr<const demos::DemoSummary> summary;
};

// Fixed at the end of reading; every later progress record carries it.
struct ProgressContext {
  std::optional<std::uint32_t> round;
  std::string label;
  std::string map;
};

using ProgressSink = std::function<void(const JobProgress&)>;

// What the job's stages share: the environment, the cancel flag, the progress sink.
struct JobContext {
  const JobEnvironment& env;
  JobCancel& cancel;
  ProgressSink sink;
  // Keeps the Steam client that the job started (it stays after the job).
  std::function<void(std::unique_ptr<platform::ChildProcess>)> keep_steam;

  void report(const JobProgress& progress) const {
    if (sink) sink(progress);
  }
  void report_stage(std::string stage) const;
};

// A progress record of a stage with the context's round, label and map, all else absent.
JobProgress stage_progress(const ProgressContext& context, std::string stage);

// What reading found, for the later stages.
struct ReadMovie {
  std::shared_ptr<const demos::DemoSummary> summary;
  PlayerId account = 0;
  fs::path clips_root;
  ProgressContext context;
  double film_seconds = 0;
  // A kill movie.
  std::vector<PlannedShot> plan;
  std::vector<ShotTake> takes;
  // A round movie.
  std::optional<demos::PlayerRound> round;
  std::vector<TickSpan> spans;
};

// "checking" and, while the game runs, "waiting"; then a left-over settings backup is restored.
// Errors: steamMissing, cs2Missing, faceitRunning, cancelled, settingsFailed.
JobResult<demos::Cs2Install> check_machine(const JobContext& job);

// "reading". Errors: demoUnreadable, cancelled, playerNotInDemo, nothingToFilm, steamMissing,
// encodeFailed (no clips folder), diskFull.
JobResult<ReadMovie> read_movie(const MovieJob& request, const demos::Cs2Install& install, const JobContext& job);

// The round numbered `round` of the player's scored rounds, when it has two kills or a clutch.
std::optional<demos::PlayerRound> chosen_round(const demos::DemoSummary& summary, PlayerId player, std::uint32_t round);

// The ticks a round movie takes: 5 s before the first kill (not before the round's start) to 3 s
// after the last (not more than 2 s after the round's end), at least 1 s.
std::pair<std::uint32_t, std::uint32_t> round_clip_span(const demos::PlayerRound& round);

// A round movie seeks to 96 ticks before each span; spans closer than that are joined, so that a
// seek never lands before the end of the span it leaves (which would play that end again).
inline constexpr std::uint32_t kSpanSeekLead = 96;
std::vector<TickSpan> keep_seek_gap(std::vector<TickSpan> spans);

// One place that needs free space.
struct SpaceNeed {
  fs::path path;
  std::uint64_t bytes = 0;
};
using AvailableBytes = std::function<std::optional<std::uint64_t>(const fs::path&)>;

// The space a film of `seconds` needs: in the game's folder (the demo copy, the takes) and in the
// clips folder (the movie).
std::vector<SpaceNeed> film_space_needs(const fs::path& csgo, std::uint64_t demo_bytes, const fs::path& clips,
                                        double seconds, Quality quality);

// Whether every file system has room: the needs of paths on one file system (the same device)
// add up. A path whose file system cannot be told or asked counts as having room.
bool check_free_space(const std::vector<SpaceNeed>& needs, const AvailableBytes& available);

}  // namespace zentrova::movie
