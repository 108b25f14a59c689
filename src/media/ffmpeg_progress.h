// Reading ffmpeg's "-progress pipe:1" output: its key=value lines, the seconds of output
// written ("out_time_us="), and a watcher that follows a pipe on a thread of its own.
//
// Threads: `read_lines` runs on the caller's thread. A ProgressWatcher owns one thread that
// only writes its cell; any thread reads the cell. The watcher is stopped and joined when it
// is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/result.h"

namespace zentrova::media {

inline constexpr std::size_t kProgressBufferBytes = 8192;

// The seconds of output that one line reports: the line, trimmed at both ends, begins with
// "out_time_us=" and the rest is a decimal integer (microseconds; negative values too, as
// ffmpeg writes them before the first frame). Nothing for other lines and for "N/A".
std::optional<double> progress_seconds(std::string_view line);

// ASCII white space trimmed from both ends.
std::string_view trim_line(std::string_view line);

enum class Flow { go_on, stop };

// Reads `fd` through a buffer of kProgressBufferBytes and hands over each line without its
// '\n' (a last line without one too) until the input ends, a read fails, `on_line` answers
// stop, or `stop_fd` (when >= 0) becomes readable. A line longer than 64 KiB is cut there.
// The descriptor stays open.
void read_lines(int fd, const std::function<Flow(std::string_view line)>& on_line, int stop_fd = -1);

// Seconds of output written so far, shared between a watcher and its readers.
class ProgressCell {
 public:
  void set(double seconds);
  std::optional<double> seconds() const;  // nothing before the first report

 private:
  mutable std::mutex mu_;
  std::optional<double> seconds_;
};

// Follows one "-progress" pipe on a thread of its own and keeps the latest written time in a
// cell. It ends by itself when the pipe ends; destruction stops it early and joins it.
class ProgressWatcher {
 public:
  // Takes ownership of `fd`. The thread cannot be started only when the system refuses
  // another thread; `start` then fails with the system's text.
  static Result<std::unique_ptr<ProgressWatcher>> start(int fd, std::shared_ptr<ProgressCell> cell);
  ~ProgressWatcher();
  ProgressWatcher(const ProgressWatcher&) = delete;
  ProgressWatcher& operator=(const ProgressWatcher&) = delete;

  const std::shared_ptr<ProgressCell>& cell() const { return cell_; }
  // Waits until the pipe has ended.
  void join();

 private:
  ProgressWatcher(int fd, int stop_fd, std::shared_ptr<ProgressCell> cell);
  int fd_;
  int stop_fd_;
  std::shared_ptr<ProgressCell> cell_;
  std::thread thread_;
};

// The watcher's body on its own, for callers with a thread of their own: reads the pipe until
// it ends and stores every written time in the cell.
void read_ffmpeg_progress(ProgressCell& cell, int fd, int stop_fd = -1);

}  // namespace zentrova::media
