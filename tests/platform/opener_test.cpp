// The opener starts its program with an argument list: a URL full of shell syntax reaches it
// as one argument and runs nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "platform/opener.h"
#include "support/temp_home.h"
#include "support/wait.h"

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
  auto written = [&] {
    std::ifstream in(out);
    std::stringstream got;
    got << in.rdbuf();
    return got.str();
  };
  // The program writes one line per argument: the whole URL as one line is all there is.
  EXPECT_TRUE(zentrova::testing::wait_until([&] { return written() == url + "\n"; })) << written();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The children of this process, from every thread's list.
std::vector<int> own_children() {
  std::vector<int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    int pid;
    while (in >> pid) out.push_back(pid);
  }
  return out;
}

TEST(Opener, TheStartedProgramIsNotLeftToThisProcess) {
  const auto before = own_children();
  ASSERT_TRUE(spawn_detached({"sleep", "3"}).ok());
  // Nothing here waits for the program, and it never becomes a zombie of ours.
  EXPECT_EQ(own_children(), before);
}

TEST(Opener, RefusesWhatAProgramWouldReadAsAnOption) {
  EXPECT_FALSE(open_url("--help", "true").ok());
  EXPECT_FALSE(open_url("", "true").ok());
  EXPECT_FALSE(spawn_detached({"/no/such/program"}).ok());
}

}  // namespace
}  // namespace zentrova::platform
