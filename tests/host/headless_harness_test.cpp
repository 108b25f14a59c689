// The headless harness (zentrova-invoke) with no display at all: the commands that open a file
// dialog answer as for a cancelled dialog instead of ending the harness.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/json.h"
#include "platform/child_process.h"
#include "support/harness.h"
#include "support/temp_home.h"

namespace zentrova {
namespace {

TEST(HeadlessHarness, FileDialogCommandsWithoutADisplayAnswerAsCancelled) {
  testing::TempHome home;
  home.set_env("DISPLAY", std::nullopt);
  home.set_env("WAYLAND_DISPLAY", std::nullopt);
  auto child = testing::start_harness(60);
  ASSERT_TRUE(child.ok()) << child.error();
  const int in = (*child)->take_stdin();
  ASSERT_TRUE(platform::write_all_fd(in, "demo_movie_pick {}\nstudio_import_audio {}\nstudio_import_media {}\nwait\n")
                  .ok());
  ::close(in);  // the end of input: the harness answers what is outstanding and exits

  FILE* out = ::fdopen((*child)->take_stdout(), "r");
  ASSERT_NE(out, nullptr);
  std::map<std::string, Json> answers;
  char line[1 << 16];
  while (std::fgets(line, sizeof line, out)) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("command")) answers[j["command"].get<std::string>()] = j;
  }
  std::fclose(out);
  EXPECT_EQ((*child)->wait(), 0) << "the harness did not end normally";

  // What a closed dialog answers: no demo, no imported files.
  const std::pair<const char*, Json> expected[] = {
      {"demo_movie_pick", Json{{"ok", nullptr}}},
      {"studio_import_audio", Json{{"ok", Json::array()}}},
      {"studio_import_media", Json{{"ok", Json::array()}}},
  };
  for (const auto& [command, answer] : expected) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(answers.count(command)) << "no answer";
    Json got = answers[command];
    got.erase("id");
    got.erase("command");
    EXPECT_EQ(got, answer);
  }
}

}  // namespace
}  // namespace zentrova
