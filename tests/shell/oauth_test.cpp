// The sign-in listener on real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/app.h"
#include "shell/oauth.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace zentrova::shell {
namespace {

int connect_to(std::uint16_t port) { return zentrova::testing::connect_loopback(port); }

// Returns only after the peer closes or recv fails, so it blocks for as long as the server keeps
// the connection open.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A connect that fails means the listener no longer accepts. A successful probe is closed at once,
// which adds an empty connection to the server.
bool port_closed(std::uint16_t port) {
  int fd = connect_to(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

// Reads until the server closes, waiting at most `limit` in all.
std::string read_within(int fd, std::chrono::milliseconds limit) {
  // The end time is fixed once, so many short reads together still cannot exceed the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // When time runs out, the "<no close>" marker is appended so that a caller expecting an empty
    // string sees the failure.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out + "<no close>";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// With half_close, the write side is shut after sending, so the server sees end of input even
// though the head has no blank line. A failed connect returns the text "connect failed".
std::string exchange(std::uint16_t port, const std::string& request, bool half_close = false) {
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

// Collects event payloads pushed from the app's event thread. wait_for returns true as soon as at
// least n payloads have arrived within ms milliseconds.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> got;
  bool wait_for(std::size_t n, int ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
  }
};

class OAuth : public ::testing::Test {
 protected:
  host::App app = host::App::create(host::App::Options{1, 1});
  Events events;
  // As the comment in the slow-client test shows, the fields are milliseconds for the overall
  // deadline, the whole request head and the gap between reads.
  OAuthTimings fast{5'000, 2'000, 300};
  // The title holds markup and an ampersand, and the success text holds quotes and multi-byte
  // UTF-8. This tests both HTML escaping and a Content-Length counted in bytes.
  Page page{"Sign-in <b>&</b>", "Done \"ok\" – schließen", "Failed"};
  void SetUp() override {
    ASSERT_TRUE(app.events()
                    .listen("oauth://redirect",
                            [this](const Json& p) {
                              std::lock_guard lock(events.mu);
                              events.got.push_back(p);
                              events.cv.notify_all();
                            })
                    .ok());
  }
};

TEST_F(OAuth, WrongRequestsGet404AndTheListenerWaitsForTheCallback) {
  auto port = oauth_listen(app, page, fast);
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_GT(*port, 0);
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // A missing query, another path, POST, a lowercase method, an empty request line and a doubled
  // space each get the exact same 404. None of them ends the listener.
  for (const char* req : {"GET /callback HTTP/1.1\r\n\r\n", "GET /other?x=1 HTTP/1.1\r\n\r\n",
                          "POST /callback?code=1 HTTP/1.1\r\n\r\n", "get /callback?code=1 HTTP/1.1\r\n\r\n",
                          "\r\n\r\n", "GET  /callback?x HTTP/1.1\r\n\r\n"}) {
    EXPECT_EQ(exchange(*port, req), not_found) << req;
  }
  // None of the wrong requests raised an event within 50 ms.
  EXPECT_FALSE(events.wait_for(1, 50));
  std::string ok = exchange(*port, "GET /callback?code=abc%20d&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ", 0), 0u);
  EXPECT_NE(ok.find("Done &quot;ok&quot; – schließen"), std::string::npos);
  ASSERT_TRUE(events.wait_for(1, 2000));
  // The query is passed on raw and still percent-encoded, together with the port it arrived on.
  EXPECT_EQ(events.got[0], (Json{{"port", *port}, {"query", "code=abc%20d&state=xyz"}}));
  // The listener is gone after its callback.
  EXPECT_TRUE(zentrova::testing::wait_until([&] { return port_closed(*port); }));
}

TEST_F(OAuth, ErrorQueriesShowTheFailurePage) {
  // An error is reported only for a parameter named exactly "error", even with an empty value.
  // error_description, Error and a value containing "error=" do not count.
  const std::pair<const char*, bool> rows[] = {
      {"error=access_denied", true}, {"x=1&error=", true},     {"error_description=x", false},
      {"", false},                   {"code=1&Error=x", false}, {"code=error=1", false},
  };
  for (const auto& [q, failed] : rows) EXPECT_EQ(query_has_error(q), failed) << q;
  auto port = oauth_listen(app, page, fast);
  ASSERT_TRUE(port.ok());
  std::string out = exchange(*port, "GET /callback?error=access_denied HTTP/1.1\r\n\r\n");
  EXPECT_NE(out.find("<p>Failed</p>"), std::string::npos);
  ASSERT_TRUE(events.wait_for(1, 2000));
  EXPECT_EQ(events.got[0]["query"], "error=access_denied");
}

TEST_F(OAuth, EscapingAndByteLength) {
  // Single quotes are left as they are; only <, >, & and the double quote are replaced.
  EXPECT_EQ(html_escape("<b>&</b> \"q\" 'a'"), "&lt;b&gt;&amp;&lt;/b&gt; &quot;q&quot; 'a'");
  std::string html = oauth_page_html(page, false);
  EXPECT_NE(html.find("<title>Sign-in &lt;b&gt;&amp;&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>Sign-in &lt;b&gt;&amp;&lt;/b&gt;</h1>"), std::string::npos);
  auto port = oauth_listen(app, page, fast);
  ASSERT_TRUE(port.ok());
  // An empty query after the question mark still counts as the callback and yields query "".
  std::string out = exchange(*port, "GET /callback? HTTP/1.1\r\n\r\n");
  auto head_end = out.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string body = out.substr(head_end + 4);
  // The body holds ß and an en dash, so this length only matches when it is counted in bytes.
  EXPECT_NE(out.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(body, html);
  ASSERT_TRUE(events.wait_for(1, 2000));
  EXPECT_EQ(events.got[0]["query"], "");
}

TEST_F(OAuth, StalledClientIsDroppedAndTheNextOneServed) {
  auto port = oauth_listen(app, page, fast);
  ASSERT_TRUE(port.ok());
  // This client connects and sends nothing, so after the 300 ms read time-out it is closed with no
  // answer. The listener goes on serving the next client.
  int stalled = connect_to(*port);
  ASSERT_GE(stalled, 0);
  // The stalled client gets no answer: the connection is closed after the read time-out.
  std::string nothing = read_all(stalled);
  ::close(stalled);
  EXPECT_EQ(nothing, "");
  // A request without the blank line is served once the client half-closes.
  std::string out = exchange(*port, "GET /callback?code=2 HTTP/1.1\r\n", true);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u);
  ASSERT_TRUE(events.wait_for(1, 2000));
  EXPECT_EQ(events.got[0]["query"], "code=2");
}

// With a 100 ms overall deadline and no client, the port closes and no event is sent.
TEST_F(OAuth, DeadlineClosesThePortWithoutAnEvent) {
  OAuthTimings brief{100, 2'000, 300};
  auto port = oauth_listen(app, page, brief);
  ASSERT_TRUE(port.ok());
  EXPECT_TRUE(zentrova::testing::wait_until([&] { return port_closed(*port); }));
  EXPECT_TRUE(events.got.empty());
}

// Sends one byte at a time with a pause between, until told to stop or the server closes.
class Dripper {
 public:
  // fd_ is declared before thread_, so the socket is open before the thread that uses it starts.
  // The thread sends the request line and then an X-Pad header of endless 'a' bytes, so the head
  // never ends.
  Dripper(std::uint16_t port, std::chrono::milliseconds pause)
      : fd_(connect_to(port)), thread_([this, pause](std::stop_token stop) {
          const char* text = "GET /callback?slow=1 HTTP/1.1\r\nX-Pad: ";
          for (std::size_t i = 0; !stop.stop_requested(); ++i) {
            char c = i < std::strlen(text) ? text[i] : 'a';
            // The thread stops once the server has closed and a send no longer writes its byte.
            if (::send(fd_, &c, 1, MSG_NOSIGNAL) != 1) break;
            // The thread waits in 5 ms steps so that a stop request ends the pause early instead
            // of after the full pause.
            for (auto waited = std::chrono::milliseconds(0); waited < pause && !stop.stop_requested();
                 waited += std::chrono::milliseconds(5)) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          }
        }) {}
  // The thread is stopped and joined before the descriptor is closed, so it never sends on a
  // closed descriptor or on one the system has reused.
  ~Dripper() {
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::jthread thread_;
};

TEST_F(OAuth, ASlowClientCannotHoldBackTheCallback) {
  // Real per-client timings: 5 s between reads, 10 s for a whole head.
  auto port = oauth_listen(app, page, OAuthTimings{60'000, 10'000, 5'000});
  ASSERT_TRUE(port.ok());
  // One byte every 3 s stays under the 5 s read time-out, so this client is never dropped for
  // being idle while the fast one is served.
  Dripper slow(*port, std::chrono::milliseconds(3000));
  ASSERT_GE(slow.fd(), 0);
  const auto start = std::chrono::steady_clock::now();
  int fast = connect_to(*port);
  ASSERT_GE(fast, 0);
  const std::string request = "GET /callback?code=fast HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fast, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string out = read_within(fast, std::chrono::milliseconds(5000));
  ::close(fast);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u);
  // The fast client is answered within a second while the slow one still holds its connection
  // open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ASSERT_TRUE(events.wait_for(1, 2000));
  EXPECT_EQ(events.got[0]["query"], "code=fast");
}

TEST_F(OAuth, AClientThatKeepsSendingIsDroppedAtItsDeadline) {
  // A 50 ms drip never trips the 300 ms read time-out, so only the 600 ms head limit can end this
  // connection; the 500 ms lower bound checks that.
  auto port = oauth_listen(app, page, OAuthTimings{60'000, 600, 300});
  ASSERT_TRUE(port.ok());
  const auto start = std::chrono::steady_clock::now();
  Dripper slow(*port, std::chrono::milliseconds(50));  // never idle for the read time-out
  ASSERT_GE(slow.fd(), 0);
  EXPECT_EQ(read_within(slow.fd(), std::chrono::milliseconds(10'000)), "");  // closed without an answer
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  EXPECT_FALSE(port_closed(*port));  // the listener itself still waits for the callback
}

TEST_F(OAuth, TheOverallDeadlineHoldsWhileClientsKeepSending) {
  // Here the 500 ms overall deadline is the only limit short enough to end the connection. The
  // whole listener shuts without an event.
  auto port = oauth_listen(app, page, OAuthTimings{500, 60'000, 5'000});
  ASSERT_TRUE(port.ok());
  const auto start = std::chrono::steady_clock::now();
  Dripper slow(*port, std::chrono::milliseconds(50));
  ASSERT_GE(slow.fd(), 0);
  EXPECT_EQ(read_within(slow.fd(), std::chrono::milliseconds(10'000)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
  EXPECT_TRUE(zentrova::testing::wait_until([&] { return port_closed(*port); }));
  EXPECT_TRUE(events.got.empty());
}

TEST(OAuthPage, ObjectAndArrayForms) {
  // The array form takes its three strings in order as title, success and failure. The object form
  // needs all three keys as strings, and a two-element array is refused.
  EXPECT_EQ(Page::from_json(Json::array({"t", "s", "f"}))->failure, "f");
  EXPECT_EQ(Page::from_json(Json::parse(R"({"title":"t","success":"s"})")).error(), "missing field `failure`");
  EXPECT_FALSE(Page::from_json(Json::array({"t", "s"})).ok());
  EXPECT_FALSE(Page::from_json(Json::parse(R"({"title":1,"success":"s","failure":"f"})")).ok());
}

}  // namespace
}  // namespace zentrova::shell
