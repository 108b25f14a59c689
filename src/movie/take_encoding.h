// Take encoding: every take that the game filmed (a "video.mp4" and, when sound was recorded,
// an "audio.wav" in one take folder) becomes one finished shot file of a kill movie: cut into
// the speed segments of its planned shot, slow segments stretched, the sound faded at every
// join, scaled and cropped to the requested shape and quality, encoded H.264/AAC at 60 frames a
// second. The round movie's encode shares the finding of takes, the release wait, the sound
// check, the output sizes and the video filters.
//
// ffmpeg runs through an `FfmpegRun` that the job hands in: it runs one ffmpeg to its end and
// kills it when the job's cancel token is set.
//
// Threads: the movie job's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "movie/film_errors.h"
#include "movie/filming.h"
#include "movie/records.h"
#include "movie/requests.h"

namespace zentrova::movie {

// One take on disk.
struct TakeFiles {
  std::filesystem::path video;
  std::optional<std::filesystem::path> audio;
  bool operator==(const TakeFiles&) const = default;
};

// What the job hands the encoders: the output size and the video filter.
struct EncodeFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string filter;
};

// One speed segment of a shot, in seconds from the take's start.
struct ShotSegment {
  double start = 0;
  double end = 0;
  std::uint32_t slow = 1;
};

// Runs ffmpeg with these arguments to its end; true when it exited with 0.
using FfmpegRun = std::function<bool(const std::vector<std::string>& args)>;

// Every file (not folder) under the folder, at any depth, in the order the system lists them.
std::vector<std::filesystem::path> walk_files(const std::filesystem::path& folder);
// The takes under the folder in path order: every file named exactly "video.mp4", with the
// "audio.wav" beside it when that is a regular file.
std::vector<TakeFiles> find_takes(const std::filesystem::path& folder);
// True when no other process holds a file under the folder open (a write lease can be taken on
// each); true for an empty folder.
bool takes_readable(const std::filesystem::path& folder);
// Waits until `takes_readable` or `limit` has passed, looking every `step`.
void wait_takes_released(const std::filesystem::path& folder, Millis limit, Millis step, const CancelToken& cancel);

// The peak of 24-bit little-endian samples, 0..1.
double sound_peak(std::string_view samples);
// True when the WAVE file is audible (peak above 0.0001); files it cannot read as WAVE are
// judged by their size (more than 1024 bytes).
bool take_has_sound(const std::filesystem::path& audio);

std::pair<std::uint32_t, std::uint32_t> output_size(Shape shape, Quality quality);
std::optional<std::string> shape_filter(Shape shape, Quality quality);
std::string movie_video_filter(Shape shape, Quality quality);
std::string body_cam_filter(std::uint32_t width, std::uint32_t height);
// The job's format: the size and filter of the shape and quality, the body cam look appended.
EncodeFormat encode_format(const OutputOptions& output, bool body_cam);

// The speed segments of a planned shot against its take, and the shot's duration.
std::vector<ShotSegment> shot_segments(const PlannedShot& shot, const ShotTake& take);
double shot_seconds(const PlannedShot& shot, const ShotTake& take);
// The filter graph of a shot with steps; `with_audio` adds the sound's chain.
std::string shot_filter_graph(const std::vector<ShotSegment>& segments, std::uint32_t fps, const std::string& filter,
                              bool with_audio);
// ffmpeg's arguments for one shot (without the program).
std::vector<std::string> shot_arguments(const std::filesystem::path& video, const std::optional<std::filesystem::path>& audio,
                                        const PlannedShot& shot, const ShotTake& take, const std::string& filter,
                                        const std::filesystem::path& output);

// "shot_01.mp4" ... "shot_100.mp4".
std::string shot_file_name(std::size_t number);

// Encodes every take of a kill movie into the output folder; progress through `progress`.
// recordFailed when the takes do not match the shots, cancelled, encodeFailed.
FilmResult<std::vector<MovieShot>> encode_takes(const std::filesystem::path& takes_folder,
                                                const std::vector<PlannedShot>& plan,
                                                const std::vector<ShotTake>& shot_takes, const EncodeFormat& format,
                                                const std::filesystem::path& output_folder, const CancelToken& cancel,
                                                const FfmpegRun& run,
                                                const std::function<void(double fraction, std::uint32_t remaining)>& progress);

}  // namespace zentrova::movie
