// scripts/run and scripts/build, copied into a temporary tree whose scripts/setup does nothing,
// with a stand-in "cmake" first on PATH that records each call and makes a stand-in program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace zentrova {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void put_script(const fs::path& p, const std::string& text) {
  testing::put_file(p, text);
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A copy of the two scripts in `tree`, and the stand-in cmake in `bin`: "cmake --build DIR ..."
// makes DIR/app/zentrova, a program that writes its arguments to `started`.
struct ScriptTree {
  TempDir dir;
  fs::path tree = dir.path() / "tree", bin = dir.path() / "bin", calls = dir.path() / "calls",
           started = dir.path() / "started";

  ScriptTree() {
    for (const char* name : {"run", "build"}) {
      fs::create_directories(tree / "scripts");
      fs::copy_file(testing::source_dir() / "scripts" / name, tree / "scripts" / name);
    }
    put_script(tree / "scripts/setup", "#!/usr/bin/env bash\nexit 0\n");
    put_script(bin / "cmake",
               "#!/usr/bin/env bash\n"
               "echo \"$*\" >> " + quoted(calls) + "\n"
               "if [ \"$1\" = --build ]; then\n"
               "  mkdir -p \"$2/app\"\n"
               "  printf '#!/bin/sh\\necho \"$*\" > %s\\n' \"" + quoted(started) + "\" > \"$2/app/zentrova\"\n"
               "  chmod +x \"$2/app/zentrova\"\n"
               "fi\n");
  }
  int run(const std::string& script_and_args) const {
    const std::string cmd = "cd " + quoted(tree) + " && PATH=" + quoted(bin) + ":\"$PATH\" bash scripts/" +
                            script_and_args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  std::vector<std::string> recorded() const { return lines_of(read_text(calls)); }
};

std::string jobs() {
  std::FILE* p = ::popen("nproc", "r");
  char buf[32] = {};
  if (p) {
    if (!std::fgets(buf, sizeof buf, p)) buf[0] = 0;
    ::pclose(p);
  }
  std::string n(buf);
  while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
  return n;
}

// The first run builds the program and what it needs, not the tests and benchmarks, then starts it
// with the arguments given.
TEST(BuildScripts, RunBuildsOnlyTheProgramAndStartsIt) {
  ScriptTree t;
  ASSERT_EQ(t.run("run --minimized"), 0);
  const auto calls = t.recorded();
  ASSERT_EQ(calls.size(), 2u) << read_text(t.calls);
  EXPECT_EQ(calls[0], "-S " + t.tree.string() + " -B build -G Ninja");
  EXPECT_EQ(calls[1], "--build build -j " + jobs() + " --target zentrova");
  EXPECT_EQ(read_text(t.started), "--minimized\n");
}

TEST(BuildScripts, BuildPassesTargetsToTheBuildAndTheRestToCmake) {
  struct Case {
    const char* args;
    const char* configure;  // after "-S TREE -B DIR -G Ninja"
    const char* build;      // after "--build DIR -j N"
  };
  const Case cases[] = {
      {"out", "", ""},  // every target
      {"out -DZENTROVA_TSAN=ON -DCMAKE_BUILD_TYPE=Debug", " -DZENTROVA_TSAN=ON -DCMAKE_BUILD_TYPE=Debug", ""},
      {"out --target a -DX=1 --target b", " -DX=1", " --target a --target b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ScriptTree t;
    ASSERT_EQ(t.run(std::string("build ") + c.args), 0);
    const auto calls = t.recorded();
    ASSERT_EQ(calls.size(), 2u) << read_text(t.calls);
    EXPECT_EQ(calls[0], "-S " + t.tree.string() + " -B out -G Ninja" + c.configure);
    EXPECT_EQ(calls[1], "--build out -j " + jobs() + c.build);
  }
}

}  // namespace
}  // namespace zentrova
