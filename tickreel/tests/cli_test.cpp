// The tickreel command-line tool over the real demos.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_cli.h"

namespace {

using Output = tickreel::test::CliOutput;
using tickreel::test::run_cli;

// Files are sorted so that front() picks the same demo on every run. The error_code form leaves
// the list empty instead of throwing when the directory is missing.
std::vector<std::string> demo_files() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(TICKREEL_DEMO_DIR, ec)) {
    if (e.path().extension() == ".dem") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each output line must be a JSON document; a line that does not parse throws and fails the test.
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
  // The names are collected across all demos, so each of these events has to appear in at least
  // one of them.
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
  // The first demo in sorted order is the one expected to be on de_nuke with patch 14065.
  EXPECT_EQ(info["header"]["mapName"], "de_nuke");
  EXPECT_EQ(info["header"]["patchVersion"], 14065);
  EXPECT_GT(info["fileInfo"]["playbackTicks"].get<int>(), 0);
}

// Every command's failure is one line that names the file and gives the reader's text, and exit 1.
TEST(TickreelCli, EveryCommandsFailureNamesTheFile) {
  // The process id in the directory name keeps concurrent test runs from sharing files.
  const auto dir = std::filesystem::temp_directory_path() / ("tickreel_cli_failures_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string not_a_demo = (dir / "not_a_demo.dem").string();
  // Streaming a const char* stops at the embedded '\0', so the file holds only "HL2DEMO".
  std::ofstream(not_a_demo) << "HL2DEMO\0 not a source 2 demo";
  const std::string missing = (dir / "missing.dem").string();
  const std::string out = (dir / "out.dem").string();
  const std::string demo = demo_files().front();
  struct Case {
    std::string args;  // FILE stands for the file
    std::string file;
    std::string reason;
  };
  const std::string commands[] = {
      "info FILE",
      "events FILE",
      "tables FILE",
      "classes FILE",
      "classes FILE --fields CCSPlayerPawn",
      "entities FILE --class CCSPlayerPawn --field m_iHealth",
      "rewrite --identity FILE " + out,
      "rewrite --set CCSPlayerPawn.m_iHealth=1 FILE " + out,
  };
  std::vector<Case> cases;
  for (const auto& command : commands) {
    // Every command is tried once with a missing file and once with a file that is not a Source 2
    // demo.
    cases.push_back({command, missing, "IO error: No such file or directory"});
    cases.push_back({command, not_a_demo, "Supports only Source 2 replays"});
  }
  // Names the demo does not have, and an output that cannot be made.
  cases.push_back({"classes FILE --fields CNoSuchClass", demo, "Class not found for the given name CNoSuchClass"});
  cases.push_back({"entities FILE --class CNoSuchClass --field m_iHealth", demo,
                   "Class not found for the given name CNoSuchClass"});
  cases.push_back({"entities FILE --class CCSPlayerPawn --field m_noSuchField", demo,
                   "No field path for given name m_noSuchField"});
  cases.push_back({"rewrite --set CNoSuchClass.m_iHealth=1 FILE " + out, demo,
                   "Class not found for the given name CNoSuchClass"});
  // Here FILE is the output path, inside a directory that does not exist, so the error names the
  // output and not the demo read.
  cases.push_back({"rewrite --identity " + demo + " FILE", (dir / "no" / "out.dem").string(),
                   "IO error: No such file or directory"});
  for (const auto& c : cases) {
    std::string args = c.args;
    // Only the first "FILE" is replaced, and the path is quoted for the shell.
    args.replace(args.find("FILE"), 4, "'" + c.file + "'");
    SCOPED_TRACE(args);
    const Output result = run_cli(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tickreel: " + c.file + ": " + c.reason + "\n");
    // No failing case, including the failed rewrites, may leave an output file behind.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  std::filesystem::remove_all(dir);
  // Usage errors exit with 2, unlike the 1 of failures while reading a demo: here there is no
  // command, or an unknown one.
  EXPECT_EQ(run_cli("").exit_code, 2);
  EXPECT_EQ(run_cli("frobnicate x").exit_code, 2);
}

TEST(TickreelCli, EveryCommandHasItsHelp) {
  const Output overview = run_cli("--help");
  EXPECT_EQ(overview.exit_code, 0);
  for (const char* command : {"info", "events", "tables", "classes", "entities"}) {
    // The overview lists each command on its own line, indented by two spaces and followed by a
    // space.
    EXPECT_NE(overview.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  }
  EXPECT_EQ(run_cli("help").out, overview.out);
  // What each command's help must explain: its usage line and its options.
  const std::map<std::string, std::vector<std::string>> explained = {
      {"info", {"usage: tickreel info FILE", "fileInfo"}},
      {"events", {"usage: tickreel events FILE", "\"tick\"", "keys"}},
      {"tables", {"usage: tickreel tables FILE", "entries"}},
      {"classes", {"usage: tickreel classes FILE [--fields CLASS]", "--fields CLASS", "NNNN"}},
      {"entities",
       {"usage: tickreel entities FILE --class NAME", "--class NAME", "--field NAME", "--ticks FIRST:LAST",
        "{\"index\":I,\"serial\":S}", "cell * 512 - 16384 + offset", "position"}},
  };
  for (const auto& [command, words] : explained) {
    SCOPED_TRACE(command);
    // Help must win in each form, including --help after a file name that is never opened.
    const std::string forms[] = {command + " --help", command + " -h", "help " + command, command + " x.dem --help"};
    for (const auto& form : forms) {
      const Output help = run_cli(form);
      EXPECT_EQ(help.exit_code, 0) << form;
      EXPECT_TRUE(help.err.empty()) << form << ": " << help.err;
      EXPECT_GT(std::count(help.out.begin(), help.out.end(), '\n'), 3) << form;
      for (const auto& word : words) EXPECT_NE(help.out.find(word), std::string::npos) << form << ": " << word;
    }
  }
}

TEST(TickreelCli, WrongCommandLinesExitWithTwoAndTheUsage) {
  const std::string demo = "'" + demo_files().front() + "'";
  const char* wrong[] = {
      "events",                                                  // no FILE
      "events a.dem b.dem",                                      // two
      "tables --frobnicate x.dem",                               // unknown option
      "classes x.dem --fields",                                  // option without its value
      "entities x.dem --field m_iHealth",                        // no --class
  };
  for (const char* args : wrong) {
    const Output out = run_cli(args);
    EXPECT_EQ(out.exit_code, 2) << args;
    EXPECT_TRUE(out.out.empty()) << args;
    EXPECT_NE(out.err.find("usage: tickreel "), std::string::npos) << args << ": " << out.err;
  }
  // The refused ranges are reversed, lacking a colon, empty on both sides, non-numeric, negative,
  // three-part, and 4294967296, which does not fit in 32 bits.
  for (const char* ticks : {"5:3", "5", ":", "a:b", "-1:4", "1:2:3", "4294967296:"}) {
    const Output out = run_cli("entities " + demo + " --class CCSPlayerPawn --field m_iHealth --ticks " + ticks);
    EXPECT_EQ(out.exit_code, 2) << ticks;
    EXPECT_NE(out.err.find("--ticks"), std::string::npos) << ticks << ": " << out.err;
  }
  // Every field of every entity of a whole demo is refused; with a tick range it is printed.
  EXPECT_EQ(run_cli("entities " + demo + " --class CCSPlayerPawn").exit_code, 2);
  // The same request bounded to the single tick 10 succeeds and prints exactly one line.
  const Output bounded = run_cli("entities " + demo + " --class CCSPlayerPawn --ticks 10:10");
  ASSERT_EQ(bounded.exit_code, 0) << bounded.err;
  ASSERT_EQ(json_lines(bounded.out).size(), 1u);
}

}  // namespace
