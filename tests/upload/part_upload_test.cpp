// "upload_transfer_send" through the command table against the loopback HTTPS test server:
// retries, final failures, stalls, cancel, the in-flight limit, progress and the refusals that
// happen before any request.
#include "upload/part_upload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "core/folders.h"
#include "core/fs.h"
#include "net/test_hooks.h"
#include "support/command_client.h"
#include "support/https_server.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "upload/transfers.h"

namespace zentrova::upload {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::Reply;
using testing::ServedRequest;

// Short waits; the stall limit stays long enough that a busy machine never makes an answer that
// is merely slow look stalled (the stall test shortens it).
UploadTimings fast_timings() {
  UploadTimings t;
  t.quit_watchdog = 200ms;
  t.retry_waits[0] = 30ms;
  t.retry_waits[1] = 60ms;
  t.stall_limit = 20s;
  t.stall_check_every = 50ms;
  t.progress_every = 20ms;
  return t;
}

// The number of a part from its target "/p<N>...".
int part_of(const ServedRequest& r) { return std::atoi(r.target.c_str() + 2); }

class PartUpload : public ::testing::Test {
 protected:
  void SetUp() override { start_app(fast_timings()); }

  void start_app(UploadTimings timings) {
    app = host::App::create();
    app.set_main_loop(loop);
    register_upload_states(app, timings);
    auto root = clips_root();
    ASSERT_TRUE(root);
    clip = *root / "Zentrova_Clip.mp4";
    std::string bytes(kClipSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = testing::generated_byte(i);
    ASSERT_TRUE(write_file(clip, bytes));
    auto listened = app.events().listen(kProgressEvent, [this](const Json& p) {
      std::lock_guard lock(mu);
      progress.push_back(p);
    });
    ASSERT_TRUE(listened);
  }

  void serve(HttpsTestServer::Handler h) {
    HttpsTestServer::Options o;
    o.keep_body_bytes = 1 << 20;
    hooks.reset();  // the previous hooks come back before new ones go in
    server = HttpsTestServer::start(o, std::move(h));
    ASSERT_NE(server, nullptr);
    hooks = std::make_unique<net::ScopedTestHooks>(net::TestHooks{server->ca_file(), {}});
  }

  // Parts of `size` bytes covering the clip from the start, numbered from 1, sent to /p<N>.
  Json parts(int count, std::uint64_t size) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
      list.push_back(Json{{"partNumber", i + 1},
                          {"offset", static_cast<std::uint64_t>(i) * size},
                          {"size", size},
                          {"url", server->url("/p" + std::to_string(i + 1))},
                          {"headers", Json::object()}});
    }
    return list;
  }

  host::Answer send(Json part_list, bool report = false, const std::string& id = "t1") {
    return testing::invoke(app, "upload_transfer_send",
                           Json{{"transferId", id}, {"path", clip.string()}, {"parts", part_list}, {"report", report}});
  }
  void open(const std::string& id = "t1") {
    ASSERT_EQ(testing::error_of(testing::invoke(app, "upload_transfer_open", Json{{"transferId", id}})), "");
  }

  std::vector<Json> events() {
    std::lock_guard lock(mu);
    return progress;
  }

  static constexpr std::size_t kClipSize = 1000000;
  testing::TempHome home;
  std::shared_ptr<testing::RecordingLoop> loop = std::make_shared<testing::RecordingLoop>();
  host::App app = host::App::create();
  fs::path clip;
  std::unique_ptr<HttpsTestServer> server;
  std::unique_ptr<net::ScopedTestHooks> hooks;
  std::mutex mu;
  std::vector<Json> progress;
};

Reply ok_with_etag(int part) {
  Reply r;
  r.headers.emplace_back("ETag", "\"etag-" + std::to_string(part) + "\"");
  return r;
}

TEST_F(PartUpload, SendsEachRangeAndAnswersTheEntityTagsSortedByPart) {
  // Later parts answer sooner, so they end out of order.
  serve([](const ServedRequest& r) {
    Reply reply = ok_with_etag(part_of(r));
    reply.delay = std::chrono::milliseconds(10 * (10 - part_of(r)));
    return reply;
  });
  open();
  auto a = send(parts(10, 100000));
  ASSERT_EQ(testing::error_of(a), "");
  ASSERT_EQ(a.json.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(a.json[i]["partNumber"], i + 1);
    EXPECT_EQ(a.json[i]["etag"], "\"etag-" + std::to_string(i + 1) + "\"");
  }
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 10u);
  for (const auto& r : seen) {
    const int n = part_of(r);
    EXPECT_EQ(r.method, "PUT");
    ASSERT_EQ(r.body.size(), 100000u);
    for (std::size_t i = 0; i < r.body.size(); i += 997) {
      ASSERT_EQ(r.body[i], testing::generated_byte(static_cast<std::uint64_t>(n - 1) * 100000 + i));
    }
  }
  EXPECT_EQ(server->max_in_flight(), 3u);
}

TEST_F(PartUpload, RetriesThenSucceedsAndShowsRetryingMeanwhile) {
  std::atomic<int> calls{0};
  serve([&](const ServedRequest& r) {
    if (++calls <= 2) return Reply::status_only(503);
    return ok_with_etag(part_of(r));
  });
  open();
  ::testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  auto a = send(parts(1, 1000), true);
  auto took = std::chrono::steady_clock::now() - started;
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(testing::error_of(a), "");
  EXPECT_EQ(a.json, Json::parse(R"([{"partNumber":1,"etag":"\"etag-1\""}])"));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_GE(took, 90ms);  // the waits of 30 and 60 ms
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("upload: storage answered 503 Service Unavailable\n", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  bool saw_retrying = false;
  for (const auto& e : ev) saw_retrying = saw_retrying || e["retrying"].get<bool>();
  EXPECT_TRUE(saw_retrying);
  EXPECT_FALSE(ev.back()["retrying"].get<bool>());
}

TEST_F(PartUpload, ThreeServerErrorsFailTheSendAndStopTheOtherParts) {
  serve([](const ServedRequest& r) {
    if (part_of(r) == 1) return Reply::status_only(500);
    Reply stall;
    stall.action = Reply::Action::stall_after_body;
    return stall;
  });
  open();
  auto started = std::chrono::steady_clock::now();
  auto a = send(parts(6, 1000));
  EXPECT_EQ(testing::error_of(a), "uploadFailed");
  // The stalled parts were stopped, long before their stall limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  std::map<int, int> per_part;
  for (const auto& r : server->requests()) ++per_part[part_of(r)];
  EXPECT_EQ(per_part[1], 3);
  EXPECT_EQ(per_part[2], 1);
  EXPECT_EQ(per_part[3], 1);
  EXPECT_EQ(per_part.count(4), 0u);  // no part started after the failure
  EXPECT_EQ(per_part.count(5), 0u);
}

TEST_F(PartUpload, FinalAnswersAreNotRetried) {
  struct Case {
    std::string name;
    std::function<Reply(int part)> reply;
    int part_number;
    std::string error;  // "" for success
    Json etag;
  };
  const std::vector<Case> cases = {
      {"403 means the URLs expired", [](int) { return Reply::status_only(403); }, 1, "uploadExpired", nullptr},
      {"404", [](int) { return Reply::status_only(404); }, 1, "uploadFailed", nullptr},
      {"a redirect is an answer", [](int) { return Reply::redirect(307, "/elsewhere"); }, 1, "uploadFailed", nullptr},
      {"no entity tag", [](int) { return Reply::ok(); }, 1, "uploadFailed", nullptr},
      {"an entity tag with a byte above 126",
       [](int) {
         Reply r;
         r.headers.emplace_back("ETag", "\"\xc3\xa9\"");
         return r;
       },
       1, "uploadFailed", nullptr},
      {"part 0 may have no entity tag", [](int) { return Reply::ok(); }, 0, "", nullptr},
  };
  for (const auto& c : cases) {
    serve([&](const ServedRequest& r) { return c.reply(part_of(r)); });
    open(c.name);
    Json list = parts(1, 100);
    list[0]["partNumber"] = c.part_number;
    auto a = send(list, false, c.name);
    EXPECT_EQ(testing::error_of(a), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(a.json, Json::parse(R"([{"partNumber":0,"etag":null}])")) << c.name;
    }
    EXPECT_EQ(server->request_count(), 1u) << c.name;
  }
}

TEST_F(PartUpload, StalledServerEndsEachAttemptAndFailsAfterThree) {
  UploadTimings short_stall = fast_timings();
  short_stall.stall_limit = 300ms;
  start_app(short_stall);
  serve([](const ServedRequest&) {
    Reply r;
    r.action = Reply::Action::stall_after_body;
    return r;
  });
  open();
  ::testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  auto a = send(parts(1, 5000));
  auto took = std::chrono::steady_clock::now() - started;
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::error_of(a), "uploadFailed");
  EXPECT_EQ(server->request_count(), 3u);
  EXPECT_GE(took, 3 * 300ms + 90ms);
  EXPECT_NE(log.find("upload: nothing sent for 1 s\n"), std::string::npos) << log;
}

TEST_F(PartUpload, CancelEndsTheSendDuringARequestAndDuringAWait) {
  // During a request: the server never answers.
  serve([](const ServedRequest& r) {
    Reply reply;
    if (r.target.rfind("/p", 0) == 0) reply.action = Reply::Action::stall_after_body;
    return reply;
  });
  open();
  auto pending = testing::invoke_async(app, "upload_transfer_send",
                                       Json{{"transferId", "t1"}, {"path", clip.string()}, {"parts", parts(2, 100)}, {"report", true}});
  ASSERT_TRUE(server->wait_for_requests(2, 10s));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::error_of(testing::invoke(app, "upload_transfer_cancel", Json{{"transferId", "t1"}})), "");
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(testing::error_of(pending.get()), "uploadCancelled");
  // Ended by the cancel, not by the stall limit of 20 s (a busy machine may take a while to answer).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // During a retry wait of 30 s: the server answers 503 once.
  UploadTimings slow_waits = fast_timings();
  slow_waits.retry_waits[0] = 30s;
  start_app(slow_waits);
  serve([](const ServedRequest&) { return Reply::status_only(503); });
  open("t2");
  auto waiting = testing::invoke_async(app, "upload_transfer_send",
                                       Json{{"transferId", "t2"}, {"path", clip.string()}, {"parts", parts(1, 100)}, {"report", false}});
  ASSERT_TRUE(server->wait_for_requests(1, 10s));
  std::this_thread::sleep_for(100ms);  // the answer has come back; the part waits
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::error_of(testing::invoke(app, "upload_transfer_close", Json{{"transferId", "t2"}})), "");
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(testing::error_of(waiting.get()), "uploadCancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not at the end of the 30 s wait
  EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(PartUpload, ProgressEndsAtTheTotalAndCountsOnlySucceededParts) {
  serve([](const ServedRequest& r) {
    Reply reply = ok_with_etag(part_of(r));
    reply.delay = 30ms;
    return reply;
  });
  open();
  auto a = send(parts(5, 150000), true);
  ASSERT_EQ(testing::error_of(a), "");
  auto ev = events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front()["sentBytes"], 0);
  for (const auto& e : ev) {
    EXPECT_EQ(e["transferId"], "t1");
    EXPECT_EQ(e["totalBytes"], 750000);
    EXPECT_LE(e["sentBytes"].get<std::uint64_t>(), 750000u);
  }
  EXPECT_EQ(ev.back(), Json::parse(R"({"transferId":"t1","sentBytes":750000,"totalBytes":750000,"retrying":false})"));
  auto listed = testing::invoke(app, "upload_transfers", Json::object());
  EXPECT_EQ(listed.json, Json::array({ev.back()}));

  // Without report the counters stay as they are and nothing is emitted.
  const std::size_t before = events().size();
  ASSERT_EQ(testing::error_of(send(parts(1, 10), false)), "");
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(testing::invoke(app, "upload_transfers", Json::object()).json, Json::array({ev.back()}));
}

TEST_F(PartUpload, RefusedBeforeAnyRequest) {
  serve([](const ServedRequest& r) { return ok_with_etag(part_of(r)); });
  HttpsTestServer::Options plain_opts;
  plain_opts.tls = false;
  auto plain = HttpsTestServer::start(plain_opts, [](const ServedRequest&) { return Reply::ok(); });
  open();
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain http", [&](Json& p) { p[1]["url"] = plain->url("/p2"); }, "uploadFailed"},
      {"scheme in capitals", [&](Json& p) { p[0]["url"] = "HTTPS://127.0.0.1:" + std::to_string(server->port()) + "/p1"; }, "uploadFailed"},
      {"past the end of the file", [&](Json& p) { p[1]["offset"] = kClipSize - 9; }, "uploadFailed"},
      {"CR LF in a header",
       [&](Json& p) {
         for (auto& part : p) part["headers"] = Json{{"x-amz-meta-a", "1\r\nInjected: yes"}};
       },
       "uploadFailed"},
      {"a poster-less path", [&](Json&) {}, "clipNotFound"},
  };
  for (const auto& c : cases) {
    Json list = parts(2, 10);
    c.change(list);
    std::string path = c.name == "a poster-less path" ? clip.string() + ".txt" : clip.string();
    if (c.name == "a poster-less path") {
      ASSERT_TRUE(write_file(path, "x"));
    }
    auto a = testing::invoke(app, "upload_transfer_send",
                             Json{{"transferId", "t1"}, {"path", path}, {"parts", list}, {"report", false}});
    EXPECT_EQ(testing::error_of(a), c.error) << c.name;
  }
  EXPECT_EQ(server->request_count(), 0u);
  EXPECT_EQ(plain->request_count(), 0u);

  // A part that ends exactly at the end of the file is sent.
  Json last = parts(1, 10);
  last[0]["offset"] = kClipSize - 10;
  EXPECT_EQ(testing::error_of(send(last)), "");
}

// A part whose header or URL the HTTP client refuses has sent nothing, and another attempt would
// be refused the same way: it fails at once, with one log line and no retry.
TEST_F(PartUpload, APartTheClientRefusesIsNotRetried) {
  serve([](const ServedRequest& r) { return ok_with_etag(part_of(r)); });
  const struct {
    const char* name;
    std::function<void(Json&)> change;
    std::string log;
  } cases[] = {
      {"CR LF in a header value", [](Json& p) { p[0]["headers"] = Json{{"x-amz-meta-a", "1\r\nInjected: yes"}}; },
       "upload: invalid value for header x-amz-meta-a\n"},
      {"a blank in a header name", [](Json& p) { p[0]["headers"] = Json{{"x amz", "1"}}; },
       "upload: invalid header name: x amz\n"},
      {"a URL that does not parse", [](Json& p) { p[0]["url"] = "https://127.0.0.1:1/a b"; }, "upload: invalid URL\n"},
  };
  for (const auto& c : cases) {
    open(c.name);
    Json list = parts(1, 10);
    c.change(list);
    ::testing::internal::CaptureStderr();
    auto a = send(list, true, c.name);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::error_of(a), "uploadFailed") << c.name;
    EXPECT_EQ(log, c.log) << c.name;
    for (const auto& e : events()) EXPECT_EQ(e["retrying"], false) << c.name;
  }
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(PartUpload, ManagedHeadersAreNotSentAndOthersAre) {
  serve([](const ServedRequest& r) { return ok_with_etag(part_of(r)); });
  open();
  Json list = parts(1, 100);
  list[0]["headers"] = Json{{"HoSt", "evil.example"}, {"content-LENGTH", "5"}, {"x-amz-checksum", "abc"}};
  ASSERT_EQ(testing::error_of(send(list)), "");
  auto r = server->requests().at(0);
  EXPECT_EQ(*r.header("host"), "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(*r.header("content-length"), "100");
  ASSERT_NE(r.header("x-amz-checksum"), nullptr);
  EXPECT_EQ(*r.header("x-amz-checksum"), "abc");
  EXPECT_TRUE(skip_managed_header("X-Other"));
  EXPECT_FALSE(skip_managed_header("HOST"));
}

TEST_F(PartUpload, TransferStates) {
  serve([](const ServedRequest& r) { return ok_with_etag(part_of(r)); });
  // Not registered: no request.
  EXPECT_EQ(testing::error_of(send(parts(1, 10), false, "nobody")), "uploadCancelled");
  EXPECT_EQ(server->request_count(), 0u);
  // Cancelled but registered: an empty send answers cancelled too.
  open("c");
  testing::invoke(app, "upload_transfer_cancel", Json{{"transferId", "c"}});
  EXPECT_EQ(testing::error_of(send(Json::array(), true, "c")), "uploadCancelled");
  // An empty list on an open transfer: [] and a final progress of 0 and 0.
  open("e");
  auto empty = send(Json::array(), true, "e");
  ASSERT_EQ(testing::error_of(empty), "");
  EXPECT_EQ(empty.json, Json::array());
  EXPECT_EQ(events().back(), Json::parse(R"({"transferId":"e","sentBytes":0,"totalBytes":0,"retrying":false})"));
}

TEST_F(PartUpload, PartArgumentsAreCheckedWithTheBridgesTexts) {
  serve([](const ServedRequest& r) { return ok_with_etag(part_of(r)); });
  open();
  const std::string url = server->url("/p1");
  struct Case {
    Json part;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json::array({1, 0, 10, url}),
       "invalid args `parts` for command `upload_transfer_send`: invalid length 4, expected struct PartTarget with 5 elements"},
      {Json{{"partNumber", 1}, {"offset", 0}, {"size", 10}, {"url", url}},
       "invalid args `parts` for command `upload_transfer_send`: missing field `headers`"},
      {Json{{"partNumber", -1}, {"offset", 0}, {"size", 10}, {"url", url}, {"headers", Json::object()}},
       "invalid args `parts` for command `upload_transfer_send`: invalid value: integer `-1`, expected u32"},
      {Json{{"partNumber", 4294967296ULL}, {"offset", 0}, {"size", 10}, {"url", url}, {"headers", Json::object()}},
       "invalid args `parts` for command `upload_transfer_send`: invalid value: integer `4294967296`, expected u32"},
      {Json("x"), "invalid args `parts` for command `upload_transfer_send`: invalid type: string \"x\", expected struct PartTarget"},
  };
  for (const auto& c : cases) {
    auto a = send(Json::array({c.part}));
    EXPECT_EQ(testing::error_of(a), c.error);
  }
  // The array form works.
  auto a = send(Json::array({Json::array({7, 0, 10, url, Json::object()})}));
  ASSERT_EQ(testing::error_of(a), "");
  EXPECT_EQ(a.json[0]["partNumber"], 7);
  EXPECT_EQ(server->request_count(), 1u);
}

// Two reporting sends on one transfer: the first one's failed attempt takes its bytes back after
// the second one has reset the counters. The count must not wrap below zero.
TEST_F(PartUpload, TwoReportingSendsNeverWrapTheSentCount) {
  serve([this](const ServedRequest& r) {
    if (r.target == "/a") {
      server->wait_for_requests(2, 10s);  // until the second send has begun
      return Reply::status_only(403);
    }
    return ok_with_etag(1);
  });
  open();
  auto record = app.state<Transfers>()->lookup("t1");
  Json a_parts = Json::array({Json{{"partNumber", 1}, {"offset", 0}, {"size", 20000}, {"url", server->url("/a")}, {"headers", Json::object()}}});
  auto first = testing::invoke_async(app, "upload_transfer_send",
                                     Json{{"transferId", "t1"}, {"path", clip.string()}, {"parts", a_parts}, {"report", true}});
  ASSERT_TRUE(testing::wait_until([&] { return record->sent_bytes.load() >= 20000; }));
  ASSERT_EQ(record->sent_bytes.load(), 20000u);
  Json b_parts = Json::array({Json{{"partNumber", 1}, {"offset", 0}, {"size", 10}, {"url", server->url("/b")}, {"headers", Json::object()}}});
  auto second = send(b_parts, true);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(testing::error_of(first.get()), "uploadExpired");
  EXPECT_EQ(testing::error_of(second), "");
  EXPECT_LE(record->sent_bytes.load(), record->total_bytes.load());
  for (const auto& e : events()) EXPECT_LE(e["sentBytes"].get<std::uint64_t>(), 20000u) << e.dump();
}

}  // namespace
}  // namespace zentrova::upload
