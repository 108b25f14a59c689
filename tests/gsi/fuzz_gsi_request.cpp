// Fuzz target: raw bytes from a peer through the listener's request reader, then the body
// through the JSON reader and both game handlers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "gsi/cs2_handler.h"
#include "gsi/dota2_handler.h"
#include "gsi/links.h"
#include "gsi/listener.h"
#include "gsi/records.h"

using namespace zentrova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 100000) return 0;  // stays below the socket buffer, so the write never blocks
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int buf = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  auto body = gsi::read_gsi_request(fds[1], gsi::ListenerTiming{std::chrono::milliseconds(50), std::chrono::milliseconds(200)});
  ::close(fds[0]);
  if (!body) return 0;
  auto doc = gsi::parse_gsi_body(*body);
  if (!doc) return 0;

  static host::App app = [] {
    host::App a = host::App::create(host::App::Options{1, 1});
    a.manage(std::make_shared<gsi::Cs2>());
    a.manage(std::make_shared<gsi::Dota2>());
    auto links = std::make_shared<gsi::GameLinks>();
    // Delayed saves are dropped: the fuzzer only drives the handlers.
    struct NoJobs final : gsi::GameClock {
      std::uint64_t wall_ms() override { return 1'760'000'000'000ULL; }
      gsi::MonoTime mono() override { return gsi::MonoTime{}; }
      void run_after(std::chrono::milliseconds, std::function<void()>) override {}
    };
    links->set_clock(std::make_shared<NoJobs>());
    a.manage(links);
    a.state<gsi::Cs2>()->token = "t";
    a.state<gsi::Dota2>()->token = "t";
    return a;
  }();
  if (doc->is_object()) (*doc)["auth"] = {{"token", "t"}};
  gsi::handle_cs2_state(app, *doc);
  gsi::handle_dota2_state(app, *doc);
  return 0;
}
