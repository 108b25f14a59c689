// Where finished movies go and how a round movie joins the clip library: the output names in
// the clips root, the move of the finished part file to its name (never over another file), and
// the filing itself: the poster and first details (the library's own writers), the title, game
// and watermark in the details sidecar, and an events sidecar with a marker at each of the
// player's kills. A filing that fails leaves neither the movie nor any of its sidecars behind.
//
// Threads: the movie job's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demos/round_score.h"
#include "gsi/records.h"
#include "library/clip_records.h"
#include "movie/film_errors.h"
#include "movie/round_filming.h"
#include "recorder/settings.h"

namespace zentrova::movie {

// The local time written "%Y-%m-%d_%H-%M-%S", the stamp of output names.
std::string file_stamp();
std::string file_stamp(std::chrono::system_clock::time_point at);

// "Zentrova_Demo_{stamp}.mp4" directly in the clips root.
std::filesystem::path round_movie_path(const std::filesystem::path& clips_root, std::string_view stamp);
// The movie's path while it is encoded: "mp4.part" in place of "mp4".
std::filesystem::path movie_part_path(const std::filesystem::path& movie);
// "movies/Zentrova_Movie_{stamp}" in the clips root: the shot files of a kill movie.
std::filesystem::path kill_movie_folder(const std::filesystem::path& clips_root, std::string_view stamp);

// Moves the finished part file to the movie's name without replacing anything: when that name,
// or a sidecar of it, is taken, the next free one ("..._2.mp4", "..._3.mp4", up to 100). The
// name it got; encodeFailed when it cannot be moved (the part file is then removed).
FilmResult<std::filesystem::path> finish_movie_file(const std::filesystem::path& part,
                                                    const std::filesystem::path& movie);

// The clip's title: the round's label ("BodyCam · " before it for the body cam look), then
// " · " and the map's display name unless the map name is blank.
std::string movie_title(const demos::PlayerRound& round, std::string_view map, bool body_cam);

// Where a demo tick lies in a movie of these spans, in milliseconds: the spans before it count
// whole, the span holding it up to the tick; a tick before a span's start counts nothing more.
std::uint64_t movie_offset_ms(const std::vector<TickSpan>& spans, std::uint32_t tick);

// The events sidecar's markers: one "kill" (or "headshot") per kill of the round at clip time +
// its offset, and from the third kill on a second marker "multiKill" ("ace" from the fifth).
gsi::EventHistory kill_markers(const demos::PlayerRound& round, const std::vector<TickSpan>& spans,
                               std::uint64_t clip_ms);

struct FilingHooks {
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
  std::function<void()> after_sidecars;  // tests: runs between the sidecars and the entry
  std::function<void()> details_read;    // tests: runs between the details' read and their write
};

// Files the movie at `clip` in the library and answers its entry; its details are read, changed
// and written under the clip's details lock. encodeFailed when the clip file is gone or its
// details cannot be written; the movie, its poster and sidecars are then removed too.
FilmResult<library::ClipEntry> save_movie_clip(const std::filesystem::path& clip, std::string_view map,
                                               const demos::PlayerRound& round, const std::vector<TickSpan>& spans,
                                               std::optional<recorder::Corner> watermark, bool body_cam,
                                               const FilingHooks& hooks = {});

// The round movie's whole filing: `finish_movie_file`, then `save_movie_clip` on the name it got.
FilmResult<library::ClipEntry> file_round_movie(const std::filesystem::path& part, const std::filesystem::path& movie,
                                                std::string_view map, const demos::PlayerRound& round,
                                                const std::vector<TickSpan>& spans,
                                                std::optional<recorder::Corner> watermark, bool body_cam,
                                                const FilingHooks& hooks = {});

}  // namespace zentrova::movie
