// The game console: markers, watches, line reading, the two parsers, connecting and its faults.
// A socket pair plays the game where the test must script every byte; the stand-in game
// elsewhere.
#include "movie/console.h"

#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "movie/stand_in_game.h"

namespace zentrova::movie {
namespace {

using namespace std::chrono_literals;

ConsoleTimings fast() {
  ConsoleTimings t;
  t.connect_attempt = 200ms;
  t.connect_retry = 20ms;
  t.line_poll = 20ms;
  t.playing_deadline = 600ms;
  t.playing_query = 200ms;
  t.playing_retry = 20ms;
  return t;
}

// The game's end of a socket pair: a responder thread reads what the job sent and writes what
// `reply` answers for each line; `print` writes on its own.
class ScriptedGame {
 public:
  using Reply = std::function<std::string(const std::string&)>;
  // Creates a connected Unix socket pair, keeps sv[0] as the game's end in fd and hands sv[1] to
  // ConsoleConnection::start with the short timings. fd is set before the responder thread starts
  // because that thread reads from it at once.
  explicit ScriptedGame(Reply reply = {}) : reply_(std::move(reply)) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd = sv[0];
    console = ConsoleConnection::start(sv[1], fast());
    responder_ = std::thread([this] { respond(); });
  }
  // Order matters here. Resetting the console closes the job's end, so the responder's read
  // returns 0 and its loop ends. Joining first would hang. fd is closed only after the join, so
  // the responder never reads a closed descriptor.
  ~ScriptedGame() {
    console.reset();  // the job's end closes: the responder reads the end
    responder_.join();
    ::close(fd);
  }
  // Writes bytes from the game's side without any request, for example late output or watched
  // lines. MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE. A short
  // write fails the test.
  void print(std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // The lines the job sent so far, after a short wait for stragglers.
  std::vector<std::string> received() {
    // A 30 ms sleep gives the responder time to record lines still in flight. The copy is taken
    // under the lock because the responder thread appends to the same vector.
    usleep(30'000);
    std::lock_guard lock(m_);
    return received_;
  }
  // Builds the marker the job echoes after its request number n. In the first test, request 1
  // "volume" is followed on the wire by "echo " plus marker(1).
  std::string marker(int n) const { return "zentrova_done_" + std::to_string(::getpid()) + "_" + std::to_string(n); }

  int fd = -1;
  std::unique_ptr<ConsoleConnection> console;

 private:
  // Runs on the responder thread until read returns 0 (the job's end closed) or an error. Reads
  // need not end on line boundaries, so bytes gather in pending until a newline arrives. For
  // example, reading "vol" and then "ume\necho x\n" yields "volume" and then "echo x".
  void respond() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, size_t(n));
      // Each complete line is cut without its '\n' and erased together with it, so the next find
      // starts at the following line.
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        {
          std::lock_guard lock(m_);
          received_.push_back(line);
        }
        // The reply is computed and sent outside the lock, so received() is never blocked by a
        // send. An empty reply sends nothing, which is how a script makes the game stay silent for
        // a line.
        if (reply_) {
          const std::string out = reply_(line);
          if (!out.empty()) (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  // Empty when no script is given; then lines are only recorded.
  Reply reply_;
  // Guards received_, which the responder thread writes and received() reads.
  std::mutex m_;
  std::vector<std::string> received_;
  std::thread responder_;
};

// Answers an echo like the game: its argument as a line.
std::string echo(const std::string& line) { return line.rfind("echo ", 0) == 0 ? line.substr(5) + "\n" : ""; }

TEST(Console, RequestsCollectUntilTheirMarkerAndLateOutputIsDropped) {
  // Declared before the game so the script lambda can capture it by reference. It is filled in
  // before the first command is sent, so the responder never reads it empty.
  std::string marker2;
  ScriptedGame g([&](const std::string& line) -> std::string {
    if (line == "volume") return "volume = \"0.5\"\r\n";
    if (line == "mirv_campath print") return "";  // answered late, below
    if (line == "r_drawviewmodel") return "partial output\n" + marker2 + "\nfresh line\n";
    if (line.find(marker2) != std::string::npos) return "";
    return echo(line);
  });
  marker2 = g.marker(2);
  CancelToken cancel;
  // The script answers with a CRLF ending and then the marker echo; the reply holds the line
  // without its "\r".
  auto first = g.console->command("volume", 1s, cancel);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<std::string>{"volume = \"0.5\""});
  // Each command goes out followed by an echo of its own marker, numbered from 1.
  EXPECT_EQ(g.received(), (std::vector<std::string>{"volume", "echo " + g.marker(1)}));

  // The second request gets no marker in time: consoleFailed.
  auto second = g.console->command("mirv_campath print", 100ms, cancel);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), FilmError::console_failed);

  // Its output comes late: the third request's drain drops it and counts it for the watches;
  // a late marker among its own output restarts the collection.
  g.console->watch("Demo Skipping finished");
  // This line only contains the watched text, yet it is counted, as the check below shows.
  g.print("Current tick: 900 Demo Skipping finished\n");
  // Lets the printed line arrive before the third request starts its drain.
  usleep(50'000);
  // request reports through a ConsoleReply kind rather than an error value. Marker 2 inside this
  // output restarts the collection, so "partial output" is dropped. Marker 3's echo then ends it.
  auto third = g.console->request("r_drawviewmodel", 1s, cancel);
  ASSERT_EQ(third.kind, ConsoleReply::Kind::lines);
  EXPECT_EQ(third.lines, std::vector<std::string>{"fresh line"});
  EXPECT_EQ(g.console->watched_count("Demo Skipping finished"), 1u);
  EXPECT_EQ(g.console->watched_count("never registered"), 0u);
  // Registering again sets the count back.
  g.console->watch("Demo Skipping finished");
  EXPECT_EQ(g.console->watched_count("Demo Skipping finished"), 0u);
}

// The game's raw output exercises line cleanup. The CRLF is stripped, and lines of only spaces or
// nothing vanish. Trailing blanks, tabs and U+3000 are trimmed, while leading spaces stay. The
// invalid byte 0xFF becomes U+FFFD, encoded EF BF BD.
TEST(Console, LinesArriveTrimmedBlankLinesNeverAndOddBytesReplaced) {
  ScriptedGame g([](const std::string& line) -> std::string {
    if (line == "x") return "one\r\n   \r\n\ntwo \t\u3000\r\nodd \xff bytes\n  lead kept\n";
    return echo(line);
  });
  CancelToken cancel;
  auto got = g.console->command("x", 1s, cancel);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"one", "two", "odd \xEF\xBF\xBD bytes", "  lead kept"}));
}

// wait_line matches a line that contains the text, here "Demo Skipping" inside "Demo Skipping
// finished". Watched lines that pass before the match are counted.
TEST(Console, WaitsForALineCountingWhatPasses) {
  ScriptedGame g;
  CancelToken cancel;
  g.console->watch("zentrova_shot_done");
  g.print("zentrova_shot_done\nsomething\nDemo Skipping finished\n");
  auto seen = g.console->wait_line("Demo Skipping", 1s, cancel);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
  EXPECT_EQ(g.console->watched_count("zentrova_shot_done"), 1u);
  // The first wait consumed the only match, so this one times out and gives false rather than an
  // error.
  auto none = g.console->wait_line("Demo Skipping", 60ms, cancel);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // With the token already cancelled, wait_line returns cancelled before waiting at all.
  cancel.cancel();
  auto cancelled = g.console->wait_line("x", 1s, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), FilmError::cancelled);
}

TEST(Console, AConsoleThatClosesEndsEveryWaitAtOnce) {
  ScriptedGame g;
  CancelToken cancel;
  ::shutdown(g.fd, SHUT_RDWR);
  // The game's end is shut down before any request. The 5 s bound shows the request fails on the
  // closed socket rather than running to its 10 s deadline.
  const auto before = std::chrono::steady_clock::now();
  auto r = g.console->request("volume", 10s, cancel);
  EXPECT_EQ(r.kind, ConsoleReply::Kind::failed);
  EXPECT_EQ(r.error, FilmError::cs2_not_started);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  auto w = g.console->wait_line("x", 10s, cancel);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), FilmError::cs2_not_started);
}

TEST(Console, ACommandWithALineBreakIsRefusedAndNothingIsSent) {
  ScriptedGame g;
  // The NUL case needs an explicit length, since a plain literal would end at the NUL.
  for (std::string_view bad : {std::string_view("volume 1\nquit"), std::string_view("a\rb"), std::string_view("a\0b", 3)}) {
    auto sent = g.console->send(bad);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), FilmError::record_failed);
  }
  // Nothing at all reaches the game for a refused command, not even part of it.
  EXPECT_EQ(g.received(), std::vector<std::string>{});
  ASSERT_TRUE(g.console->send("volume 1"));
  EXPECT_EQ(g.received(), std::vector<std::string>{"volume 1"});
}

// Accepted values, including the empty one, come back wrapped in double quotes. A quote,
// semicolon, newline, CR or NUL anywhere gives nullopt.
TEST(Console, QuotedValues) {
  const struct {
    std::string_view value;
    std::optional<std::string> quoted;
  } cases[] = {
      {"/home/u/.steam/steam/steamapps/common/cs2/game/csgo/zentrova/takes", "\"/home/u/.steam/steam/steamapps/common/cs2/game/csgo/zentrova/takes\""},
      {"with blank", "\"with blank\""},
      {"", "\"\""},
      {"a\"b", std::nullopt},
      {"a;quit", std::nullopt},
      {"a\nquit", std::nullopt},
      {"a\rb", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(console_quoted(c.value), c.quoted);
  }
}

// Settings read back from the game go back quoted; a value that cannot be quoted is not sent,
// so a value the game printed cannot add a command of its own.
TEST(Console, SavedSettingsGoBackQuotedAndHostileValuesNever) {
  const struct {
    std::string value;                    // as the game holds it
    std::optional<std::string> sent;      // the command that puts it back
  } cases[] = {
      {"0.4", "volume \"0.4\""},
      {"-1", "volume \"-1\""},
      {"1;unbindall", std::nullopt},
      {"1;quit", std::nullopt},
      {"0.4;bind", std::nullopt},
  };
  CancelToken cancel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::StandInGame game;
    game.set_setting("volume", c.value);
    auto console = connect_console(game.port(), 2s, cancel, fast());
    ASSERT_TRUE(console);
    ::testing::internal::CaptureStderr();
    {
      // Values kept here are sent back when saved leaves its scope, in the order they were kept. A
      // value that cannot be quoted is skipped with one line on stderr, which CaptureStderr
      // collects.
      SavedConsoleSettings saved(**console);
      for (std::string_view name : {"volume", "cl_drawhud"}) {
        auto reply = (*console)->command(name, 2s, cancel);
        ASSERT_TRUE(reply);
        auto value = cvar_value(*reply);
        ASSERT_TRUE(value);
        saved.keep(name, *value);
      }
      ASSERT_TRUE((*console)->send("volume 1"));
      ASSERT_TRUE((*console)->send("cl_drawhud 0"));
    }  // put back here
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE((*console)->command("echo all in", 2s, cancel));  // everything sent has arrived
    std::vector<std::string> expected{"volume 1", "cl_drawhud 0"};
    if (c.sent) expected.push_back(*c.sent);
    expected.push_back("cl_drawhud \"1\"");
    expected.push_back("echo all in");
    EXPECT_EQ(game.commands(), expected);
    // When volume cannot be put back, it keeps the "volume 1" set during the scope.
    EXPECT_EQ(game.settings().at("volume"), c.sent ? c.value : "1");
    EXPECT_EQ(game.settings().at("cl_drawhud"), "1");
    EXPECT_EQ(log, c.sent ? "" : "demo movie: the console setting volume is not put back: its value cannot be quoted\n");
  }
  // An empty value is still sent, as two quotes; a value holding a quote is refused.
  EXPECT_EQ(setting_command("cl_drawhud", ""), "cl_drawhud \"\"");
  EXPECT_EQ(setting_command("volume", "0.5\" ; quit"), std::nullopt);
}

// current_tick takes the first line that parses, as in the case where "Current tick: none" gives
// way to 7. The label is case-sensitive and may follow leading blanks. Blanks after the colon are
// optional, and leading zeros and trailing text are allowed. 4294967296, one past the uint32
// maximum, is skipped, so the next line's 4294967295 wins.
TEST(Console, TheDemoTick) {
  const struct {
    std::vector<std::string> lines;
    std::optional<std::uint32_t> tick;
  } cases[] = {
      {{"Current tick: 00064"}, 64},
      {{"Current tick:65"}, 65},
      {{"camera path empty", "  Current tick:\t 1234 (time 19.3)"}, 1234},
      {{"Current tick: none", "Current tick: 7"}, 7},
      {{"Current tick: 4294967296", "Current tick: 4294967295"}, 4294967295u},
      {{"Current tick: 99999999999999999999"}, std::nullopt},
      {{"current tick: 5"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(current_tick(c.lines), c.tick) << (c.lines.empty() ? "" : c.lines[0]);
}

// The value after '=' is unquoted. In the cases here, a line without '=' or with an empty value
// gives way to the next line. Where a line has several quoted strings after '=', the first
// non-empty one is the value. "volume =" alone gives nothing.
TEST(Console, TheValueOfASetting) {
  const struct {
    std::vector<std::string> lines;
    std::optional<std::string> value;
  } cases[] = {
      {{"volume = 0.5"}, "0.5"},
      {{"\"volume\" = \"0.5\" ( def. \"1.0\" ) archive"}, "0.5"},
      {{"volume = \"0.25\""}, "0.25"},
      {{"volume = \"\"", "volume = 3"}, "3"},
      {{"no equals here", "x =\t \"\"\"y\" z"}, "y"},
      {{"volume ="}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cvar_value(c.lines), c.value) << (c.lines.empty() ? "" : c.lines[0]);
}

TEST(Console, ConnectingToTheStandInAndItsFaults) {
  CancelToken cancel;
  {
    testing::StandInGame game;
    auto c = connect_console(game.port(), 2s, cancel, fast());
    ASSERT_TRUE(c);
    ASSERT_TRUE(wait_demo_playing(**c, cancel));
    auto volume = (*c)->command("volume", 1s, cancel);
    ASSERT_TRUE(volume);
    EXPECT_EQ(cvar_value(*volume), "0.4");
  }
  {
    // A demo that stands at its start never counts as playing.
    testing::StandInGame game;
    auto c = connect_console(game.port(), 2s, cancel, fast());
    ASSERT_TRUE(c);
    // Only line breaks are refused by send, so a semicolon can still put two commands on one line.
    ASSERT_TRUE((*c)->send("demo_pause; demo_gototick 64"));
    auto playing = wait_demo_playing(**c, cancel);
    ASSERT_FALSE(playing);
    EXPECT_EQ(playing.error(), FilmError::cs2_not_started);
  }
  {
    // A console that never answers.
    testing::StandInGame game({.mute = true});
    auto c = connect_console(game.port(), 2s, cancel, fast());
    ASSERT_TRUE(c);
    // Silence until the deadline is console_failed.
    auto r = (*c)->command("volume", 150ms, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FilmError::console_failed);
  }
  {
    // The game drops its console in the middle of a request.
    testing::StandInGame game({.drop_after = 1});
    auto c = connect_console(game.port(), 2s, cancel, fast());
    ASSERT_TRUE(c);
    // A connection lost mid-request is cs2_not_started, not console_failed, and comes well before
    // the 10 s deadline.
    auto r = (*c)->command("volume", 10s, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FilmError::cs2_not_started);
  }
  {
    // A line that is not UTF-8 does not end the console.
    testing::StandInGame game({.odd_bytes = true});
    auto c = connect_console(game.port(), 2s, cancel, fast());
    ASSERT_TRUE(c);
    auto r = (*c)->command("volume", 1s, cancel);
    ASSERT_TRUE(r);
    // The odd-byte line is kept in the reply, replaced rather than dropped, and the value still
    // parses.
    EXPECT_EQ(r->size(), 2u);
    EXPECT_EQ(cvar_value(*r), "0.4");
  }
}

TEST(Console, NobodyListeningAndACancelBeforeConnecting) {
  const auto port = free_local_port();
  ASSERT_TRUE(port);
  CancelToken cancel;
  // No listener on the free port: the retries run out within 100 ms and give cs2_not_started.
  auto none = connect_console(*port, 100ms, cancel, fast());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), FilmError::cs2_not_started);

  testing::StandInGame game;
  CancelToken set;
  set.cancel();
  auto cancelled = connect_console(game.port(), 2s, set, fast());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), FilmError::cancelled);
  usleep(50'000);
  EXPECT_TRUE(game.transcript().empty());
}

}  // namespace
}  // namespace zentrova::movie
