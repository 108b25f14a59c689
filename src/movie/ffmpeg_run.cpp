#include "movie/ffmpeg_run.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "core/log.h"
#include "platform/child_process.h"

namespace zentrova::movie {

FfmpegRun cancellable_ffmpeg(std::string program, CancelToken cancel) {
  return [program = std::move(program), cancel](const std::vector<std::string>& args) {
    platform::SpawnOptions o;
    o.argv.push_back(program);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stderr_pipe = true;
    auto child = platform::spawn_child(o);
    if (!child) {
      log_line("demo movie", "could not start ffmpeg: " + child.error());
      return false;
    }
    const int err = (*child)->take_stderr();
    bool open = err >= 0;
    for (;;) {
      if (auto status = (*child)->try_wait()) {
        if (err >= 0) ::close(err);
        return *status == 0;
      }
      if (cancel.cancelled()) {
        (*child)->kill();
        (*child)->wait();
        if (err >= 0) ::close(err);
        return false;
      }
      // Its messages are read and dropped while it runs, so a chatty child never blocks.
      if (open) {
        pollfd p{err, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          char buf[4096];
          if (::read(err, buf, sizeof buf) <= 0) open = false;
        }
      } else {
        cancel.wait_for(std::chrono::milliseconds(50));
      }
    }
  };
}

}  // namespace zentrova::movie
