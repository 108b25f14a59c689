// Round movie filming: one player's round, cut into tick spans, filmed in one playback. Every
// command of the movie is scheduled with "mirv_cmd addAtTick" before the first seek; each span
// records from its start to its end, whose command jumps to just before the next span; after the
// last one the demo pauses and "zentrova_movie_finished" is echoed. One take per span.
//
// Threads: the movie job's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "movie/console.h"
#include "movie/filming.h"

namespace zentrova::movie {

// One part of a round movie, in demo ticks; lists are in ascending order.
struct TickSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// The round movie's estimate of the seconds left: from a baseline taken at the first report.
class RemainingEstimate {
 public:
  // Nothing to report when the fraction did not grow; otherwise the fraction and, once the
  // movie has moved 5% and 5 seconds past the baseline, the seconds left (rounded up).
  std::optional<std::pair<double, std::optional<std::uint32_t>>> next(double fraction, double elapsed_seconds);

 private:
  double last_ = 0;
  std::optional<std::pair<double, double>> baseline_;  // elapsed seconds, fraction
};

// The seconds of the movie (the spans played one after another, 64 ticks a second) that lie
// before the demo's `tick`.
double movie_seconds_at(const std::vector<TickSpan>& spans, std::uint32_t tick);

// The fraction of the movie filmed when the demo is at `tick`.
double round_fraction(const std::vector<TickSpan>& spans, std::uint32_t tick);

// The account id of a SteamID64 (0 below the first one).
std::uint64_t account_id(PlayerId steam_id);

// Films the spans. `body_cam` films through the camera script's mode 1 when the player has a
// slot. nothingToFilm for no span; recordFailed, recordTimedOut, cancelled, console codes.
FilmStatus film_round(ConsoleConnection& console, PlayerId player, const SlotTable& slots,
                      const std::vector<TickSpan>& spans, const std::filesystem::path& takes_folder, Voice voice,
                      bool body_cam, const std::filesystem::path& camera_script, const CancelToken& cancel,
                      const FilmHooks& hooks = {});

}  // namespace zentrova::movie
