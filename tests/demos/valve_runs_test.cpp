// The match-list queue with stand-in runs (no helper process): one run at a time on the queue's
// own thread, the requests that come meanwhile waiting without a thread and answered together by
// the next run, and a run in progress stopped when the queue goes (no new one started then).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "demos/valve_runs.h"
#include "support/wait.h"

namespace zentrova::demos {
namespace {

using namespace std::chrono_literals;
using zentrova::testing::wait_until;

// What each request was answered: the id of the run's one match, or the error's code.
struct Answers {
  std::mutex mu;
  std::vector<std::string> got = std::vector<std::string>(8);
  std::atomic<int> count{0};

  ValveListRuns::Reply reply(std::size_t i) {
    return [this, i](const ValveListRuns::Listed& listed) {
      std::lock_guard lock(mu);
      got.at(i) = listed ? listed->front().match_id : std::string(error_code(listed.error()));
      ++count;
    };
  }
};

TEST(ValveListRuns, RequestsDuringARunAreAnsweredTogetherByTheNextOne) {
  std::atomic<int> started{0};
  CancelToken release;  // the stand-in helper ends when this is set
  const auto run = [&](const CancelToken&) -> ValveListRuns::Listed {
    const int n = ++started;
    release.wait_for(10min);
    return std::vector<ValveMatch>{ValveMatch{.match_id = std::to_string(n)}};
  };
  Answers a;
  ValveListRuns runs;
  runs.request(run, a.reply(0));
  ASSERT_TRUE(wait_until([&] { return started == 1; }));
  for (std::size_t i = 1; i < 5; ++i) runs.request(run, a.reply(i));
  // Four requests wait for the next run, holding nothing but their reply.
  EXPECT_EQ(runs.waiting(), 4u);
  EXPECT_EQ(runs.runs_started(), 1u);
  EXPECT_EQ(a.count, 0);

  release.cancel();
  ASSERT_TRUE(wait_until([&] { return a.count == 5; }));
  EXPECT_EQ(std::vector<std::string>(a.got.begin(), a.got.begin() + 5),
            (std::vector<std::string>{"1", "2", "2", "2", "2"}));
  EXPECT_EQ(runs.runs_started(), 2u);

  // A later request gets a run of its own.
  runs.request(run, a.reply(5));
  ASSERT_TRUE(wait_until([&] { return a.count == 6; }));
  EXPECT_EQ(a.got[5], "3");
}

TEST(ValveListRuns, TheEndStopsTheRunAndAnswersEveryRequest) {
  std::atomic<int> started{0};
  const auto run = [&](const CancelToken& stop) -> ValveListRuns::Listed {
    ++started;
    if (stop.wait_for(10min)) return DemoError::gc_timeout;  // killed, as a hanging helper is
    return std::vector<ValveMatch>{};
  };
  Answers a;
  {
    ValveListRuns runs;
    runs.request(run, a.reply(0));
    ASSERT_TRUE(wait_until([&] { return started == 1; }));
    runs.request(run, a.reply(1));
    runs.request(run, a.reply(2));
  }
  // The queue's end waited for the stopped run's answer; it did not wait ten minutes. The requests
  // that waited for the next run are answered "cancelled": no helper is started only to be killed.
  EXPECT_EQ(a.count, 3);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(a.got[0], "gcTimeout");
  EXPECT_EQ(a.got[1], "cancelled");
  EXPECT_EQ(a.got[2], "cancelled");
}

}  // namespace
}  // namespace zentrova::demos
