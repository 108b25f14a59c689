// The upload's own times, unshortened: a server that takes the body and never answers ends the
// attempt 45 to 48 s after the last byte, with the log line carrying 45, and the part succeeds
// on its second attempt after a wait of 1 s.
#include <gtest/gtest.h>

#include <atomic>

#include "core/folders.h"
#include "core/fs.h"
#include "net/test_hooks.h"
#include "support/command_client.h"
#include "support/https_server.h"
#include "support/temp_home.h"
#include "upload/transfers.h"

namespace zentrova::upload {
namespace {

using namespace std::chrono_literals;

TEST(PartUploadRealTimings, StallIsNoticedBetween45And48SecondsThenTheRetrySucceeds) {
  testing::TempHome home;
  auto root = clips_root();
  ASSERT_TRUE(root);
  const fs::path clip = *root / "c.mp4";
  ASSERT_TRUE(write_file(clip, std::string(50000, 'z')));
  std::atomic<int> calls{0};
  auto server = testing::HttpsTestServer::start([&](const testing::ServedRequest&) {
    testing::Reply r;
    if (++calls == 1) r.action = testing::Reply::Action::stall_after_body;
    r.headers.emplace_back("ETag", "\"e\"");
    return r;
  });
  ASSERT_NE(server, nullptr);
  net::ScopedTestHooks hooks(net::TestHooks{server->ca_file(), {}});
  host::App app = host::App::create();
  register_upload_states(app);  // the real times
  ASSERT_EQ(testing::error_of(testing::invoke(app, "upload_transfer_open", Json{{"transferId", "t"}})), "");
  Json parts = Json::array({Json{{"partNumber", 1}, {"offset", 0}, {"size", 50000}, {"url", server->url("/p1")},
                                 {"headers", Json::object()}}});
  ::testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  auto a = testing::invoke(app, "upload_transfer_send",
                           Json{{"transferId", "t"}, {"path", clip.string()}, {"parts", parts}, {"report", false}}, 120s);
  auto took = std::chrono::steady_clock::now() - started;
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(testing::error_of(a), "");
  EXPECT_EQ(a.json, Json::parse(R"([{"partNumber":1,"etag":"\"e\""}])"));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(log, "upload: nothing sent for 45 s\n");
  EXPECT_GE(took, 46s);  // 45 s of stall and the 1 s wait
  EXPECT_LT(took, 52s);
}

}  // namespace
}  // namespace zentrova::upload
