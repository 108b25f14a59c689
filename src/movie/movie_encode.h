// The round movie's encode: every take cut to the length of its part, the sound faded for 20 ms at
// each end, the takes joined in order, the movie's filter and the watermark applied, one MP4
// encoded with ffmpeg's progress on standard output.
//
// Threads: the movie job's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "movie/film_errors.h"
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

}  // namespace zentrova::movie
