/*
 * Builds the FfmpegRun that starts one ffmpeg child per call and polls it until it exits or the
 * cancel token is set; a nonzero exit status counts as failure.
 */
#include "movie/ffmpeg_run.h"

#include <chrono>

#include "core/log.h"
#include "media/ffmpeg_runner.h"

namespace zentrova::movie {

FfmpegRun cancellable_ffmpeg(std::string program, CancelToken cancel) {
  return [program = std::move(program), cancel](const std::vector<std::string>& args) {
    media::FfmpegCommand command;
    command.program = program;
    command.args = args;  // standard streams go nowhere
    auto child = media::FfmpegProcess::start(command);
    if (!child) {
      log_line("demo movie", "could not start ffmpeg: " + child.error());
      return false;
    }
    for (;;) {
      if (auto status = (*child)->try_wait()) return *status == 0;
      // The 50 ms wait is the poll interval; a set token kills the child and reaps it before
      // answering false.
      if (cancel.wait_for(std::chrono::milliseconds(50))) {
        (*child)->kill();
        (*child)->wait();
        return false;
      }
    }
  };
}

}  // namespace zentrova::movie
