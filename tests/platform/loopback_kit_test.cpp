// The loopback kit: the owning descriptor, listening and waking, the request-head reader and
// the poll loop with its per-connection time-outs, deadlines and connection cap.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/connection_loop.h"
#include "platform/http_head.h"
#include "platform/sockets.h"
#include "platform/unique_fd.h"
#include "support/loopback.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace zentrova::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// F_GETFD fails on a closed descriptor, so this tells whether the number is still open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Waits for the server to close the connection; answers how long that took, or nothing when
// it stayed open for `limit`. Bytes the server sends on the way are appended to `got`.
std::optional<std::chrono::milliseconds> time_to_close(int fd, std::chrono::milliseconds limit,
                                                       std::string* got = nullptr) {
  const auto start = Clock::now();
  char buf[1024];
  for (;;) {
    // The time left is recomputed on each pass, so `limit` caps the whole wait, not each poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or fails counts as the connection still being open.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Both an orderly close (0) and an error such as a reset count as closed.
    if (n <= 0) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (got) got->append(buf, static_cast<std::size_t>(n));
  }
}

// MSG_NOSIGNAL turns a write to a connection the server already closed into an error instead of a
// SIGPIPE that would end the test process.
bool send_text(int fd, const std::string& text) { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) >= 0; }

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  // dup(0) gives a fresh descriptor that the test can hand over to be owned.
  int raw = ::dup(0);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    // Move-assigning into an empty c leaves exactly one owner, so raw stays open until the scope
    // ends.
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  int kept = ::dup(0);
  {
    UniqueFd d(kept);
    // release returns the number and drops ownership, so d's destruction leaves kept open and the
    // test closes it itself.
    EXPECT_EQ(d.release(), kept);
  }
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(LoopbackListen, BindsLoopbackWithCloseOnExecAndReportsABusyPort) {
  // Default options pick a free port, so the reported port is nonzero.
  auto first = listen_loopback({});
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(first->port, 0);
  EXPECT_TRUE(::fcntl(first->fd.get(), F_GETFD) & FD_CLOEXEC);
  int client = zentrova::testing::connect_loopback(first->port);
  ASSERT_GE(client, 0);
  UniqueFd accepted = accept_connection(first->fd.get(), Blocking::yes);
  EXPECT_TRUE(accepted.valid());
  EXPECT_TRUE(::fcntl(accepted.get(), F_GETFD) & FD_CLOEXEC);
  ::close(client);

  ListenOptions same;
  same.port = first->port;
  // Binding the port the first listener still holds fails, and the error carries the system's text
  // for EADDRINUSE.
  auto second = listen_loopback(same);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use");
}

TEST(Waker, WakesAWaitAndStaysSignalled) {
  auto waker = Waker::create();
  ASSERT_TRUE(waker) << waker.error();
  auto listener = listen_loopback({});
  ASSERT_TRUE(listener);
  // No signal and no incoming connection, so the 20ms wait ends as timed_out.
  EXPECT_EQ(wait_readable(listener->fd.get(), 20ms, &*waker), WaitResult::timed_out);
  std::jthread signaller([&] {
    std::this_thread::sleep_for(50ms);
    waker->signal();
  });
  const auto start = Clock::now();
  EXPECT_EQ(wait_readable(listener->fd.get(), 20s, &*waker), WaitResult::woken);
  // Well under the 20s limit, so woken came from the signal after about 50ms.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(waker->signalled());
  // The signal is not consumed by a wait: a second wait reports woken again at once.
  EXPECT_EQ(wait_readable(listener->fd.get(), 20s, &*waker), WaitResult::woken);
}

TEST(LocalSocket, PrivateFileAndThePeersUid) {
  zentrova::testing::TempDir dir;
  auto path = dir.path() / "kit.sock";
  auto listening = listen_local(path, 4);
  ASSERT_TRUE(listening) << listening.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The socket file grants no group or other permission bits.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  auto client = connect_local(path);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(peer_uid(client->get()), ::getuid());
  UniqueFd server = accept_connection(listening->get(), Blocking::yes);
  ASSERT_TRUE(server.valid());
  EXPECT_EQ(peer_uid(server.get()), ::getuid());
  // Connecting to a path nobody listens on fails.
  EXPECT_FALSE(connect_local(dir.path() / "nobody.sock"));
}

// The reads are fed in order to a HeadBuffer limited to 32 bytes; head is expected without its
// blank-line ending, rest holds the bytes that followed it in the same read.
struct HeadCase {
  const char* name;
  std::vector<std::string> reads;
  HeadBuffer::State state;
  std::string head;
  std::string rest;
};

TEST(HeadBuffer, FindsTheBlankLineWithinTheLimit) {
  // pad is 16 bytes: pad+pad is exactly the 32-byte limit and still waits, 33 bytes is too_large,
  // while a 30-byte head ending inside a 36-byte read is complete.
  const std::string pad(16, 'a');
  const std::vector<HeadCase> cases = {
      {"one read", {"GET / HTTP/1.1\r\nA: b\r\n\r\nbody"}, HeadBuffer::State::complete, "GET / HTTP/1.1\r\nA: b", "body"},
      {"blank line split over reads", {"GET / HTTP/1.1\r", "\n\r", "\n", "xy"}, HeadBuffer::State::complete,
       "GET / HTTP/1.1", ""},
      {"short reads", {"G", "ET"}, HeadBuffer::State::need_more, "", ""},
      {"at the limit waits", {pad + pad}, HeadBuffer::State::need_more, "", ""},
      {"one byte past the limit", {pad + pad + "a"}, HeadBuffer::State::too_large, "", ""},
      {"end inside the read that passes the limit", {pad + pad.substr(0, 14) + "\r\n\r\nzz"},
       HeadBuffer::State::complete, pad + pad.substr(0, 14), "zz"},
      {"nothing counts after the end", {"A\r\n\r\n", std::string(100, 'x')}, HeadBuffer::State::complete, "A", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadBuffer b(32);
    // feed's return is ignored; only the state after all reads is checked, and reads after
    // completion change neither head nor rest.
    for (const auto& r : c.reads) (void)b.feed(r);
    EXPECT_EQ(b.state(), c.state);
    EXPECT_EQ(b.head(), c.head);
    EXPECT_EQ(b.rest(), c.rest);
  }
}

TEST(RequestHead, SplitsTheRequestLineAndFields) {
  // The target stays percent-encoded, field names match regardless of case, values lose
  // surrounding spaces and tabs, and an empty value is kept as "".
  auto ok = parse_request_head("GET /a%20b?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange:  bytes=0-9 \t\r\nX-Empty:");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->method, "GET");
  EXPECT_EQ(ok->target, "/a%20b?x=1");
  EXPECT_EQ(ok->version, "HTTP/1.1");
  ASSERT_NE(ok->field("range"), nullptr);
  EXPECT_EQ(*ok->field("RANGE"), "bytes=0-9");
  ASSERT_NE(ok->field("x-empty"), nullptr);
  EXPECT_EQ(*ok->field("x-empty"), "");
  EXPECT_EQ(ok->field("Cookie"), nullptr);

  // Each rejected head lacks a part: a version, a target, a non-empty version, a method, a colon
  // in a field line, or a field name.
  for (const char* bad : {"GET /", "GET  HTTP/1.1", "GET / ", " / HTTP/1.1", "GET / HTTP/1.1\r\nno colon here",
                          "GET / HTTP/1.1\r\n: empty name"}) {
    EXPECT_FALSE(parse_request_head(bad)) << bad;
  }
}

// A connected pair over loopback: the client's and the server's side.
struct Pair {
  UniqueFd client;
  UniqueFd server;
};
// The connection is queued by the listener before accept, so one thread can do both; the listener
// closes on return while the accepted side stays open, and a failed listen gives two invalid
// descriptors.
Pair connected_pair() {
  auto l = listen_loopback({});
  if (!l) return {};
  UniqueFd client(zentrova::testing::connect_loopback(l->port));
  return {std::move(client), accept_connection(l->fd.get(), Blocking::yes)};
}

TEST(ReadRequestHead, CompleteTooLargeSilentAndClosed) {
  {
    auto p = connected_pair();
    ASSERT_TRUE(send_text(p.client.get(), "GET / HTTP/1.1\r\n\r\nrest"));
    // The first limit is the head size; with 64, a 65-byte head without its blank line is
    // too_large.
    auto r = read_request_head(p.server.get(), HeadLimits{64, 1s, 5s});
    EXPECT_EQ(r.outcome, HeadOutcome::complete);
    EXPECT_EQ(r.buffer.head(), "GET / HTTP/1.1");
    EXPECT_EQ(r.buffer.rest(), "rest");
  }
  {
    auto p = connected_pair();
    ASSERT_TRUE(send_text(p.client.get(), std::string(65, 'a')));
    EXPECT_EQ(read_request_head(p.server.get(), HeadLimits{64, 1s, 5s}).outcome, HeadOutcome::too_large);
  }
  {
    auto p = connected_pair();
    const auto start = Clock::now();
    // Nothing is sent, so the 100ms limit ends the read; the 4s bound shows the 5s value did not
    // decide it.
    EXPECT_EQ(read_request_head(p.server.get(), HeadLimits{64, 100ms, 5s}).outcome, HeadOutcome::timed_out);
    EXPECT_LT(Clock::now() - start, 4s);
  }
  {
    auto p = connected_pair();
    ASSERT_TRUE(send_text(p.client.get(), "GET"));
    // The client closes after a partial head, which reads as closed, not timed_out.
    p.client.reset();
    EXPECT_EQ(read_request_head(p.server.get(), HeadLimits{64, 1s, 5s}).outcome, HeadOutcome::closed);
  }
}

TEST(ReadRequestHead, ADrippingClientEndsAtTheDeadline) {
  auto p = connected_pair();
  std::atomic<bool> stop{false};
  std::jthread drip([&] {
    while (!stop && send_text(p.client.get(), "a")) std::this_thread::sleep_for(20ms);
  });
  const auto start = Clock::now();
  // A byte every 20ms keeps the 200ms limit from running out, so only the 400ms one can end the
  // read; 350ms leaves margin below it.
  auto r = read_request_head(p.server.get(), HeadLimits{1 << 20, 200ms, 400ms});
  const auto took = Clock::now() - start;
  stop = true;
  EXPECT_EQ(r.outcome, HeadOutcome::timed_out);
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);  // the bytes keep coming: only the deadline ends it
}

// A line protocol for the loop tests: a request ends with '\n' and is answered with "ok:<line>".
class LineSession final : public ConnectionSession {
 public:
  explicit LineSession(std::atomic<int>* drops, bool stop_after = false, std::atomic<int>* reads = nullptr)
      : drops_(drops), stop_after_(stop_after), reads_(reads) {}
  // Bytes pile up across reads until the first newline, so "par" and then "tial\n" answer
  // "ok:partial".
  Step on_bytes(std::string_view bytes) override {
    if (reads_) ++*reads_;
    line_.append(bytes);
    auto nl = line_.find('\n');
    if (nl == std::string::npos) return Step::more();
    return Step::answer("ok:" + line_.substr(0, nl) + "\n");
  }
  // stop here makes run return finished after the reply, keep_serving lets the loop go on.
  AfterReply after_reply() override { return stop_after_ ? AfterReply::stop : AfterReply::keep_serving; }
  void on_drop(DropReason) override { ++*drops_; }

 private:
  std::string line_;
  std::atomic<int>* drops_;
  bool stop_after_;
  std::atomic<int>* reads_;
};

class LoopFixture : public ::testing::Test {
 protected:
  void start(LoopLimits limits, bool stop_after_reply = false) {
    ListenOptions options;
    // A backlog of 128 lets the tests queue twenty-odd connections before the loop accepts them.
    options.backlog = 128;
    auto l = listen_loopback(options);
    ASSERT_TRUE(l) << l.error();
    port = l->port;
    // The factory runs once per accepted connection, counting it in made; every session shares the
    // drops and reads counters.
    auto loop_result = ConnectionLoop::create(std::move(l->fd), limits, [this, stop_after_reply] {
      ++made;
      return std::make_unique<LineSession>(&drops, stop_after_reply, &reads);
    });
    ASSERT_TRUE(loop_result) << loop_result.error();
    loop = std::move(*loop_result);
    runner = std::jthread([this] { end = loop->run(); });
  }
  void TearDown() override {
    // stop must come before join, or run would not return and the join would hang.
    if (loop) loop->stop();
    if (runner.joinable()) runner.join();
  }
  UniqueFd connect() { return UniqueFd(zentrova::testing::connect_loopback(port)); }

  std::uint16_t port = 0;
  std::atomic<int> drops{0};
  std::atomic<int> made{0};   // connections accepted
  std::atomic<int> reads{0};  // reads handed to sessions
  std::unique_ptr<ConnectionLoop> loop;
  std::optional<ConnectionLoop::End> end;
  std::jthread runner;
};

TEST_F(LoopFixture, SlowClientsDoNotDelayAPromptOne) {
  // Twenty connections hold an unfinished line; each prompt client must still get its answer
  // within 1s, and the server closes a connection after its reply, so time_to_close collects the
  // answer and confirms the close.
  start(LoopLimits{64, 5s, 30s, 4096});
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(connect());
    ASSERT_TRUE(send_text(slow.back().get(), "par"));
  }
  for (int round = 0; round < 10; ++round) {
    auto c = connect();
    const auto start_time = Clock::now();
    ASSERT_TRUE(send_text(c.get(), "hello\n"));
    std::string got;
    auto closed = time_to_close(c.get(), 2s, &got);
    ASSERT_TRUE(closed);
    EXPECT_EQ(got, "ok:hello\n");
    EXPECT_LT(Clock::now() - start_time, 1s);
  }
  // The slow ones are still there and still answered when they finish.
  ASSERT_TRUE(send_text(slow[3].get(), "tial\n"));
  std::string got;
  ASSERT_TRUE(time_to_close(slow[3].get(), 5s, &got));
  EXPECT_EQ(got, "ok:partial\n");
}

TEST_F(LoopFixture, ASilentConnectionEndsAfterItsReadTimeout) {
  // Nothing is sent, so the 300ms read time-out closes the connection and the session's on_drop is
  // called exactly once.
  start(LoopLimits{64, 300ms, 30s, 4096});
  auto c = connect();
  auto closed = time_to_close(c.get(), 5s);
  ASSERT_TRUE(closed);
  EXPECT_GE(*closed, 250ms);
  EXPECT_LT(*closed, 2500ms);
  EXPECT_TRUE(zentrova::testing::wait_until([&] { return drops == 1; }));
}

TEST_F(LoopFixture, AConnectionThatKeepsSendingEndsAtItsDeadline) {
  // A byte every 50ms stays within the 300ms read time-out, so only the 800ms deadline closes it,
  // with 700ms as margin below it.
  start(LoopLimits{64, 300ms, 800ms, 4096});
  auto c = connect();
  std::atomic<bool> stop{false};
  std::jthread drip([&] {
    while (!stop && send_text(c.get(), "a")) std::this_thread::sleep_for(50ms);
  });
  auto closed = time_to_close(c.get(), 10s);
  stop = true;
  ASSERT_TRUE(closed);
  EXPECT_GE(*closed, 700ms);
  EXPECT_LT(*closed, 3s);
}

TEST_F(LoopFixture, AtTheCapTheLongestIdleConnectionGoesFirst) {
  // The first limit is the connection cap, here 3.
  start(LoopLimits{3, 30s, 60s, 4096});
  auto oldest_idle = connect();
  auto busy1 = connect();
  auto busy2 = connect();
  // Two of them speak after being accepted: the first one has waited longest.
  ASSERT_TRUE(zentrova::testing::wait_until([&] { return made == 3; }));
  ASSERT_TRUE(send_text(busy1.get(), "a"));
  ASSERT_TRUE(send_text(busy2.get(), "b"));
  ASSERT_TRUE(zentrova::testing::wait_until([&] { return reads == 2; }));
  auto newcomer = connect();
  ASSERT_TRUE(time_to_close(oldest_idle.get(), 5s)) << "the longest idle connection stays open";
  // The busy ones must stay open after the eviction; the second check is short because the first
  // already waited.
  EXPECT_FALSE(time_to_close(busy1.get(), 200ms));
  EXPECT_FALSE(time_to_close(busy2.get(), 10ms));
  std::string got;
  ASSERT_TRUE(send_text(newcomer.get(), "new\n"));
  ASSERT_TRUE(time_to_close(newcomer.get(), 5s, &got));
  EXPECT_EQ(got, "ok:new\n");
}

TEST_F(LoopFixture, StopEndsTheLoopAndClosesWhatIsOpen) {
  start(LoopLimits{});
  auto c = connect();
  ASSERT_TRUE(zentrova::testing::wait_until([&] { return made == 1; }));
  loop->stop();
  // run writes `end` on the runner thread, so it is read only after the join.
  runner.join();
  EXPECT_EQ(end, ConnectionLoop::End::stopped);
  EXPECT_TRUE(time_to_close(c.get(), 5s));
}

TEST_F(LoopFixture, ASessionCanEndTheLoopAfterItsReply) {
  start(LoopLimits{}, /*stop_after_reply=*/true);
  auto c = connect();
  ASSERT_TRUE(send_text(c.get(), "last\n"));
  std::string got;
  ASSERT_TRUE(time_to_close(c.get(), 5s, &got));
  EXPECT_EQ(got, "ok:last\n");
  // The session's stop ends run by itself; no call to stop is made here.
  runner.join();
  EXPECT_EQ(end, ConnectionLoop::End::finished);
}

TEST(ConnectionLoop, RunEndsAtItsOverallDeadline) {
  auto l = listen_loopback({});
  ASSERT_TRUE(l);
  std::atomic<int> drops{0};
  auto loop = ConnectionLoop::create(std::move(l->fd), LoopLimits{}, [&] { return std::make_unique<LineSession>(&drops); });
  ASSERT_TRUE(loop);
  const auto start = Clock::now();
  // With no connections, run returns deadline once the given time point passes, about 300ms later.
  EXPECT_EQ((*loop)->run(start + 300ms), ConnectionLoop::End::deadline);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace zentrova::platform
