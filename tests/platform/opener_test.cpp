// The opener starts its program with an argument list: a URL full of shell syntax reaches it
// as one argument and runs nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "platform/opener.h"
#include "support/temp_home.h"

namespace zentrova::platform {
namespace {

TEST(Opener, UrlTravelsAsOneArgumentWithoutAShell) {
  testing::TempDir dir;
  auto script = dir.path() / "fake-open";
  auto out = dir.path() / "args";
  auto marker = dir.path() / "pwned";
  {
    std::ofstream s(script);
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << out.string() << "'; done\n";
  }
  ::chmod(script.c_str(), 0755);
  const std::string url = "https://example.com/?q=1;touch " + marker.string() + "&x=$(touch " + marker.string() + ")";
  ASSERT_TRUE(open_url(url, script.string()).ok());
  for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Opener, RefusesWhatAProgramWouldReadAsAnOption) {
  EXPECT_FALSE(open_url("--help", "true").ok());
  EXPECT_FALSE(open_url("", "true").ok());
  EXPECT_FALSE(spawn_detached({"/no/such/program"}).ok());
}

}  // namespace
}  // namespace zentrova::platform
