// The one ffmpeg runner: ffmpeg children on the platform's child-process layer (never a shell,
// tied to the application's life), at a lowered priority when asked, ended from any thread
// through a pidfd, with "-progress pipe:1" followed on the caller's thread or collected output.
//
// Threads: an FfmpegProcess belongs to one owner, who reads its output and waits for it; its
// killer may be handed to any thread. `run_ffmpeg` runs on the caller's thread (a blocking-pool
// thread, never the main thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "media/ffmpeg_progress.h"
#include "platform/child_process.h"

namespace zentrova::media {

// The nice steps added to a child started with Priority::lowered ("below normal", as the
// recorder's capture): about a third of a normal process's share when both compete.
inline constexpr int kLoweredNice = 5;

enum class Priority { normal, lowered };

struct FfmpegCommand {
  std::string program;            // the ffmpeg to run (platform::ffmpeg_path() in the product)
  std::vector<std::string> args;  // everything after the program
  Priority priority = Priority::normal;
  bool stdout_pipe = false;  // "-progress pipe:1" or raw output on "pipe:1"
  bool stderr_pipe = false;
  bool stdin_pipe = false;
  // `run_ffmpeg` keeps at most this much of the standard output: the child is ended there.
  std::size_t max_output = SIZE_MAX;
};

// One running ffmpeg.
class FfmpegProcess {
 public:
  // Starts the child. Fails with the system's text when it cannot be started. A lowered
  // priority that the system refuses is logged ("recorder: could not lower ffmpeg's
  // priority: {}") and the child runs on.
  static Result<std::unique_ptr<FfmpegProcess>> start(const FfmpegCommand& command);

  // Ends the child from any thread (SIGKILL through its pidfd); null when the system gave no
  // pidfd, in which case only the owner can kill it.
  std::shared_ptr<const platform::ProcessKiller> killer() const { return killer_; }
  // The owner's kill.
  void kill();

  // Hands over the parent's end of a pipe (-1 when there is none or it was taken).
  int take_stdout();
  int take_stderr();
  int take_stdin();

  // Follows "-progress pipe:1" on standard output until it ends or `on_seconds` answers stop;
  // every "out_time_us=" line is reported (negative values too). Answers whether it was
  // stopped. The caller then kills or waits.
  bool follow_progress(const std::function<Flow(double seconds)>& on_seconds);
  // The same at line level, for callers that look at other keys.
  bool follow_lines(const std::function<Flow(std::string_view line)>& on_line);

  // Waits for the end: the exit code, 128 + the signal number for a signalled child.
  int wait();
  // The exit code when the child has ended; nothing while it runs. Never blocks.
  std::optional<int> try_wait();

 private:
  explicit FfmpegProcess(std::unique_ptr<platform::ChildProcess> child);
  std::unique_ptr<platform::ChildProcess> child_;
  std::shared_ptr<const platform::ProcessKiller> killer_;
};

struct FfmpegOutput {
  int exit_code = -1;               // 128 + signal when signalled; -1 when timed out
  bool timed_out = false;           // killed at the time limit
  bool output_cut = false;          // killed when its output reached `max_output`
  std::vector<unsigned char> out;   // standard output, when it was piped (at most `max_output`)
  std::string error_output;         // standard error, when it was piped (at most 1 MiB kept)
};

// Runs ffmpeg to its end, collecting the piped streams, and kills it at the time limit or
// when its standard output reaches `max_output`. Fails only when it cannot be started.
Result<FfmpegOutput> run_ffmpeg(const FfmpegCommand& command, std::chrono::milliseconds timeout);

}  // namespace zentrova::media
