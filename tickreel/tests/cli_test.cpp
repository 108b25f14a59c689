// The tickreel command-line tool over the real demos.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace {

struct Output {
  int exit_code = -1;
  std::string out;
  std::string err;
};

Output run_cli(const std::string& args) {
  const auto err_file = std::filesystem::temp_directory_path() / ("tickreel_cli_err_" + std::to_string(::getpid()));
  const std::string command = std::string(TICKREEL_CLI_PATH) + " " + args + " 2>" + err_file.string();
  Output result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_file);
  std::stringstream ss;
  ss << err.rdbuf();
  result.err = ss.str();
  std::filesystem::remove(err_file);
  return result;
}

std::vector<std::string> demo_files() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(TICKREEL_DEMO_DIR, ec)) {
    if (e.path().extension() == ".dem") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(TickreelCli, EventsPrintOneJsonLinePerEvent) {
  ASSERT_GE(demo_files().size(), 4u);
  std::set<std::string> names;
  for (const auto& file : demo_files()) {
    const Output result = run_cli("events '" + file + "'");
    ASSERT_EQ(result.exit_code, 0) << file << ": " << result.err;
    const auto lines = json_lines(result.out);
    ASSERT_FALSE(lines.empty()) << file;
    for (const auto& line : lines) {
      ASSERT_TRUE(line.contains("tick") && line.contains("event") && line.contains("keys")) << line.dump();
      names.insert(line["event"].get<std::string>());
      if (line["event"] == "player_hurt") {
        EXPECT_TRUE(line["keys"].contains("dmg_health")) << line.dump();
        EXPECT_TRUE(line["keys"]["weapon"].is_string()) << line.dump();
      }
    }
  }
  for (const char* name : {"player_death", "weapon_fire", "player_hurt", "item_pickup"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
}

TEST(TickreelCli, TablesListEveryStringTableWithItsEntries) {
  for (const auto& file : demo_files()) {
    const Output result = run_cli("tables '" + file + "'");
    ASSERT_EQ(result.exit_code, 0) << file << ": " << result.err;
    std::set<std::string> tables;
    for (const auto& line : json_lines(result.out)) {
      tables.insert(line["name"].get<std::string>());
      EXPECT_TRUE(line["entries"].is_number_unsigned());
    }
    EXPECT_EQ(tables.count("instancebaseline"), 1u) << file;
    EXPECT_EQ(tables.count("userinfo"), 1u) << file;
  }
}

TEST(TickreelCli, ClassesListEveryClass) {
  for (const auto& file : demo_files()) {
    const Output result = run_cli("classes '" + file + "'");
    ASSERT_EQ(result.exit_code, 0) << file << ": " << result.err;
    const auto lines = json_lines(result.out);
    EXPECT_GT(lines.size(), 100u) << file;
    for (const auto& line : lines) ASSERT_TRUE(line.contains("id") && line.contains("name")) << line.dump();
  }
}

TEST(TickreelCli, InfoShowsHeaderAndFileInfo) {
  const auto files = demo_files();
  ASSERT_FALSE(files.empty());
  const Output result = run_cli("info '" + files.front() + "'");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto info = nlohmann::json::parse(result.out);
  EXPECT_EQ(info["header"]["mapName"], "de_nuke");
  EXPECT_EQ(info["header"]["patchVersion"], 14065);
  EXPECT_GT(info["fileInfo"]["playbackTicks"].get<int>(), 0);
}

TEST(TickreelCli, FailuresGoToStandardErrorWithTheReaderText) {
  const auto not_a_demo = std::filesystem::temp_directory_path() / "tickreel_cli_not_a_demo.dem";
  std::ofstream(not_a_demo) << "HL2DEMO\0 not a source 2 demo";
  const Output bad = run_cli("events '" + not_a_demo.string() + "'");
  std::filesystem::remove(not_a_demo);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "tickreel: Supports only Source 2 replays\n");
  const Output missing = run_cli("tables /nonexistent/demo.dem");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "tickreel: IO error: No such file or directory\n");
  EXPECT_EQ(run_cli("").exit_code, 2);
  EXPECT_EQ(run_cli("frobnicate x").exit_code, 2);
}

}  // namespace
