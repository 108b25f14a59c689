// The listener with its real timings, on the real Counter-Strike 2 port when it is free: a
// client that stops after its header is dropped after the 2-second read time-out (not before,
// not much later) without a reply, and the game's next post is served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gsi/listener.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace zentrova::gsi {
namespace {

int connect_to(std::uint16_t port) { return zentrova::testing::connect_loopback(port); }

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return out + "<no close>";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(ListenerRealTiming, AStalledClientIsDroppedAndTheNextPostServed) {
  host::App app = host::App::create(host::App::Options{1, 1});
  std::atomic<int> handled{0};
  auto handler = [&](const host::App&, const Json&) { ++handled; };
  auto listener = GsiListener::start(3020, handler, app, ListenerTiming{});
  if (!listener) listener = GsiListener::start(0, handler, app, ListenerTiming{});  // 3020 is taken here
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = (*listener)->port();

  int stalled = connect_to(port);
  ASSERT_GE(stalled, 0);
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n";
  ASSERT_EQ(::send(stalled, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(stalled), "");  // closed without a reply
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(3500));  // the read time-out, not the 10 s deadline
  ::close(stalled);

  int next = connect_to(port);
  ASSERT_GE(next, 0);
  const std::string request = head + "{}";
  ASSERT_EQ(::send(next, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(read_all(next), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ::close(next);
  EXPECT_TRUE(zentrova::testing::wait_until([&] { return handled == 1; }));
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace zentrova::gsi
