// The listener on real loopback sockets: a table of raw requests, each with the exact reply
// bytes it must get and the documents that must reach the handler.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "gsi/listener.h"
#include "gsi_test_support.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace zentrova::gsi {
namespace {

using std::chrono::milliseconds;

// Every reply has an empty body and closes the connection, so exchange() reads until the server
// closes.
const std::string k200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k405 = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k411 = "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k413 = "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// An empty string means the server closed the connection without writing any bytes.
const std::string kNoReply;

struct Write {
  std::string bytes;
  // The pause follows this write, so the server sees the next bytes in a separate read.
  int pause_ms = 0;
};

int connect_to(std::uint16_t port) { return zentrova::testing::connect_loopback(port); }

// Sends the writes (stopping quietly once the server has closed), then reads until the server
// closes the connection.
std::string exchange(std::uint16_t port, const std::vector<Write>& writes) {
  // On a connect failure the returned text can never equal a real reply, so the case fails.
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  for (const auto& w : writes) {
    if (::send(fd, w.bytes.data(), w.bytes.size(), MSG_NOSIGNAL) < 0) break;
    if (w.pause_ms) std::this_thread::sleep_for(milliseconds(w.pause_ms));
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // If nothing arrives and the server does not close within 10 s, the marker "<no close>" makes
    // the comparison fail instead of hanging.
    if (::poll(&p, 1, 10000) <= 0) {
      reply += "<no close>";
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A return of 0 (orderly close) or an error ends the reply.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string post(const std::string& body) {
  // The Content-Length always equals the body size, so only the body decides the outcome.
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A JSON body of exactly `size` bytes.
std::string json_of_size(std::size_t size) {
  // The wrapper is 8 bytes before the padding and 2 after, so size must be at least 10. For
  // example, 65536 gives 65526 x's, matching the "body at the limit" row.
  std::string body = "{\"pad\":\"";
  body.append(size - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

// A missing or non-integer "sentinel" falls back to -1, which never equals the positive numbers
// the tests use.
bool is_sentinel(const Json& d, int n) { return d.is_object() && d.value("sentinel", -1) == n; }

// The handler thread adds documents here while the test thread waits for them.
class Received {
 public:
  void add(const Json& doc) {
    std::lock_guard lock(mu_);
    docs_.push_back(doc);
    cv_.notify_all();
  }
  // Waits for the sentinel document and answers what came before it.
  std::vector<Json> until_sentinel(int n) {
    std::unique_lock lock(mu_);
    // The wait gives up after 20 s. If the sentinel never arrived, every stored document is
    // returned, so the comparison fails visibly.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::any_of(docs_.begin(), docs_.end(), [&](const Json& d) { return is_sentinel(d, n); });
    });
    std::vector<Json> before;
    for (auto& d : docs_) {
      if (is_sentinel(d, n)) break;
      before.push_back(d);
    }
    // Everything is cleared, including the sentinel and anything after it, so the next case starts
    // empty.
    docs_.clear();
    return before;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> docs_;
};

struct Case {
  const char* name;
  std::vector<Write> writes;
  std::string reply;
  std::vector<Json> handled;
};

std::vector<Case> cases() {
  // This header is exactly 8192 bytes and has no terminator yet.
  const std::string head_8192 = [] {
    std::string h = "POST / HTTP/1.1\r\nContent-Length: 2\r\nX-Pad: ";
    h.append(8192 - h.size(), 'a');
    return h;
  }();
  // The table covers four rules. Only an exact "POST " opening is accepted, and anything else gets
  // 405. Content-Length is read case-insensitively, the first one decides, and a sign, blank
  // value, junk, overflow or chunked encoding gets 411. Bodies up to 65536 bytes pass, and more
  // gets 413. A stalled client gets no reply, and a body that is not one JSON value still gets 200
  // but reaches no handler.
  return {
      {"empty object", {{post("{}")}}, k200, {Json::object()}},
      {"header split across writes",
       {{"POST / HTTP/1.1\r\nConte", 30}, {"nt-Length: 2\r", 30}, {"\n\r", 30}, {"\n{}"}},
       k200,
       {Json::object()}},
      {"body split across writes",
       {{"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n{\"a\"", 30}, {":[1,2]}"}},
       k200,
       {Json{{"a", {1, 2}}}}},
      {"GET", {{"GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"}}, k405, {}},
      {"lower-case method", {{"post / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"}}, k405, {}},
      {"fifth character not a blank", {{"POST/ HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"}}, k405, {}},
      {"method alone", {{"POST\r\n\r\n"}}, k405, {}},
      {"empty header block", {{"\r\n\r\n{}"}}, k405, {}},
      {"mixed-case name, blanks, plus sign",
       {{"POST / HTTP/1.1\r\ncOnTeNt-LeNgTh \t: +2 \r\n\r\n{}"}},
       k200,
       {Json::object()}},
      {"minus sign", {{"POST / HTTP/1.1\r\nContent-Length: -2\r\n\r\n{}"}}, k411, {}},
      {"empty value", {{"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n{}"}}, k411, {}},
      {"trailing letter", {{"POST / HTTP/1.1\r\nContent-Length: 2a\r\n\r\n{}"}}, k411, {}},
      {"overflowing value", {{"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n{}"}}, k411, {}},
      {"two lengths, the first malformed",
       {{"POST / HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 2\r\n\r\n{}"}},
       k411,
       {}},
      {"two lengths, the first decides",
       {{"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\n{}"}},
       k200,
       {Json::object()}},
      {"chunked without a length",
       {{"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"}},
       k411,
       {}},
      {"body at the limit", {{post(json_of_size(65536))}}, k200, {Json{{"pad", std::string(65536 - 10, 'x')}}}},
      {"body one byte over the limit", {{"POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n"}}, k413, {}},
      {"header of 8192 bytes waits for more", {{head_8192, 80}, {"\r\n\r\n{}"}}, k200, {Json::object()}},
      {"header one byte over the limit", {{head_8192 + "a"}}, k431, {}},
      {"terminator in the read that passes the limit",
       {{head_8192.substr(0, 8190) + "\r\n\r\n{}"}},
       k200,
       {Json::object()}},
      {"stalled client after the header", {{"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\""}}, kNoReply, {}},
      {"stalled client before the header end", {{"POST / HTTP/1.1\r\nContent-Length: 2\r\n"}}, kNoReply, {}},
      {"body that is not JSON", {{post("hello")}}, k200, {}},
      {"JSON with trailing text", {{post("{} x")}}, k200, {}},
      {"JSON with trailing blanks", {{post("{} \n")}}, k200, {Json::object()}},
      {"body longer than its length", {{"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}garbage"}}, k200, {Json::object()}},
      {"nesting too deep", {{post(std::string(200, '[') + std::string(200, ']'))}}, k200, {}},
  };
}

class ListenerTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which port() then reports. The timings are a 300 ms
    // read time-out and a 1000 ms request deadline.
    auto l = GsiListener::start(
        0, [this](const host::App&, const Json& doc) { received.add(doc); }, app,
        ListenerTiming{milliseconds(300), milliseconds(1000)});
    ASSERT_TRUE(l) << l.error();
    listener = std::move(*l);
  }
  host::App app = host::App::create(host::App::Options{1, 2});
  Received received;
  std::unique_ptr<GsiListener> listener;
};

TEST_F(ListenerTable, EachRawRequestGetsItsReply) {
  int sentinel = 0;
  // After each case a numbered sentinel post is sent. What arrived before that sentinel is what
  // the case delivered, which keeps cases apart even though documents reach the handler on another
  // thread.
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(listener->port(), c.writes), c.reply);
    ++sentinel;
    ASSERT_EQ(exchange(listener->port(), {{post("{\"sentinel\":" + std::to_string(sentinel) + "}")}}), k200);
    EXPECT_EQ(received.until_sentinel(sentinel), c.handled);
  }
}

TEST_F(ListenerTable, ListeningSocketIsCloseOnExec) {
  int sockets = 0;
  // Every socket this process holds must have FD_CLOEXEC set, including the listener's, so at
  // least one socket is expected. This relies on Linux's /proc.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    ++sockets;
  }
  EXPECT_GE(sockets, 1);
}

// Waits for the server to close the connection; how long that took, or nothing within `limit`.
std::optional<milliseconds> time_to_close(int fd, milliseconds limit, std::string* got = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  char buf[4096];
  for (;;) {
    // The remaining time is recomputed on each loop, so partial reads cannot stretch the total
    // wait past limit.
    auto left = std::chrono::duration_cast<milliseconds>(start + limit - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A return of 0 or an error means the server closed. The elapsed time since the start is
    // returned.
    if (n <= 0) return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    if (got) got->append(buf, static_cast<std::size_t>(n));
  }
}

// A client that never pauses long enough for the read time-out still has to finish within
// the request deadline.
TEST_F(ListenerTable, ASlowDripEndsAtTheRequestDeadline) {
  int fd = connect_to(listener->port());
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const std::string head = "POST / HTTP/1.1\r\nX-Pad: ";
    // After the header opening, a byte every 100 ms keeps each gap under the 300 ms read time-out,
    // so only the 1 s deadline can end the connection.
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    while (!stop && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(milliseconds(100));
  });
  std::string reply;
  auto closed = time_to_close(fd, milliseconds(10000), &reply);
  // stop is set before join. A send that fails after the server closed also ends the loop.
  stop = true;
  drip.join();
  ::close(fd);
  ASSERT_TRUE(closed) << "the dripping connection was never closed";
  EXPECT_GE(*closed, milliseconds(900));   // the 1 s deadline, not the 300 ms read time-out
  EXPECT_LT(*closed, milliseconds(3000));
  EXPECT_EQ(reply, kNoReply);
}

// At the cap, a new connection pushes out the one that has waited longest for its next bytes.
TEST(Listener, AtTheConnectionCapTheLongestIdleConnectionIsDropped) {
  host::App app = host::App::create(host::App::Options{1, 2});
  Received received;
  auto l = GsiListener::start(
      0, [&](const host::App&, const Json& doc) { received.add(doc); }, app,
      ListenerTiming{milliseconds(20000), milliseconds(30000), 4});
  ASSERT_TRUE(l) << l.error();
  const std::uint16_t port = (*l)->port();
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connect_to(port));
  // This fifth connection is the one that must push out idle[0], the first connected and longest
  // idle.
  ASSERT_EQ(exchange(port, {{post("{\"sentinel\":1}")}}), k200);
  EXPECT_TRUE(time_to_close(idle[0], milliseconds(5000))) << "the oldest idle connection is still open";
  // The newest idle connection must still be open after 200 ms.
  EXPECT_FALSE(time_to_close(idle[3], milliseconds(200))) << "the newest idle connection was dropped";
  for (int fd : idle) ::close(fd);
}

// Slow clients that keep coming back (a byte a second each, 200 of them) do not keep the game
// waiting: every one of its posts meanwhile is answered within 100 ms.
TEST(Listener, TwoHundredSlowClientsDoNotHoldBackTheGamesPosts) {
  host::App app = host::App::create(host::App::Options{1, 2});
  Received received;
  auto l = GsiListener::start(0, [&](const host::App&, const Json& doc) { received.add(doc); }, app, ListenerTiming{});
  ASSERT_TRUE(l) << l.error();
  const std::uint16_t port = (*l)->port();

  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::thread slow([&] {
    // Each slot holds a socket, or -1 when it must reconnect.
    std::vector<int> fds(200, -1);
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 2\r\nX-Pad: ";
    while (!stop) {
      for (int& fd : fds) {
        if (stop) break;
        if (fd < 0) {
          fd = connect_to(port);
          // The sent header has no terminator, so each connection stays open only while its drip
          // continues.
          if (fd >= 0 && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
            ::close(fd);
            fd = -1;
          }
          if (fd >= 0) ++reconnects;
          continue;
        }
        // One byte a second each: 200 connections, 5 ms apart.
        if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
          ::close(fd);
          fd = -1;
        }
        std::this_thread::sleep_for(milliseconds(5));
      }
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  // Every one of the 200 slots has connected at least once before the game's posts start.
  ASSERT_TRUE(zentrova::testing::wait_until([&] { return reconnects >= 200; }));

  milliseconds slowest{0};
  int answered = 0;
  for (int i = 1; i <= 50; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::string reply = exchange(port, {{post("{\"sentinel\":" + std::to_string(i) + "}")}});
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    slowest = std::max(slowest, took);
    answered += reply == k200;
    // Every post must be answered in under 100 ms while the slow clients keep reconnecting.
    EXPECT_LT(took, milliseconds(100)) << "post " << i;
    std::this_thread::sleep_for(milliseconds(100));  // the game's pace: a few posts a second
  }
  stop = true;
  slow.join();
  EXPECT_EQ(answered, 50);
  // The 49 documents before sentinel 50 show that sentinels 1 to 49 all reached the handler.
  EXPECT_EQ(received.until_sentinel(50).size(), 49u);  // every post reached the handler
  std::cerr << "slowest post: " << slowest.count() << " ms\n";
}

TEST(Listener, ABusyPortIsReportedAndARestartRebinds) {
  host::App app = host::App::create(host::App::Options{1, 2});
  auto first = GsiListener::start(0, [](const host::App&, const Json&) {}, app, ListenerTiming{});
  ASSERT_TRUE(first) << first.error();
  const std::uint16_t port = (*first)->port();
  // A finished exchange leaves the server's side in TIME_WAIT.
  ASSERT_EQ(exchange(port, {{post("{}")}}), k200);

  ::testing::internal::CaptureStderr();
  // The second listener on the same port must fail and write exactly this line to stderr.
  EXPECT_FALSE(start_gsi_listener(port, [](const host::App&, const Json&) {}, app));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "gsi: port " + std::to_string(port) + " is busy: Address already in use\n");

  // Destroying the first listener frees the port. Restarting must bind again even though a
  // finished exchange on it is still in TIME_WAIT.
  first->reset();
  auto again = GsiListener::start(port, [](const host::App&, const Json&) {}, app, ListenerTiming{});
  EXPECT_TRUE(again) << (again ? "" : again.error());
}

}  // namespace
}  // namespace zentrova::gsi
