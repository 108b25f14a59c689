// The `classes` and `entities` subcommands of the tool on a real demo.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

struct CliRun {
  int status = -1;
  std::string out;
};

CliRun run(const std::string& args) {
  CliRun r;
  const std::string cmd = std::string(TICKREEL_CLI_PATH) + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

std::vector<nlohmann::json> lines(const std::string& out) {
  std::vector<nlohmann::json> v;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    v.push_back(nlohmann::json::parse(out.substr(start, end - start)));
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return v;
}

const std::string kDemo = std::string(TICKREEL_DEMO_DIR) + "/cs2_14090.dem";

TEST(EntityCli, EntitiesPrintsChosenFieldsPerTick) {
  const CliRun r = run("entities " + kDemo + " --class CCSPlayerController --field m_iszPlayerName --field m_steamID");
  ASSERT_EQ(r.status, 0);
  const auto out = lines(r.out);
  ASSERT_GT(out.size(), 100u);
  std::int64_t previous_tick = -1;
  bool human = false;
  for (const auto& line : out) {
    EXPECT_GT(line["tick"].get<std::int64_t>(), previous_tick);
    previous_tick = line["tick"].get<std::int64_t>();
    EXPECT_EQ(line["class"], "CCSPlayerController");
    for (const auto& e : line["entities"]) {
      EXPECT_TRUE(e["fields"]["m_iszPlayerName"].is_string());
      if (e["fields"]["m_steamID"].get<std::uint64_t>() != 0) {
        human = true;
        EXPECT_EQ(std::to_string(e["fields"]["m_steamID"].get<std::uint64_t>()).size(), 17u);
      }
    }
  }
  EXPECT_TRUE(human);
}

TEST(EntityCli, ErrorsExitWithOne) {
  EXPECT_NE(run("entities " + kDemo + " --class CNoSuchClass").status, 0);
  EXPECT_NE(run("entities " + kDemo + " --class CCSTeam --field m_noSuchField").status, 0);
  EXPECT_NE(run("entities " + kDemo).status, 0);
  EXPECT_NE(run("entities " + kDemo + " --class").status, 0);
}

TEST(EntityCli, ClassesListsSerializerFieldCounts) {
  const CliRun r = run("classes " + kDemo);
  ASSERT_EQ(r.status, 0);
  bool found = false;
  for (const auto& line : lines(r.out)) {
    if (line["name"] == "CCSPlayerPawn") {
      found = true;
      EXPECT_GT(line["fields"].get<int>(), 50);
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
