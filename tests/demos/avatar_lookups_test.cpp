// The avatar lookups with stand-in lookups (no network): "ok..." finds "url-<id>" at once,
// "stall..." waits until it is stopped, "throw..." fails abnormally. A call is answered when its
// lookups have ended or by its time limit, whatever its lookups are doing; threads, running and
// waiting lookups stay bounded however many calls come.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "demos/avatar_lookups.h"
#include "support/wait.h"

namespace zentrova::demos {
namespace {

using namespace std::chrono_literals;
using Found = std::map<std::string, std::string>;
using zentrova::testing::wait_until;

struct StandIn {
  std::atomic<int> running{0};
  std::atomic<int> most{0};

  AvatarLookups::Lookup lookup() {
    return [this](const std::string& id, const CancelToken& stop) -> std::optional<std::string> {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      struct Leave {
        std::atomic<int>& n;
        ~Leave() { --n; }
      } leave{running};
      if (id.starts_with("stall")) {
        stop.wait_for(10min);
        return std::nullopt;
      }
      if (id.starts_with("throw")) throw std::runtime_error("lookup failed");
      return "url-" + id;
    };
  }
};

// Starts a call; its answer comes through the future.
std::future<Found> start(AvatarLookups& lookups, StandIn& s, std::vector<std::string> ids, std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<Found>>();
  auto answer = promise->get_future();
  lookups.start(ids, s.lookup(), limit, [promise](Found found) { promise->set_value(std::move(found)); });
  return answer;
}

TEST(AvatarLookups, ACallIsAnsweredWhenItsLookupsEndOrByItsTimeLimit) {
  const struct {
    const char* name;
    std::vector<std::string> ids;
    std::chrono::milliseconds limit;
    Found found;
  } cases[] = {
      {"all found, long before the limit", {"ok1", "ok2", "ok1"}, 10min, {{"ok1", "url-ok1"}, {"ok2", "url-ok2"}}},
      {"a stalled lookup is cancelled at the limit; the other one counts", {"stall1", "ok3"}, 300ms, {{"ok3", "url-ok3"}}},
      {"lookups still waiting for a slot at the limit are dropped", {"stall1", "stall2", "ok4"}, 300ms, {}},
      {"a lookup that fails abnormally finds nothing", {"throw1", "ok5"}, 10min, {{"ok5", "url-ok5"}}},
      {"nothing to look up", {}, 10min, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn s;
    AvatarLookups lookups(2, 100);
    auto answer = start(lookups, s, c.ids, c.limit);
    // A stalled lookup waits ten minutes unless the call's limit stops it.
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.found);
    EXPECT_TRUE(wait_until([&] { return lookups.running() == 0; }));
    EXPECT_EQ(lookups.waiting(), 0u);
    EXPECT_LE(s.most.load(), 2);
  }
}

// Hundreds of calls of stalled lookups: every call is answered by its limit, with at most
// `slots` threads and lookups at once, and nothing is left behind.
TEST(AvatarLookups, ManyStalledCallsStayBounded) {
  StandIn s;
  AvatarLookups lookups(8, 1024);
  std::vector<std::future<Found>> calls;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    calls.push_back(start(lookups, s, {"stall" + n + "a", "stall" + n + "b", "ok" + n}, 200ms));
  }
  EXPECT_LE(lookups.waiting(), 1024u);
  for (auto& c : calls) ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
  EXPECT_LE(s.most.load(), 8);
  EXPECT_LE(lookups.threads(), 8u);
  EXPECT_TRUE(wait_until([&] { return lookups.running() == 0; }));
  EXPECT_EQ(lookups.waiting(), 0u);
}

TEST(AvatarLookups, WaitingLookupsAreBoundedAndTheEndAnswersOpenCalls) {
  StandIn s;
  std::future<Found> open, more;
  {
    // One slot and two waiting places: a call of five ids looks up the first two only.
    AvatarLookups lookups(1, 2);
    auto bounded = start(lookups, s, {"ok1", "ok2", "ok3", "ok4", "ok5"}, 10min);
    ASSERT_EQ(bounded.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(bounded.get(), (Found{{"ok1", "url-ok1"}, {"ok2", "url-ok2"}}));

    open = start(lookups, s, {"stall1", "ok6"}, 10min);
    ASSERT_TRUE(wait_until([&] { return lookups.running() == 1; }));
    more = start(lookups, s, {"ok7"}, 10min);
    EXPECT_EQ(lookups.waiting(), 2u);
  }
  // Ending the lookups cancels the stalled one and answers both calls with what they found.
  ASSERT_EQ(open.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(open.get(), Found{});
  ASSERT_EQ(more.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(more.get(), Found{});
}

}  // namespace
}  // namespace zentrova::demos
