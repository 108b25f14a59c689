// Child processes: starting outside programs (ffmpeg above all) with an argument list, never a
// shell, and tying the long-lived ones to the application's life.
//
// Every child is started from one long-lived spawner thread with PR_SET_PDEATHSIG set to
// SIGKILL, so a child ends with the application even when the application is killed (the
// signal follows the thread that forked, which is why one thread that lives as long as the
// process does all the forking). Standard streams are the null device unless a pipe is asked
// for; descriptors other than the three standard ones are closed in the child.
//
// A child can also be ended from another thread than its owner's through its `ProcessKiller`,
// which holds a pidfd: the signal reaches that very process or nothing, never a later process
// that happens to get the same id after the child was reaped.
//
// Threads: every function may be called from any thread; a ChildProcess belongs to one owner,
// while its killers may be shared and used from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace zentrova::platform {

// The ffmpeg to run: "ZENTROVA_FFMPEG" when set (read on every call, returned as it is when it
// is valid UTF-8), else "ffmpeg" beside the running executable (looked up once per run, a
// regular file only), else "ffmpeg" from the search path.
std::string ffmpeg_path();

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program (a path, or a name looked up on PATH)
  bool stdin_pipe = false;        // the parent gets a writable end (a socket: writes never raise SIGPIPE)
  bool stdout_pipe = false;
  bool stderr_pipe = false;
  // Without a pipe: the child writes to the parent's standard error instead of the null device.
  bool inherit_stderr = false;
  // Added to the child's nice value before it runs the program (0 keeps the parent's
  // priority), so every thread the program starts has it too.
  int nice_increment = 0;
  // The child leads a process group of its own (its id is the child's), so that it and every
  // process it starts can be signalled at once with kill(-pid, ...).
  bool own_process_group = false;
  // The child's working folder (empty: the parent's). A folder that cannot be entered fails
  // the start.
  std::string working_dir;
};

// Ends one child from any thread. It holds the child's pidfd (its own copy), so it stays
// valid, and harmless, after the child has ended and been reaped.
class ProcessKiller {
 public:
  explicit ProcessKiller(int pidfd) : pidfd_(pidfd) {}
  ~ProcessKiller();
  ProcessKiller(const ProcessKiller&) = delete;
  ProcessKiller& operator=(const ProcessKiller&) = delete;

  // Sends SIGKILL. Fails with the system's text when the process is gone already or the
  // signal cannot be sent.
  Status kill() const;

 private:
  int pidfd_;
};

class ChildProcess {
 public:
  // `pidfd` (owned from here on) may be -1 when the system gave none; kills then go by id,
  // which is safe only from the owner's thread.
  ChildProcess(pid_t pid, int stdin_fd, int stdout_fd, int stderr_fd, int pidfd = -1);
  // A child still running when its owner lets go of it is killed and reaped, so no process
  // outlives its handle unnoticed.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Hands over the parent's end of a pipe (-1 when there is none or it was taken).
  int take_stdin();
  int take_stdout();
  int take_stderr();

  // The exit status when the child has ended (128 + signal number when a signal ended it),
  // nothing while it runs. Never blocks.
  std::optional<int> try_wait();
  // Waits for the end; the exit status as above.
  int wait();
  // SIGKILL (no effect once reaped).
  void kill();
  // SIGTERM: asks the program to end (no effect once reaped).
  void terminate();
  bool reaped() const { return status_.has_value(); }

  // A killer for other threads; null when the system gave no pidfd for this child.
  std::shared_ptr<const ProcessKiller> killer() const;

  // The system's text when the child could not take the asked nice value (it runs on at the
  // parent's priority then); empty otherwise.
  const std::string& priority_error() const { return priority_error_; }
  void set_priority_error(std::string text) { priority_error_ = std::move(text); }

 private:
  void signal(int number);

  pid_t pid_;
  int stdin_fd_, stdout_fd_, stderr_fd_;
  int pidfd_;
  std::string priority_error_;
  std::optional<int> status_;
};

// Starts a child. The error is the system's text (the program missing, not executable, ...).
Result<std::unique_ptr<ChildProcess>> spawn_child(const SpawnOptions& options);

struct RunResult {
  int exit_code = -1;        // 128 + signal for a signalled child
  bool timed_out = false;    // killed at the time limit
  std::string error_output;  // everything the child wrote to standard error
};

// Runs a child to its end with standard input and output on the null device and standard error
// collected; kills it at the time limit. Fails only when it cannot be started.
Result<RunResult> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Writes all bytes to a descriptor, retrying on EINTR; never raises SIGPIPE for sockets.
Status write_all_fd(int fd, std::string_view bytes);

}  // namespace zentrova::platform
