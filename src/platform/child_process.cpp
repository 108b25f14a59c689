/*
 * Starts outside programs with fork and execv and wraps each one in a handle. spawn_child sends
 * every fork_child call to the single Spawner thread and waits for it. fork_child resolves the
 * program, builds the pipes and forks, then learns through a close-on-exec report pipe whether the
 * child reached the program. The descriptors and pidfd go into a ChildProcess, which caches the
 * decoded status once reaped so that later signals are skipped. ProcessKiller holds a duplicated
 * pidfd for other threads.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/fs.h"

namespace zentrova::platform {

namespace fs = std::filesystem;

namespace {

// Checks byte structure only: the lead byte gives the sequence length (1 to 4), and each following
// byte must have the form 10xxxxxx. A sequence cut off by the end fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> local_ffmpeg() {
  // Computed once per process by the static initialiser; later calls give the same answer even if
  // the file appears or goes away.
  static const std::optional<std::string> value = []() -> std::optional<std::string> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    fs::path candidate = exe.parent_path() / "ffmpeg";
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
    return std::nullopt;
  }();
  return value;
}

// The program's full path: as given when it holds a slash, else the first executable regular
// file of that name on PATH.
std::optional<std::string> resolve_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string paths = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The <= keeps a trailing colon meaningful. With PATH "/usr/bin:" the loop tries /usr/bin/name,
  // then the empty last entry as ./name.
  while (start <= paths.size()) {
    std::size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    std::string full(paths, start, end - start);
    if (full.empty()) full.push_back('.');
    full.push_back('/');
    full.append(name);
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return std::nullopt;
}

// The one thread that forks every child, so that PR_SET_PDEATHSIG (tied to the forking thread)
// lasts as long as the process: it is owned by this process-wide object and joined when the
// process ends (static destruction), which is when the children are meant to go too. A fork
// asked for after that runs on the asking thread.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner s;
    return s;
  }

  ~Spawner() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Runs the job on the spawner thread and waits for it.
  void run(const std::function<void()>& job) {
    // done is shared so that the queued job keeps it alive. job is captured by reference, which
    // holds because this call waits until the job has finished.
    auto done = std::make_shared<Done>();
    {
      std::lock_guard lock(mu_);
      // Once the destructor has begun, the job runs right here on the caller's thread.
      if (stopping_) {
        job();
        return;
      }
      jobs_.push_back([&job, done] {
        job();
        std::lock_guard l(done->mu);
        done->finished = true;
        done->cv.notify_all();
      });
    }
    cv_.notify_one();
    std::unique_lock l(done->mu);
    done->cv.wait(l, [&] { return done->finished; });
  }

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  Spawner() : thread_([this] { loop(); }) {}
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Jobs queued before stopping still run: the loop leaves only when stopping is set and the
        // queue is empty.
        if (jobs_.empty()) return;  // stopping with nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::jthread thread_;  // last: starts once the rest exists
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Forked {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1, pidfd = -1;
  std::string error;
  std::string priority_error;
};

// What the child reports through the close-on-exec pipe before it runs the program: a failed
// nice change (it goes on) or a failed exec (it ends).
struct ChildReport {
  int stage;  // kReportNice or kReportExec
  int err;
};
constexpr int kReportNice = 1;
constexpr int kReportExec = 2;

Forked fork_failure(std::string text) {
  Forked f;
  f.error = std::move(text);
  return f;
}

Forked fork_child(const SpawnOptions& options) {
  if (options.argv.empty()) return fork_failure("no program given");
  auto program = resolve_program(options.argv[0]);
  if (!program) return fork_failure(errno_text(ENOENT));

  // argv pointers, the program path and every flag are prepared before fork. The child of a
  // multithreaded process may only make async-signal-safe calls, which rules out allocating there.
  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int in_pair[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in_pair, out_pipe, err_pipe, exec_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Every descriptor here is close-on-exec. The copies the child makes at 0 to 2 with dup2 are
  // not, so only those reach the program.
  if (options.stdin_pipe && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    int e = errno;
    cleanup();
    return fork_failure(errno_text(e));
  }
  if ((options.stdout_pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.stderr_pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) || ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return fork_failure(errno_text(e));
  }
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    int e = errno;
    cleanup();
    return fork_failure(errno_text(e));
  }
  const pid_t parent = ::getpid();
  const int nice_inc = options.nice_increment;
  const bool keep_stderr = options.inherit_stderr;
  const char* prog = program->c_str();
  const bool own_group = options.own_process_group;
  const char* cwd = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(null_fd);
    cleanup();
    return fork_failure(errno_text(e));
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come. The child has
    // then been re-parented, so getppid no longer matches and the child quits.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask and the SIGPIPE disposition carry across fork and exec, so they are reset to
    // defaults for the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (own_group) ::setpgid(0, 0);
    if (cwd && ::chdir(cwd) != 0) {
      int e = errno;
      [[maybe_unused]] ssize_t n = ::write(exec_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    if (nice_inc != 0) {
      // getpriority can legitimately return -1, so errno is cleared first, and only -1 with errno
      // set counts as failure. Example: current 0 and nice_increment 10 asks setpriority for 10.
      errno = 0;
      int current = ::getpriority(PRIO_PROCESS, 0);
      if ((current == -1 && errno != 0) || ::setpriority(PRIO_PROCESS, 0, current + nice_inc) != 0) {
        // The child reports a failed nice change and carries on; the parent turns the report into
        // priority_error.
        ChildReport r{kReportNice, errno};
        [[maybe_unused]] ssize_t n = ::write(exec_pipe[1], &r, sizeof r);
      }
    }
    ::dup2(in_pair[1] >= 0 ? in_pair[1] : null_fd, 0);
    ::dup2(out_pipe[1] >= 0 ? out_pipe[1] : null_fd, 1);
    // Standard error becomes the pipe when one is asked for. Otherwise it becomes the null device,
    // unless inherit_stderr leaves the parent's in place.
    if (err_pipe[1] >= 0 || !keep_stderr) ::dup2(err_pipe[1] >= 0 ? err_pipe[1] : null_fd, 2);
    int report = exec_pipe[1];
    // Close everything else but the exec report pipe (it closes itself on a successful exec).
    if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
    ::execv(prog, argv.data());
    // Reached only when execv failed: its errno is reported and the child ends with 127.
    ChildReport r{kReportExec, errno};
    [[maybe_unused]] ssize_t n = ::write(report, &r, sizeof r);
    ::_exit(127);
  }
  ::close(null_fd);
  // The parent closes the child's ends, so its own reads see end of file once the child has exec'd
  // or exited.
  close_fd(in_pair[1]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(exec_pipe[1]);
  // Reports until the pipe closes: it closes by itself when the program starts.
  int exec_errno = 0, nice_errno = 0;
  // A nice report may come before an exec report, so the loop reads whole reports until end of
  // file. Any read shorter than one report also ends it.
  for (;;) {
    ChildReport r{};
    ssize_t got = ::read(exec_pipe[0], &r, sizeof r);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof r)) break;
    if (r.stage == kReportNice) nice_errno = r.err;
    if (r.stage == kReportExec) exec_errno = r.err;
  }
  close_fd(exec_pipe[0]);
  // A failed exec leaves a child that has exited with 127. It is reaped here so that no zombie
  // remains, and the exec errno is returned instead of its status.
  if (exec_errno != 0) {
    const int child_errno = exec_errno;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(in_pair[0]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return fork_failure(errno_text(child_errno));
  }
  Forked f;
  f.pid = pid;
  // Taken before anyone can reap the child, so it names this process for good.
  f.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (f.pidfd >= 0) ::fcntl(f.pidfd, F_SETFD, FD_CLOEXEC);
  f.in = in_pair[0];
  f.out = out_pipe[0];
  f.err = err_pipe[0];
  if (nice_errno != 0) f.priority_error = errno_text(nice_errno);
  return f;
}

// Example: a child ended by SIGKILL (9) gives 137; a stopped or continued status gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string ffmpeg_path() {
  // A value that is not valid UTF-8 is ignored, and the search goes on to the copy beside the
  // executable, then to PATH.
  if (const char* env = std::getenv("ZENTROVA_FFMPEG"); env && valid_utf8(env)) return env;
  if (auto local = local_ffmpeg()) return *local;
  return "ffmpeg";
}

ProcessKiller::~ProcessKiller() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Status ProcessKiller::kill() const {
  if (pidfd_ < 0) return error(errno_text(EBADF));
  // Once the child has been reaped, the pidfd still names that process, so the call fails rather
  // than reaching a new process with the same id.
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) return error(errno_text(errno));
  return {};
}

ChildProcess::ChildProcess(pid_t pid, int stdin_fd, int stdout_fd, int stderr_fd, int pidfd)
    : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd), pidfd_(pidfd) {}

// Pipe ends close first, so a child blocked on them sees end of file or a broken pipe. The pidfd
// stays open until after wait, so the kill goes through it.
ChildProcess::~ChildProcess() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (!status_) {
    kill();
    wait();
  }
  close_fd(pidfd_);
}

std::shared_ptr<const ProcessKiller> ChildProcess::killer() const {
  if (pidfd_ < 0) return nullptr;
  // The duplicate is close-on-exec and owned by the killer, so it outlives this handle.
  int copy = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  return std::make_shared<const ProcessKiller>(copy);
}

int ChildProcess::take_stdin() { return std::exchange(stdin_fd_, -1); }
int ChildProcess::take_stdout() { return std::exchange(stdout_fd_, -1); }
int ChildProcess::take_stderr() { return std::exchange(stderr_fd_, -1); }

// With WNOHANG, waitpid answers 0 while the child runs, and status_ stays empty. A waitpid error
// leaves it empty too.
std::optional<int> ChildProcess::try_wait() {
  if (status_) return status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = decode_status(status);
  return status_;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Any failure other than EINTR (ECHILD, for example) is recorded as -1, so reaped() turns true
  // and later calls answer -1.
  status_ = r == pid_ ? decode_status(status) : -1;
  return *status_;
}

void ChildProcess::signal(int number) {
  // After reaping, the id may belong to another process, so no signal is sent at all.
  if (status_) return;
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0);
  } else {
    ::kill(pid_, number);
  }
}

void ChildProcess::kill() { signal(SIGKILL); }

void ChildProcess::terminate() { signal(SIGTERM); }

Result<std::unique_ptr<ChildProcess>> spawn_child(const SpawnOptions& options) {
  Forked f;
  // f is captured by reference, which holds because run returns only after the fork job has
  // finished.
  Spawner::instance().run([&] { f = fork_child(options); });
  if (f.pid < 0) return error(f.error);
  auto child = std::make_unique<ChildProcess>(f.pid, f.in, f.out, f.err, f.pidfd);
  child->set_priority_error(std::move(f.priority_error));
  return child;
}

Result<RunResult> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  SpawnOptions opts;
  opts.argv = argv;
  opts.stderr_pipe = true;
  auto child = spawn_child(opts);
  if (!child) return std::move(child).take_error();
  ChildProcess& c = **child;
  RunResult out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = c.take_stderr();
  char buf[8192];
  while (fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Each poll waits at most one second and at most the time left.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close_fd(fd);
      break;
    }
    // Output stops growing once it reaches 1 MiB, but the chunk that crosses that mark is kept
    // whole, so up to 8191 more bytes can be stored.
    if (out.error_output.size() < (1u << 20)) out.error_output.append(buf, static_cast<std::size_t>(n));
  }
  close_fd(fd);
  // Once standard error has closed, the status is polled every 5 ms until the same deadline.
  for (;;) {
    if (auto st = c.try_wait()) {
      out.exit_code = *st;
      return out;
    }
    // Past the deadline the child is killed and reaped, and exit_code is reported as -1 rather
    // than the signal status.
    if (std::chrono::steady_clock::now() >= deadline) {
      c.kill();
      c.wait();
      out.timed_out = true;
      out.exit_code = -1;
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status write_all_fd(int fd, std::string_view bytes) {
  struct stat st {};
  bool sock = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  while (!bytes.empty()) {
    ssize_t n = sock ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(errno_text(errno));
    }
    // A zero-byte write counts as an error, so the loop cannot spin forever.
    if (n == 0) return error("nothing written");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zentrova::platform
