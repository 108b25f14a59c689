// The round movie's encode: every take cut to the length of its part, the sound faded for 20 ms at
// each end, the takes joined in order, the movie's filter and the watermark applied, one MP4
// encoded with ffmpeg's progress on standard output, which a watcher thread follows while the
// encoder reports the fraction done and the seconds left.
//
// Threads: the movie job's thread; the encode owns one progress watcher thread and joins it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "movie/film_errors.h"
#include "movie/filming.h"
#include "movie/round_filming.h"
#include "movie/take_encoding.h"
#include "recorder/settings.h"

namespace zentrova::movie {

// The watermark image and its corner.
struct MovieWatermark {
  std::filesystem::path image;
  recorder::Corner corner = recorder::Corner::middle_left;
};

// ffmpeg's arguments for a round movie, and whether a take's own sound is in it.
struct MovieEncode {
  std::vector<std::string> args;
  bool sound = false;
};

// The filter graph of `parts` seconds of takes, the movie's filter (empty: "null") and the
// watermark's filter (empty: none).
std::string movie_filter_graph(const std::vector<double>& parts, const std::string& filter, const std::string& watermark);

// The command line for the takes under the folder, one per part (its length in seconds).
// recordFailed when the takes and the parts differ in number.
FilmResult<MovieEncode> movie_arguments(const std::filesystem::path& takes_folder, const std::vector<double>& parts,
                                        const EncodeFormat& format, const std::optional<MovieWatermark>& watermark,
                                        const std::filesystem::path& output);

// The parts of a round movie: the length of each span in seconds (ticks / 64).
std::vector<double> round_parts(const std::vector<TickSpan>& spans);

// The fraction of the movie encoded after `seconds` of output: seconds / total, the total at least
// 0.001, limited to [0, 1].
double encode_fraction(double seconds, double total);

// The watermark of a round movie: the carried picture in the local data folder's "assets", at
// the middle of the left edge; nothing when it cannot be put there.
std::optional<MovieWatermark> round_movie_watermark();

struct MovieEncodeHooks {
  std::string program;                                   // empty: platform::ffmpeg_path()
  std::chrono::milliseconds poll{250};                   // between progress reports
  std::function<double()> elapsed_seconds;               // empty: a monotonic clock from the start
};

// Encodes the round movie into `output`: true when a take contributed its own sound. Progress
// goes to `progress` (fraction 0 at the start, then growing fractions with the seconds left once
// known, then 1 and 0 seconds). recordFailed when the takes and parts differ in number;
// encodeFailed when ffmpeg cannot start or fails; cancelled when the token is set (ffmpeg is
// killed at once). On any failure the output file is removed.
FilmResult<bool> encode_movie(const std::filesystem::path& takes_folder, const std::vector<double>& parts,
                              const EncodeFormat& format, const std::optional<MovieWatermark>& watermark,
                              const std::filesystem::path& output, const CancelToken& cancel,
                              const FilmProgress& progress, const MovieEncodeHooks& hooks = {});

}  // namespace zentrova::movie
