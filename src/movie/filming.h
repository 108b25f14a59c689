// Shot filming: a plan becomes recordings inside the running game, through the game console
// (console.h) and HLAE's commands: "mirv_streams" records, "mirv_cmd addAtTick" runs commands
// at demo ticks, "mirv_script_load"/"mirv_script_exec" drive the camera script (camera_script.h)
// and "mirv_campath print" tells the current tick.
//
// A kill movie films each planned shot as one recording, with a seek before each; a round movie
// (round_filming.h) films its spans in one playback and shares the command lists, the voice
// commands, the tick schedule and the waits of this module. HLAE writes each recording (from
// "mirv_streams record start" to "record end") as one take folder in the takes folder.
//
// Threads: everything runs on the movie job's thread; the cancel token is set from elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "movie/console.h"
#include "movie/film_errors.h"
#include "movie/records.h"
#include "movie/requests.h"

namespace zentrova::movie {

// Texts the filming watches on the console.
inline constexpr std::string_view kSeekDone = "Demo Skipping finished";
inline constexpr std::string_view kShotDone = "zentrova_shot_done";
inline constexpr std::string_view kMovieFinished = "zentrova_movie_finished";

// A player's slot: the entity index of the player's controller (the demo summary's `slots`).
using SlotTable = std::map<PlayerId, std::uint32_t>;

// One shot of a kill movie as the game films it.
struct ShotTake {
  std::size_t index = 0;          // the position of its planned shot in the plan
  std::string camera_command;     // "mirv_script_exec zvaCam(...)"
  std::string spectator_command;  // "spec_player N; spec_mode M"
  std::uint32_t start_tick = 0;
  std::uint32_t end_tick = 0;
  std::uint32_t frame_rate = 60;  // 60 times the shot's largest slow factor
  bool first_person = true;
  bool operator==(const ShotTake&) const = default;
};

// The take of a planned shot; none when its subject has no slot. A bullet shot whose target has
// a slot and which has a kill tick gets the bullet camera; every other shot is first-person.
std::optional<ShotTake> shot_take(const PlannedShot& shot, std::size_t index, const SlotTable& slots);
// The takes of a plan, in plan order, shots without a slot left out.
std::vector<ShotTake> shot_takes(const std::vector<PlannedShot>& plan, const SlotTable& slots);

// How many frames the game draws per frame of the recording: 12 at 60 (720 drawn for the blur
// sampler), otherwise frame rate / 60.
double frame_factor(std::uint32_t frame_rate);

// Commands to run at demo ticks, each tick's in the order added.
using TickSchedule = std::map<std::uint32_t, std::vector<std::string>>;

// The schedule of one recording from `start` to `end`: `repeat` before, at and after the start
// and every 24 ticks while recording, the recording's start at `start`, `end_command` at `end`.
void add_recording_schedule(TickSchedule& schedule, std::uint32_t start, std::uint32_t end, std::string_view repeat,
                            std::string_view end_command);
// One "mirv_cmd addAtTick T "a; b"" per tick, in tick order.
std::vector<std::string> schedule_commands(const TickSchedule& schedule);

// "voice_enable 1" (not when off) and the two listen masks for a player's bit (slot - 1).
std::vector<std::string> voice_commands(Voice voice, bool has_slot, std::uint32_t bit);
// The twelve commands that clean the game's picture, sent first by both kinds of filming.
std::vector<std::string> common_setup_commands();
// The five commands that set up HLAE's recording into the takes folder; recordFailed when the
// folder's path cannot be quoted for the console.
FilmResult<std::vector<std::string>> recording_setup_commands(const std::filesystem::path& takes);
// The six commands of the blur sampler.
std::vector<std::string> motion_blur_commands();

// The filming's waits. The defaults are the real ones; tests shorten them.
struct FilmTimings {
  Millis seek_deadline{45000};
  Millis seek_line_wait{2000};
  Millis settle{600};
  Millis poll{700};
  Millis tick_query{3000};
  double shot_allowance = 6;  // a shot may take this many times its demo time (frame factor applied)
  Millis shot_extra{60000};   // ... plus this
  // A round movie's waits.
  Millis round_seek_wait{30000};   // the first seek's confirmation
  Millis round_settle{800};        // after it
  Millis round_poll{1000};         // between tick queries
  Millis round_extra{180000};      // the movie may take six times its demo time plus this
  Millis round_per_span{30000};    // ... plus this per span
};

// The recording stage's progress: a fraction in [0, 1] and, when known, the seconds left.
using FilmProgress = std::function<void(double fraction, std::optional<std::uint32_t> remaining_seconds)>;

struct FilmHooks {
  FilmTimings timings;
  FilmProgress progress;         // may be empty
  std::function<void()> focus;   // brings the game to the front; empty: `focus_game_window`

  void report(double fraction, std::optional<std::uint32_t> remaining_seconds) const {
    if (progress) progress(fraction, remaining_seconds);
  }
  void bring_game_forward() const;
};

// Films a kill movie: the 24 set-up commands (the picture, the recording, the blur sampler, the
// camera script), the voice commands (all players when `voice`), then `film_shots`.
FilmStatus film_kill_movie(ConsoleConnection& console, const std::vector<ShotTake>& takes,
                           const std::filesystem::path& takes_folder, const std::filesystem::path& camera_script,
                           bool voice, const CancelToken& cancel, const FilmHooks& hooks = {});

// Films each shot: its commands and schedule, a seek to 96 ticks before it, the wait for the
// seek, resume, and the wait for its end; progress from the demo tick on the way.
FilmStatus film_shots(ConsoleConnection& console, const std::vector<ShotTake>& takes, std::string_view voice_text,
                      const CancelToken& cancel, const FilmHooks& hooks = {});

// Brings the game's window (class "SDL_app") to the front; nothing without a display.
void focus_game_window();

// Sends each command in order; cancelled before any when the token is set.
FilmStatus send_all_commands(ConsoleConnection& console, const std::vector<std::string>& commands,
                             const CancelToken& cancel);

}  // namespace zentrova::movie
