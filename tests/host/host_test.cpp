/*
 * Unit tests for the host's building blocks, each test using its own objects with no shared state.
 * They check that StateRegistry keeps one object per type, that EventBus feeds a page sink with
 * every event and named listeners with theirs, and that it refuses bad names. Further tests show
 * that Responder answers once and rejects when dropped, that header lookup ignores case, and that
 * TaskRuntime runs blocking work with results and grows its pool. Last come App's unknown-command
 * text, a custom command handler, and exit handlers that run once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/app.h"

namespace zentrova::host {
namespace {

struct Counter {
  int value = 0;
};
struct Other {};

// A second manage of the same type returns false and keeps the first object; get of an unmanaged
// type yields null.
TEST(StateRegistry, OneObjectPerTypeLookedUpByType) {
  StateRegistry reg;
  EXPECT_EQ(reg.get<Counter>(), nullptr);
  auto c = std::make_shared<Counter>();
  EXPECT_TRUE(reg.manage(c));
  EXPECT_FALSE(reg.manage(std::make_shared<Counter>()));  // the first stays
  EXPECT_EQ(reg.get<Counter>(), c);
  EXPECT_EQ(reg.get<Other>(), nullptr);
}

// The page sink receives every emit, including an unmatched name and one made after unlisten,
// while a listener sees only its own name while it is registered.
TEST(EventBus, DeliversToPageAndListenersOfThatName) {
  EventBus bus;
  std::vector<std::string> page;
  bus.set_page_sink([&](const std::string& name, const Json& p) { page.push_back(name + " " + p.dump()); });
  int hits = 0;
  auto id = bus.listen("recorder://status", [&](const Json& p) { hits += p.at("n").get<int>(); });
  ASSERT_TRUE(id.ok());
  bus.emit("recorder://status", Json{{"n", 2}});
  bus.emit("recorder://other", Json{{"n", 5}});
  EXPECT_EQ(hits, 2);
  bus.unlisten(*id);
  bus.emit("recorder://status", Json{{"n", 7}});
  EXPECT_EQ(hits, 2);
  // There are three entries because the sink got all three emits, of which the listener counted
  // only the first.
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0], "recorder://status {\"n\":2}");
}

TEST(EventBus, RefusesInvalidNames) {
  EventBus bus;
  // Empty names, spaces, quotes, semicolons and newlines are refused, while a URL-like name with
  // "://" and "-" is accepted.
  for (const char* bad : {"", "has space", "quote\"", "semi;colon", "new\nline"}) {
    EXPECT_FALSE(bus.listen(bad, [](const Json&) {}).ok()) << bad;
  }
  EXPECT_TRUE(bus.listen("deep-link://new-url", [](const Json&) {}).ok());
}

// A copy shares the original's answered state: the first respond wins, and a later one through
// either handle returns false without delivering.
TEST(Responder, AnswersExactlyOnce) {
  std::vector<Answer> got;
  {
    Responder r([&](Answer a) { got.push_back(std::move(a)); });
    Responder copy = r;
    EXPECT_TRUE(r.respond(Answer::ok(1)));
    EXPECT_FALSE(copy.respond(Answer::ok(2)));
    EXPECT_TRUE(copy.answered());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].json, 1);
}

// Destroying a responder that never answered delivers one error answer, "request dropped".
TEST(Responder, DroppedUnansweredRejects) {
  std::vector<Answer> got;
  { Responder r([&](Answer a) { got.push_back(std::move(a)); }); }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Answer::Kind::error);
  EXPECT_EQ(got[0].json, "request dropped");
}

TEST(InvokeRequest, HeadersCaseInsensitive) {
  InvokeRequest r;
  r.headers = {{"X-Export-Id", "3"}, {"x-position", "10"}};
  ASSERT_NE(r.header("x-export-id"), nullptr);
  EXPECT_EQ(*r.header("x-export-id"), "3");
  EXPECT_EQ(*r.header("X-POSITION"), "10");
  EXPECT_EQ(r.header("x-missing"), nullptr);
}

// blocking returns its callable's result to the spawned task; the loop polls for up to 500 × 10
// ms, five seconds, before asserting.
TEST(TaskRuntime, SpawnsTasksAndRunsBlockingWorkWithResult) {
  TaskRuntime rt(2, 4);
  std::atomic<int> done{0};
  std::vector<int> results(8);
  for (int i = 0; i < 8; ++i) {
    rt.spawn([&, i] {
      results[i] = rt.blocking([i] { return i * i; });
      done.fetch_add(1);
    });
  }
  for (int k = 0; k < 500 && done.load() < 8; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(done.load(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], i * i);
}

// Each meet waits up to 500 × 5 ms for the other to arrive, so both return 2 only when the two
// jobs overlap in time.
TEST(TaskRuntime, BlockingPoolGrowsPastBusyThreads) {
  // Two blocking jobs that wait for each other finish only when the pool runs them at once.
  TaskRuntime rt(1, 4);
  std::atomic<int> arrived{0};
  auto meet = [&] {
    arrived.fetch_add(1);
    for (int k = 0; k < 500 && arrived.load() < 2; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return arrived.load();
  };
  std::atomic<int> a{0};
  rt.spawn_blocking([&] { a = meet(); });
  int b = rt.blocking(meet);
  for (int k = 0; k < 500 && a.load() == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(b, 2);
  EXPECT_EQ(a.load(), 2);
}

// An unmatched name is rejected as "Command <name> not found"; once a handler is set, a true
// return from it means it answered the request itself.
TEST(App, UnknownCommandRejectedWithItsName) {
  App app = App::create();
  std::vector<Answer> got;
  InvokeRequest r;
  r.command = "nope";
  r.responder = Responder([&](Answer a) { got.push_back(std::move(a)); });
  app.invoke(std::move(r));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].json, "Command nope not found");

  app.set_command_handler([](InvokeRequest& req) {
    if (req.command != "yes") return false;
    req.responder.respond(Answer::ok(true));
    return true;
  });
  InvokeRequest y;
  y.command = "yes";
  y.responder = Responder([&](Answer a) { got.push_back(std::move(a)); });
  app.invoke(std::move(y));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].json, true);
}

// Handlers run in registration order with the code, and the second run_exit_handlers call runs
// none of them.
TEST(App, ExitHandlersRunOnceInOrder) {
  App app = App::create();
  std::vector<int> seen;
  app.on_exit([&](int code) { seen.push_back(code); });
  app.on_exit([&](int code) { seen.push_back(code + 100); });
  app.run_exit_handlers(3);
  app.run_exit_handlers(4);
  EXPECT_EQ(seen, (std::vector<int>{3, 103}));
}

}  // namespace
}  // namespace zentrova::host
