// Fuzz target: raw bytes from a peer through the listener's request reader, then the body
// through the JSON reader and both game handlers.
#include <algorithm>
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
  // The bytes reach the reader as the listener hands them over: reads of at most one chunk,
  // then the peer's end.
  gsi::GsiRequestReader reader;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && reader.verdict() == gsi::GsiRequestReader::Verdict::more) {
    std::size_t n = std::min(rest.size(), gsi::kGsiChunk);
    (void)reader.feed(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (reader.verdict() == gsi::GsiRequestReader::Verdict::more) (void)reader.end();
  auto body = reader.take_body();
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
      void run_after(const host::App&, std::chrono::milliseconds, std::function<void()>) override {}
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
