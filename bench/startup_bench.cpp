// Start to page ready: the application (recording off, a HOME and runtime folder of its own for
// every start) beside the bare one-page WebKitGTK window (zentrova_bare_page), both started the
// same way: fork and exec with the start-up trace switched on, then standard error is read until
// the program writes "startup: page ready". Each repetition starts the two one after the other
// (so a busy machine weighs on both alike); ten repetitions, and the medians of the two times
// and of their ratio are the figures (goal: ratio <= 1.5). Needs a display (scripts/test-services).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A fresh HOME (with the recorder off at launch) and runtime folder for one start.
struct Home {
  fs::path root;
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "zentrova-startup-XXXXXX").string();
    root = ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
    fs::create_directories(root / "config" / "com.quillbrook.zentrova");
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(root / "config" / "com.quillbrook.zentrova" / "recorder.json") << R"({"startOnLaunch": false})";
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Starts the program and answers the milliseconds until it reported its page ready, or nothing
// (it failed or took longer than a minute). The program is then ended with SIGTERM and reaped.
std::optional<double> start_to_page_ready(const std::string& program) {
  Home home;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const Clock::time_point began = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(pipe_fds[1], 2);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::setenv("HOME", home.root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home.root / "runtime").c_str(), 1);
    ::setenv("ZENTROVA_STARTUP_TRACE", "1", 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::optional<double> took;
  std::string seen;
  const Clock::time_point limit = began + std::chrono::seconds(60);
  while (!took && Clock::now() < limit) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the program ended
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("startup: page ready") != std::string::npos) {
      took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(50 * 1000);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(pipe_fds[0]);
  return took;
}

void BM_StartToPageReady(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (run under scripts/test-services)");
    return;
  }
  for (auto _ : state) {
    const auto app = start_to_page_ready(ZENTROVA_APP_EXE);
    const auto bare = start_to_page_ready(ZENTROVA_BARE_PAGE_EXE);
    if (!app || !bare) {
      state.SkipWithError(!app ? "the application did not report its page ready"
                               : "the bare page did not report its page ready");
      return;
    }
    state.SetIterationTime(*app / 1000.0);
    state.counters["app_ms"] = *app;
    state.counters["bare_ms"] = *bare;
    state.counters["ratio"] = *app / *bare;
  }
}

BENCHMARK(BM_StartToPageReady)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
