// The ffmpeg runner on real children: kills through the pidfd from another thread, the
// lowered priority, collected output and the time limit, and ffmpeg's own progress output.
#include "media/ffmpeg_runner.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

namespace zentrova::media {
namespace {

using namespace std::chrono_literals;

FfmpegCommand command(std::string program, std::vector<std::string> args) {
  FfmpegCommand c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

TEST(Runner, AnotherThreadKillsTheChildThroughItsKiller) {
  // Starts a child that would live for 30 s unless killed.
  auto p = FfmpegProcess::start(command("sleep", {"30"}));
  ASSERT_TRUE(p.ok()) << p.error();
  auto killer = (*p)->killer();
  ASSERT_TRUE(killer);
  // The killer is copied into another thread and used there while the main thread holds the
  // process.
  std::thread other([killer] { EXPECT_TRUE(killer->kill().ok()); });
  other.join();
  // Death by signal reports 128 plus the signal number: SIGKILL (9) gives 137.
  EXPECT_EQ((*p)->wait(), 128 + 9);
  // Once reaped, the killer reaches nothing, not even a later process with the same id.
  auto again = killer->kill();
  // After the wait has reaped the child, a kill fails with the text of ESRCH.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No such process");
}

TEST(Runner, LoweredPriorityReachesTheChildBeforeItRuns) {
  // getpriority can legitimately return -1, so errno is cleared first, as that call's error
  // reporting requires.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  // Normal priority inherits this process's niceness. Lowered adds kLoweredNice, capped at 19, the
  // highest niceness Linux allows.
  const struct {
    Priority priority;
    int nice;
  } rows[] = {{Priority::normal, own}, {Priority::lowered, std::min(own + kLoweredNice, 19)}};
  for (const auto& r : rows) {
    // "nice" without arguments prints the niceness the shell runs with, which shows the priority
    // was set before the program started.
    auto c = command("/bin/sh", {"-c", "nice"});
    c.priority = r.priority;
    c.stdout_pipe = true;
    auto run = run_ffmpeg(c, 10s);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(std::string(run->out.begin(), run->out.end()), std::to_string(r.nice) + "\n");
  }
}

TEST(Runner, CollectsOutputAndExitCode) {
  // The NUL byte checks that stdout is kept as raw bytes. stderr goes to error_output, and exit
  // status 3 must come back unchanged.
  auto c = command("/bin/sh", {"-c", "printf 'a\\0b'; printf oops >&2; exit 3"});
  c.stdout_pipe = true;
  c.stderr_pipe = true;
  auto run = run_ffmpeg(c, 10s);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(std::string(run->out.begin(), run->out.end()), std::string("a\0b", 3));
  EXPECT_EQ(run->error_output, "oops");
}

TEST(Runner, TimeLimitKillsAChildThatHangs) {
  // Hanging children: one keeps stdout open but silent, one closes stdout and keeps running, and
  // one has no pipes. Each must still be ended by the time limit.
  const struct {
    const char* script;
    bool piped;
  } rows[] = {
      {"sleep 20", true},                  // output pipe open, nothing written
      {"exec >/dev/null; sleep 20", true},  // output closed early, the child runs on
      {"sleep 20", false},                  // nothing piped at all
  };
  for (const auto& r : rows) {
    auto c = command("/bin/sh", {"-c", r.script});
    c.stdout_pipe = r.piped;
    const auto t0 = std::chrono::steady_clock::now();
    // With a 200 ms limit, each run must report a timeout and return well within 5 s, even when
    // stdout has already reached end of file.
    auto run = run_ffmpeg(c, 200ms);
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(run->timed_out) << r.script;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << r.script;
  }
}

// Output past the bound is not kept: the child is ended there, whether it would stop later or
// never.
TEST(Runner, OutputBeyondTheBoundEndsTheChild) {
  // The child ends as soon as the kept output reaches the bound. 3,000,000 bytes against 1 MiB
  // keeps exactly 1,048,576, and exactly 1000 bytes against a bound of 1000 also counts as cut.
  // 999 bytes stays under it and the child exits by itself.
  const struct {
    const char* script;
    std::size_t bound;
    std::size_t kept;
    bool cut;
  } rows[] = {
      {"head -c 3000000 /dev/zero; sleep 30", 1 << 20, 1 << 20, true},
      {"head -c 1000 /dev/zero; exec sleep 30", 1000, 1000, true},
      {"head -c 999 /dev/zero", 1000, 999, false},
  };
  for (const auto& r : rows) {
    auto c = command("/bin/sh", {"-c", r.script});
    c.stdout_pipe = true;
    c.max_output = r.bound;
    auto run = run_ffmpeg(c, 60s);
    ASSERT_TRUE(run.ok()) << r.script;
    // Being cut ends the child long before its 30 s sleep or the 60 s limit, so there is no
    // timeout.
    EXPECT_FALSE(run->timed_out) << r.script;
    EXPECT_EQ(run->out.size(), r.kept) << r.script;
    EXPECT_EQ(run->output_cut, r.cut) << r.script;
  }
}

TEST(Runner, AProgramThatCannotStartIsAnError) {
  // A program that cannot be executed fails at start, with the text of ENOENT as the error.
  auto p = FfmpegProcess::start(command("/nonexistent/ffmpeg", {}));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "No such file or directory");
}

TEST(Runner, FollowsFfmpegsProgressUntilTheEnd) {
  // ffmpeg writes its "-progress" reports to stdout, which is piped here. A 3 s source decoded as
  // fast as possible must end with a last report near 3.0 s.
  auto c = command(platform::ffmpeg_path(), {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                             "testsrc=size=160x120:rate=25:duration=3", "-progress", "pipe:1",
                                             "-nostats", "-f", "null", "-"});
  c.stdout_pipe = true;
  auto p = FfmpegProcess::start(c);
  ASSERT_TRUE(p.ok()) << p.error();
  double last = -1;
  int reports = 0;
  // Reported times must never go backwards. A false result means reading ended at end of file, not
  // through a stop.
  bool stopped = (*p)->follow_progress([&](double s) {
    EXPECT_GE(s, last);
    last = s;
    ++reports;
    return Flow::go_on;
  });
  EXPECT_FALSE(stopped);
  EXPECT_EQ((*p)->wait(), 0);
  EXPECT_GE(reports, 1);
  EXPECT_NEAR(last, 3.0, 0.1);
}

TEST(Runner, StoppingTheProgressReadThenKillingEndsFfmpeg) {
  // "-re" holds the 60 s source to real time, and "-stats_period 0.05" makes reports frequent. A
  // stop is therefore sure to come while ffmpeg is still running.
  auto c = command(platform::ffmpeg_path(), {"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
                                             "-i", "testsrc=size=160x120:rate=25:duration=60", "-progress", "pipe:1",
                                             "-stats_period", "0.05", "-nostats", "-f", "null", "-"});
  c.stdout_pipe = true;
  auto p = FfmpegProcess::start(c);
  ASSERT_TRUE(p.ok()) << p.error();
  // Stops at the first report, so follow_progress returns true while ffmpeg is still running.
  bool stopped = (*p)->follow_progress([](double) { return Flow::stop; });
  EXPECT_TRUE(stopped);
  (*p)->kill();
  // Stopping the read does not end ffmpeg. Only the kill does, reported as 128 + 9.
  EXPECT_EQ((*p)->wait(), 128 + 9);
}

}  // namespace
}  // namespace zentrova::media
