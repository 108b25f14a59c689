// Requests per second through the game-state listener on loopback: one connection per post, as
// the game sends them, with a real Counter-Strike 2 post handled by the real handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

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

// One exchange; the reply's bytes.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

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
BENCHMARK(BM_GsiListenerCs2Post)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
