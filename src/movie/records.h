// The movie maker's records as the front end sees them: the kill list with its suggested
// choices ("demo_movie_kills"), the plan of shots ("demo_movie_plan"), and the job's progress
// with the finished movie ("demo-movie://progress", "demo_movie_status").
//
// Every record writes every key in its documented order; an absent value is null, and so is a
// floating-point value that is not finite. Enumerations are written as their fixed texts. Player
// ids are written as decimal text.
//
// Demo ticks run at 64 a second throughout the movie maker.
//
// Threads: plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "demos/summary.h"
#include "library/clip_records.h"

namespace zentrova::movie {

using demos::PlayerId;

inline constexpr std::uint32_t kTicksPerSecond = 64;

// A double as JSON: null when it is not finite.
Json finite_or_null(double value);

// One kill of the chosen player, with its context in the round, its rating and what its kill
// line tells (lines.h fills it).
struct DemoKill {
  std::string id;                 // "{tick}-{victim}"
  std::uint32_t round = 0;
  std::uint32_t tick = 0;
  double seconds_in_round = 0;    // from the round's start; 0 when the kill lies before it
  PlayerId victim = 0;            // written as decimal text
  std::string victim_name;        // empty when the demo has no name for the victim
  std::string weapon;             // without a leading "weapon_"
  bool headshot = false;
  bool no_scope = false;
  bool through_smoke = false;
  bool in_air = false;            // the killer was in the air
  bool blind = false;             // the killer was blinded
  std::uint32_t mates_alive = 1;  // the killer's side alive at the kill, the killer included
  std::uint32_t foes_alive = 1;   // the other side alive just before the kill, the victim included
  std::uint32_t nth_in_round = 1;
  std::uint32_t round_kills = 1;
  double score = 0;
  bool bullet = false;            // may be filmed with the bullet camera
  double hit_height = 1.0;        // where the victim was hit, 1.0 at the head

  Json to_json() const;
  bool operator==(const DemoKill&) const = default;
};

// The camera wanted for a chosen kill. Requests may name `victim` "cinematic"; it is always
// written "victim".
enum class KillCamera : std::uint8_t { player, victim, bullet };
std::string_view kill_camera_name(KillCamera camera);

// One kill chosen for a movie, with how to film it.
struct KillChoice {
  std::string id;  // a DemoKill id
  KillCamera camera = KillCamera::player;
  bool slow = false;

  Json to_json() const;
  bool operator==(const KillChoice&) const = default;
};

// "demo_movie_kills": {"kills","suggested"}.
struct KillList {
  std::vector<DemoKill> kills;
  std::vector<KillChoice> suggested;

  Json to_json() const;
};

enum class ShotKind : std::uint8_t { reveal, action, replay };
enum class ShotCamera : std::uint8_t { eyes, bullet };
std::string_view shot_kind_name(ShotKind kind);
std::string_view shot_camera_name(ShotCamera camera);

// One speed step of a shot: from the end of the previous step (or the shot's start) up to
// `to_tick`, the demo plays `slow` times slower than real time (1 is real time).
struct ShotStep {
  std::uint32_t to_tick = 0;
  std::uint32_t slow = 1;

  Json to_json() const;
  bool operator==(const ShotStep&) const = default;
};

// One shot of a plan: a span of demo ticks seen through one player's eyes (or the bullet
// camera), with its speed steps and the kills it shows.
struct PlannedShot {
  ShotKind kind = ShotKind::action;
  ShotCamera camera = ShotCamera::eyes;
  PlayerId subject = 0;            // whose view; the shooter for a bullet shot
  std::uint32_t round = 0;
  std::uint32_t start_tick = 0;
  std::uint32_t end_tick = 0;
  std::optional<PlayerId> target;  // the victim a bullet flies to; written "" when absent
  double aim = 1.0;                // the bullet camera's arrival height on the victim
  std::optional<std::uint32_t> kill_tick;
  std::vector<ShotStep> steps;     // empty: real time throughout; the last step ends at end_tick
  double seconds = 0;              // playback length, steps included
  std::vector<std::string> kills;  // ids of the kills the shot shows

  Json to_json() const;
  bool operator==(const PlannedShot&) const = default;
};

Json plan_to_json(const std::vector<PlannedShot>& plan);

// One filmed shot of a finished kill movie.
struct MovieShot {
  std::string path;
  double seconds = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double speed = 1.0;
  ShotKind kind = ShotKind::action;
  ShotCamera camera = ShotCamera::eyes;
  std::uint32_t round = 0;
  std::uint32_t kills = 0;
  bool sound = false;

  Json to_json() const;
};

// A finished kill movie.
struct Movie {
  std::string map;
  std::string player;  // the filmed player's id as decimal text
  std::string player_name;
  std::vector<MovieShot> shots;

  Json to_json() const;
};

// The movie job's state as the front end sees it. Before the first job: "stage" empty and every
// other field absent.
struct JobProgress {
  std::string stage;  // "checking" ... "encoding", then "done", "failed" or "cancelled"
  std::optional<double> fraction;
  std::optional<std::uint32_t> remaining_seconds;
  std::optional<std::string> warning;
  std::optional<std::string> error;
  std::optional<std::string> failed_at;
  std::optional<std::uint32_t> round;
  std::optional<std::string> label;
  std::optional<std::string> map;
  std::optional<library::ClipEntry> clip;
  std::optional<Movie> movie;

  Json to_json() const;
};

// "demo_movie_movie_players": one player of the demo with kills.
struct MoviePlayer {
  PlayerId steam_id = 0;
  std::string name;
  bool you = false;
  std::uint64_t kills = 0;

  Json to_json() const;
};

}  // namespace zentrova::movie
