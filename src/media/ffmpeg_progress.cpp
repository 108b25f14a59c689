/*
 * Turns an ffmpeg "-progress" pipe into lines, reads the "out_time_us=" value of each as seconds,
 * and keeps the latest one in a mutex-guarded cell. read_lines polls the pipe and splits its bytes
 * into lines. read_ffmpeg_progress passes each line through progress_seconds into the cell.
 * ProgressWatcher runs that loop on its own thread and stops it through an eventfd, and it keeps
 * both descriptors open until the thread has been joined.
 */
#include "media/ffmpeg_progress.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "core/fs.h"

namespace zentrova::media {

namespace {

// A longer line keeps only its first 64 KiB and drops the rest up to the next '\n', so a pipe
// without newlines cannot grow memory without bound.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  return line;
}

std::optional<double> progress_seconds(std::string_view line) {
  constexpr std::string_view key = "out_time_us=";
  line = trim_line(line);
  if (line.substr(0, key.size()) != key) return std::nullopt;
  std::string_view rest = line.substr(key.size());
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  long long micros = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), micros);
  // The whole rest must parse as one number: "out_time_us=1500000" gives 1.5, while "N/A", "12ms"
  // or an out-of-range value gives nothing.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return static_cast<double>(micros) / 1000000.0;
}

void read_lines(int fd, const std::function<Flow(std::string_view line)>& on_line, int stop_fd) {
  char buf[kProgressBufferBytes];
  std::string line;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // Waits with no time limit; the stop descriptor is polled only when one is given.
    int r = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop is checked before reading, so it wins over data that is ready too, and any partial
    // line is dropped rather than handed over.
    if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The end of input and a failed read both leave the loop and flush the last partial line.
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (line.size() < kMaxLineBytes) line.append(piece.substr(0, kMaxLineBytes - line.size()));
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (on_line(line) == Flow::stop) return;
      line.clear();
    }
  }
  if (!line.empty()) on_line(line);
}

void ProgressCell::set(double seconds) {
  std::lock_guard lock(mu_);
  seconds_ = seconds;
}

std::optional<double> ProgressCell::seconds() const {
  std::lock_guard lock(mu_);
  return seconds_;
}

void read_ffmpeg_progress(ProgressCell& cell, int fd, int stop_fd) {
  read_lines(
      fd,
      [&](std::string_view line) {
        if (auto s = progress_seconds(line)) cell.set(*s);
        return Flow::go_on;
      },
      stop_fd);
}

ProgressWatcher::ProgressWatcher(int fd, int stop_fd, std::shared_ptr<ProgressCell> cell)
    : fd_(fd), stop_fd_(stop_fd), cell_(std::move(cell)) {}

Result<std::unique_ptr<ProgressWatcher>> ProgressWatcher::start(int fd, std::shared_ptr<ProgressCell> cell) {
  // EFD_CLOEXEC keeps the stop descriptor out of children started later.
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    int e = errno;
    ::close(fd);
    return error(errno_text(e));
  }
  std::unique_ptr<ProgressWatcher> w(new ProgressWatcher(fd, stop, std::move(cell)));
  try {
    // The thread uses a raw pointer; the destructor joins it before closing fd_ and stop_fd_, so
    // the watcher outlives every use.
    w->thread_ = std::thread([raw = w.get()] { read_ffmpeg_progress(*raw->cell_, raw->fd_, raw->stop_fd_); });
  } catch (const std::system_error& e) {
    // Returning destroys w: with no joinable thread its destructor only closes both descriptors,
    // so fd is closed on this path too.
    return error(e.code().message());
  }
  return w;
}

void ProgressWatcher::join() {
  if (thread_.joinable()) thread_.join();
}

ProgressWatcher::~ProgressWatcher() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    // Makes the eventfd readable, which wakes the thread's poll and ends read_lines.
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  ::close(stop_fd_);
  ::close(fd_);
}

}  // namespace zentrova::media
