/*
 * Starts ffmpeg as a platform child process, ends it through a shared killer when there is one,
 * and reads its pipes. follow_lines and follow_progress take standard output and run read_lines
 * over it on the caller's thread. run_ffmpeg polls standard output and standard error together
 * until both end, the deadline passes or the output limit is reached, then reaps the child,
 * killing it in the last two cases.
 */
#include "media/ffmpeg_runner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/log.h"

namespace zentrova::media {

namespace {

constexpr std::size_t kMaxErrorOutput = 1u << 20;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The killer is fetched once, here, so killer() and kill() use the same one for the object's whole
// life.
FfmpegProcess::FfmpegProcess(std::unique_ptr<platform::ChildProcess> child)
    : child_(std::move(child)), killer_(child_->killer()) {}

Result<std::unique_ptr<FfmpegProcess>> FfmpegProcess::start(const FfmpegCommand& command) {
  platform::SpawnOptions opts;
  opts.argv.reserve(command.args.size() + 1);
  opts.argv.push_back(command.program);
  opts.argv.insert(opts.argv.end(), command.args.begin(), command.args.end());
  opts.stdout_pipe = command.stdout_pipe;
  opts.stderr_pipe = command.stderr_pipe;
  opts.stdin_pipe = command.stdin_pipe;
  // Only Priority::lowered adds kLoweredNice; normal asks for no change.
  opts.nice_increment = command.priority == Priority::lowered ? kLoweredNice : 0;
  auto child = platform::spawn_child(opts);
  if (!child) return std::move(child).take_error();
  // A refused priority is only logged; the child keeps running.
  if (!(*child)->priority_error().empty()) {
    log_line("recorder", "could not lower ffmpeg's priority: " + (*child)->priority_error());
  }
  return std::unique_ptr<FfmpegProcess>(new FfmpegProcess(std::move(child).value()));
}

void FfmpegProcess::kill() {
  // The shared killer is preferred when the system provided one; otherwise the child kills itself
  // through its own handle.
  if (killer_) {
    (void)killer_->kill();
  } else {
    child_->kill();
  }
}

int FfmpegProcess::take_stdout() { return child_->take_stdout(); }
int FfmpegProcess::take_stderr() { return child_->take_stderr(); }
int FfmpegProcess::take_stdin() { return child_->take_stdin(); }

// Taking standard output means a second call, or a call without a piped output, answers false at
// once; the descriptor is closed when reading ends.
bool FfmpegProcess::follow_lines(const std::function<Flow(std::string_view line)>& on_line) {
  int fd = child_->take_stdout();
  if (fd < 0) return false;
  bool stopped = false;
  read_lines(fd, [&](std::string_view line) {
    if (on_line(line) == Flow::stop) {
      stopped = true;
      return Flow::stop;
    }
    return Flow::go_on;
  });
  ::close(fd);
  return stopped;
}

bool FfmpegProcess::follow_progress(const std::function<Flow(double seconds)>& on_seconds) {
  return follow_lines([&](std::string_view line) {
    auto s = progress_seconds(line);
    // Lines that carry no progress value never stop the reading.
    return s ? on_seconds(*s) : Flow::go_on;
  });
}

int FfmpegProcess::wait() { return child_->wait(); }

std::optional<int> FfmpegProcess::try_wait() { return child_->try_wait(); }

Result<FfmpegOutput> run_ffmpeg(const FfmpegCommand& command, std::chrono::milliseconds timeout) {
  auto started = FfmpegProcess::start(command);
  if (!started) return std::move(started).take_error();
  FfmpegProcess& p = **started;
  FfmpegOutput result;
  int out = p.take_stdout();
  int err = p.take_stderr();
  int in = p.take_stdin();
  // Closed at once, so a child that reads standard input sees its end instead of waiting.
  close_fd(in);  // nothing to send
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[64 * 1024];
  while ((out >= 0 || err >= 0) && !result.output_cut) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};  // a negative fd is skipped by poll
    // Waits at most one second at a time, so the deadline is checked again even while both pipes
    // stay silent.
    int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    // A wait that timed out or was interrupted goes round again and lets the deadline check
    // decide.
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // The end of a stream, or a failed read, closes that pipe; its fd becomes -1 and poll
        // skips it from then on.
        close_fd(i == 0 ? out : err);
        continue;
      }
      if (i == 0) {
        const std::size_t room = command.max_output - result.out.size();
        // With max_output 100 and 90 bytes kept, a read of 4096 bytes keeps 10 and marks the
        // output as cut.
        const auto keep = std::min(static_cast<std::size_t>(n), room);
        result.out.insert(result.out.end(), buf, buf + keep);
        if (result.out.size() >= command.max_output) {
          result.output_cut = true;
          break;
        }
      } else if (result.error_output.size() < kMaxErrorOutput) {
        result.error_output.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  close_fd(out);
  close_fd(err);
  // The child is killed at once, and its exit code is whatever wait reports for the killed
  // process.
  if (result.output_cut) {
    p.kill();
    result.exit_code = p.wait();
    return result;
  }
  // The pipes have ended; a child that runs on without them still gets only the time left.
  while (!result.timed_out) {
    if (auto code = p.try_wait()) {
      result.exit_code = *code;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    // Checks every 2 ms until the child exits or the deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (result.timed_out) {
    p.kill();
    p.wait();
    // A timed-out run reports -1 whatever status the killed child had.
    result.exit_code = -1;
  }
  return result;
}

}  // namespace zentrova::media
