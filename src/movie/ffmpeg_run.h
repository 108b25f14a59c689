// The movie encoders' way of running ffmpeg: one child to its end, its messages discarded, killed
// (and reaped) as soon as the job's cancel token is set, so a cancel never waits for an encode.
// Built on the shared ffmpeg runner (media/ffmpeg_runner.h).
//
// Threads: the movie job's thread; the token may be set from any thread.
#pragma once

#include <string>

#include "core/cancel.h"
#include "movie/take_encoding.h"

namespace zentrova::movie {

// Runs `program` (ffmpeg) with the arguments; false when it could not start, failed, or was
// killed by a cancel.
FfmpegRun cancellable_ffmpeg(std::string program, CancelToken cancel);

}  // namespace zentrova::movie
