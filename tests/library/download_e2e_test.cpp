// A cloud clip downloaded through "recorder_download_clip" from the loopback HTTPS test server
// gets its poster and clip details from the real ffmpeg and is listed by "recorder_clips".
#include <gtest/gtest.h>

#include "core/fs.h"
#include "net/test_hooks.h"
#include "platform/child_process.h"
#include "support/command_client.h"
#include "support/https_server.h"
#include "support/temp_home.h"
#include "shell/states.h"

namespace zentrova::library {
namespace {

using namespace std::chrono_literals;

TEST(CloudDownloadEndToEnd, DownloadedClipHasPosterAndDetailsAndIsListed) {
  testing::TempHome home;
  // Removes ZENTROVA_FFMPEG from the environment for this test, so no ffmpeg override is set while
  // the app runs.
  home.set_env("ZENTROVA_FFMPEG", std::nullopt);
  const fs::path source = home.root() / "source.mp4";
  // Makes a 2 s, 320x240, 10 fps H.264 clip with the real ffmpeg. Width 320 and a duration of 2.0
  // s (within 0.3 s) are checked in the answer below.
  auto made = platform::run_child({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=320x240:rate=10:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-pix_fmt", "yuv420p", "-y", source.string()},
                                  60s);
  ASSERT_TRUE(made && made->exit_code == 0);
  const std::string bytes = *read_file(source);
  // Every request gets the same reply, the clip's bytes, whatever its path. The download is later
  // compared with these bytes byte for byte.
  auto server = testing::HttpsTestServer::start([&](const testing::ServedRequest&) { return testing::Reply::ok(bytes); });
  ASSERT_NE(server, nullptr);
  // While the hooks are in scope, the network layer trusts the loopback server's CA file, so the
  // HTTPS download can reach it.
  net::ScopedTestHooks hooks(net::TestHooks{server->ca_file(), {}});

  host::App app = host::App::create();
  shell::register_states(app);
  // The title is sent with spaces around it and comes back as "Round 12". The command may take up
  // to 120 s.
  auto a = testing::invoke(app, "recorder_download_clip",
                           Json{{"url", server->url("/clips/abc")}, {"localId", "Zentrova_2024-06-01_12-00-00"},
                                {"clipId", "abc"}, {"title", " Round 12 "}},
                           120s);
  ASSERT_EQ(testing::error_of(a), "");
  // The saved file is named after localId, with ".mp4" added.
  EXPECT_EQ(a.json["name"], "Zentrova_2024-06-01_12-00-00.mp4");
  EXPECT_EQ(a.json["cloudClipId"], "abc");
  EXPECT_EQ(a.json["title"], "Round 12");
  EXPECT_EQ(a.json["width"], 320);
  ASSERT_TRUE(a.json["posterPath"].is_string());
  EXPECT_TRUE(fs::is_regular_file(a.json["posterPath"].get<std::string>()));
  const fs::path clip = a.json["path"].get<std::string>();
  EXPECT_EQ(*read_file(clip), bytes);
  // The details sit beside the clip, at the same path with a ".json" extension.
  auto details = Json::parse(*read_file(fs::path(clip).replace_extension("json")));
  EXPECT_EQ(details["version"], 1);
  EXPECT_EQ(details["cloudClipId"], "abc");
  EXPECT_EQ(details["title"], "Round 12");
  EXPECT_NEAR(details["durationSeconds"].get<double>(), 2.0, 0.3);

  // The listing must hold exactly this one clip, with the same poster path that the download
  // answered.
  auto listed = testing::invoke(app, "recorder_clips", Json::object());
  ASSERT_EQ(testing::error_of(listed), "");
  ASSERT_EQ(listed.json.size(), 1u);
  EXPECT_EQ(listed.json[0]["name"], "Zentrova_2024-06-01_12-00-00.mp4");
  EXPECT_EQ(listed.json[0]["cloudClipId"], "abc");
  EXPECT_EQ(listed.json[0]["posterPath"], a.json["posterPath"]);
  // Runs the app's exit handlers while the home, the server and the hooks declared above are still
  // alive.
  app.run_exit_handlers(0);
}

}  // namespace
}  // namespace zentrova::library
