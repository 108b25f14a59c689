// Requests per second through the game-state listener on loopback: one connection per post, as
// the game sends them, with a real Counter-Strike 2 post handled by the real handler; once on a
// quiet port and once while 200 slow clients (a byte a second each, coming back when dropped)
// hang around. The goal: at least 80% of the quiet rate kept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "gsi/cs2_handler.h"
#include "gsi/links.h"
#include "gsi/listener.h"
#include "gsi/records.h"
#include "host/app.h"

namespace {

using namespace zentrova;

std::string post_request(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:3020\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One exchange; the reply's bytes.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  std::string reply;
  if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return reply;
}

// Slow clients on their own thread: each sends a header start, then one byte a second, and
// connects again when the listener drops it.
class SlowClients {
 public:
  SlowClients(std::uint16_t port, int count) {
    if (count == 0) return;
    thread_ = std::jthread([port, count](std::stop_token stop) {
      std::vector<int> fds(static_cast<std::size_t>(count), -1);
      const std::string head = "POST / HTTP/1.1\r\nContent-Length: 2\r\nX-Pad: ";
      const auto pause = std::chrono::microseconds(1'000'000 / count);
      while (!stop.stop_requested()) {
        for (int& fd : fds) {
          if (stop.stop_requested()) break;
          if (fd < 0) {
            fd = connect_to(port);
            if (fd >= 0 && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
              ::close(fd);
              fd = -1;
            }
          } else if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
            ::close(fd);
            fd = -1;
          }
          std::this_thread::sleep_for(pause);
        }
      }
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    });
    // Let them all connect once before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }

 private:
  std::jthread thread_;
};

void BM_GsiListenerCs2Post(benchmark::State& state) {
  auto text = read_file(std::string(ZENTROVA_SHARED_DIR) + "/realdata/gsi/cs2/cs2_player_04_round_live.json");
  if (!text) {
    state.SkipWithError("the real post is missing");
    return;
  }
  host::App app = host::App::create(host::App::Options{1, 2});
  auto cs2 = std::make_shared<gsi::Cs2>();
  cs2->token = "CCWJu64ZV3JHDT8hZc";
  app.manage(cs2);
  app.manage(std::make_shared<gsi::GameLinks>());
  auto listener = gsi::GsiListener::start(0, gsi::handle_cs2_state, app, gsi::ListenerTiming{});
  if (!listener) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  const std::uint16_t port = (*listener)->port();
  const std::string request = post_request(*text);
  const std::string ok = gsi::gsi_reply(gsi::kStatusOk);
  SlowClients slow(port, static_cast<int>(state.range(0)));

  // Check the answer before timing it: the post is accepted and reaches the handler.
  if (exchange(port, request) != ok) {
    state.SkipWithError("the listener did not answer 200 OK");
    return;
  }
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(cs2->mu);
      if (cs2->map_name == std::optional<std::string>("de_dust2")) break;
    }
    usleep(1000);
  }
  {
    std::lock_guard lock(cs2->mu);
    if (cs2->map_name != std::optional<std::string>("de_dust2")) {
      state.SkipWithError("the post did not reach the handler");
      return;
    }
  }

  std::size_t failures = 0;
  for (auto _ : state) {
    if (exchange(port, request) != ok) ++failures;
  }
  if (failures) state.SkipWithError("some replies were not 200 OK");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
  state.counters["requests_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GsiListenerCs2Post)->ArgName("slow_clients")->Arg(0)->Arg(200)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
