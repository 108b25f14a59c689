// The "-progress" reader: its lines, the written time, and the watcher thread.
#include "media/ffmpeg_progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zentrova::media {
namespace {

// Only the "out_time_us" key counts, read as microseconds: 1500000 gives 1.5. Surrounding spaces
// and '\r' are ignored and a sign is allowed. "N/A", an empty value, trailing characters and other
// keys give no time.
TEST(Progress, WrittenTimeOfOneLine) {
  const struct {
    const char* line;
    std::optional<double> seconds;
  } rows[] = {
      {"out_time_us=1500000", 1.5},
      {"  out_time_us=2000000\r", 2.0},
      {"out_time_us=-23220", -0.02322},  // ffmpeg writes this before the first frame
      {"out_time_us=+7", 0.000007},
      {"out_time_us=N/A", std::nullopt},
      {"out_time_us=", std::nullopt},
      {"out_time_us=12x", std::nullopt},
      {"out_time_ms=1500000", std::nullopt},
      {"out_time=00:00:01.500000", std::nullopt},
      {"progress=end", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = progress_seconds(r.line);
    ASSERT_EQ(got.has_value(), r.seconds.has_value()) << r.line;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *r.seconds) << r.line;
    }
  }
}

// Owns both ends of a pipe and closes whichever are still open. A value of -1 marks an end that is
// closed or handed over.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // The write must complete in one call. No reader runs yet in these tests, so the data must fit
  // in the pipe's buffer.
  void write(const std::string& s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_writer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  // Hands the read end over to its new owner and marks it -1, so the destructor does not close it.
  int take_reader() { return std::exchange(fds[0], -1); }
};

TEST(Progress, LinesSplitAcrossReadsAndALastLineWithoutItsEnd) {
  Pipe p;
  // A line that straddles the 8192-byte buffer, and a last line without '\n'.
  std::string long_line(kProgressBufferBytes + 100, 'a');
  // About 8.3 KB is written before any read, which fits in a Linux pipe's default 64 KiB buffer.
  // Closing the writer then lets the reader see end of file.
  p.write("frame=1\n" + long_line + "\nout_time_us=5\nlast");
  p.close_writer();
  std::vector<std::string> lines;
  read_lines(p.fds[0], [&](std::string_view l) {
    lines.emplace_back(l);
    return Flow::go_on;
  });
  // The long line comes back whole although it spans two buffer reads. The unterminated "last" is
  // still delivered at end of file.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "frame=1");
  EXPECT_EQ(lines[1], long_line);
  EXPECT_EQ(lines[2], "out_time_us=5");
  EXPECT_EQ(lines[3], "last");
}

TEST(Progress, ReadingStopsWhenTheCallerSaysSo) {
  Pipe p;
  p.write("a\nb\nc\n");  // the writer stays open: only the stop can end the read
  int seen = 0;
  // Stop is returned on the second line. Since the writer stays open, read_lines must return right
  // after the stop or the test blocks forever.
  read_lines(p.fds[0], [&](std::string_view) { return ++seen == 2 ? Flow::stop : Flow::go_on; });
  EXPECT_EQ(seen, 2);
}

TEST(Progress, WatcherKeepsTheLatestTimeUntilThePipeEnds) {
  Pipe p;
  auto cell = std::make_shared<ProgressCell>();
  // The watcher thread takes ownership of the read end.
  auto watcher = ProgressWatcher::start(p.take_reader(), cell);
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  // Before any line arrives, the cell holds no time.
  EXPECT_FALSE(cell->seconds());
  // The "N/A" line leaves the previous time in place. The last valid report, 3250000 us, is what
  // remains: 3.25 s.
  p.write("out_time_us=1000000\nspeed=1x\nout_time_us=N/A\nout_time_us=3250000\nprogress=continue\n");
  // End of file lets the watcher thread finish, so the join below returns.
  p.close_writer();
  (*watcher)->join();
  ASSERT_TRUE(cell->seconds());
  EXPECT_DOUBLE_EQ(*cell->seconds(), 3.25);
}

TEST(Progress, WatcherOfAPipeThatNeverEndsStopsWhenDestroyed) {
  Pipe p;
  auto cell = std::make_shared<ProgressCell>();
  auto watcher = ProgressWatcher::start(p.take_reader(), cell);
  ASSERT_TRUE(watcher.ok());
  p.write("out_time_us=2000000\n");
  // Polls for up to 500 x 2 ms = 1 s until the thread has stored the time.
  for (int i = 0; i < 500 && !cell->seconds(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(cell->seconds(), 2.0);
  const auto t0 = std::chrono::steady_clock::now();
  // Destroying the watcher while the pipe can still deliver data must end its thread within 2 s.
  watcher->reset();  // the writer is still open
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace zentrova::media
