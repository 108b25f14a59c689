// The movie job after reading: "preparing" (HLAE installed, the game closed, Steam started, a
// private copy of the demo), "skins" (a kill movie with chosen looks: the copy rewritten),
// "launching" (the game's settings backed up and raised, the game started under HLAE, the console
// connected and 15 of its settings saved), "recording" (the filming; the saved settings sent
// back), then the game closed and its settings restored, and "encoding" (the takes become the
// movie, filed in the clips folder).
//
// Clean-up: from the moment the job names its files, a `SettingsGuard` owns what must be undone:
// the game's process group (killed with SIGKILL), the settings backup (restored once the game has
// closed), the demo copy, the work folder with the takes and the camera script, an unfinished
// movie file or folder. Every way out (done, failed, cancelled) releases it. The saved console
// settings are sent back on every way out of the filming as well.
//
// Threads: the movie job's thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/clip_records.h"
#include "movie/job_reading.h"

namespace zentrova::movie {

// What a finished job gives: a round movie's clip or a kill movie's folder of shots, and a
// warning ("noSound", "skinsNotApplied").
struct MovieJobResult {
  std::optional<library::ClipEntry> clip;
  std::optional<Movie> movie;
  std::optional<std::string> warning;
};

// The console settings that the filming changes; their values are saved before and sent back after.
inline constexpr std::array<std::string_view, 15> kSavedConsoleSettings{
    "cl_draw_only_deathnotices",       "cl_drawhud_force_deathnotices",   "cl_drawhud",
    "cl_trueview_show_status",         "volume",                          "snd_mute_losefocus",
    "voice_enable",                    "tv_listen_voice_indices",         "tv_listen_voice_indices_h",
    "spec_show_xray",                  "cl_teamid_overhead_mode",         "cl_show_observer_crosshair",
    "cl_hud_telemetry_frametime_show", "cl_hud_telemetry_ping_show",      "cl_hud_telemetry_net_misdelivery_show"};

// "zentrova_movie_" and 24 lower-case hexadecimal digits from the kernel's random generator.
std::string random_movie_name();

// True when the cosmetics change nothing: no weapon, no knife, no agent, no gloves with a finish.
bool cosmetics_empty(const Cosmetics& cosmetics);

// Each span as (0, its length in seconds): every take starts at its span's start.
std::vector<std::pair<double, double>> ticks_to_seconds(const std::vector<TickSpan>& spans);

// The game's window for the output: 1080 or 1440 high, 16:9 (4:3 for "4x3" and "stretch").
WindowSize job_window_size(const OutputOptions& output);

// Creates `copy` as a new file (never an existing one: recordFailed) and copies the demo into it
// (recordFailed when the demo cannot be opened, diskFull when the copy fails, cancelled).
// `created` is set as soon as the new file exists.
JobStatus copy_demo(const fs::path& demo, const fs::path& copy, const JobCancel& cancel, bool& created);

// Waits until the game is gone or the time has passed.
void wait_for_cs2_exit(const JobEnvironment& env);

// Preparing to encoding, for what reading found.
JobResult<MovieJobResult> film_movie(const MovieJob& request, const demos::Cs2Install& install, const ReadMovie& read,
                                     const JobContext& job);

}  // namespace zentrova::movie
