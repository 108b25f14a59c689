// `tickreel rewrite`: the copies it writes, and one error line, a non-zero exit and nothing at OUT for
// every failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/run_cli.h"
#include "tickreel/stream/byte_source.h"

namespace {

namespace fs = std::filesystem;
using tickreel::test::CliOutput;
using tickreel::test::run_cli;

// Each test runs the CLI against a fresh scratch directory named by process id and removed before
// and after, so entries() sees only what the test or the CLI left there.
class RewriteCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tickreel_rewrite_cli_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Counts every entry directly in dir_, without recursing; the tests use it to show that failed
  // runs leave no output or temporary file.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  static CliOutput run(const std::string& args) { return run_cli(args); }

  fs::path dir_;
};

// Picks the alphabetically first .dem under TICKREEL_DEMO_DIR, so every test uses the same input.
// It returns an empty string when there is none.
std::string first_demo() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(TICKREEL_DEMO_DIR)) {
    if (e.path().extension() == ".dem") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out.empty() ? std::string() : out.front();
}

TEST_F(RewriteCli, IdentityCopiesTheDemoByteForByte) {
  const std::string demo = first_demo();
  ASSERT_FALSE(demo.empty());
  const std::string out = path("copy.dem");
  // With --identity the copy must match the input byte for byte, and stdout must be one JSON
  // object whose bytes field equals the input size.
  const CliOutput r = run("rewrite --identity " + demo + " " + out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tickreel::read_whole_file(out).value(), tickreel::read_whole_file(demo).value());
  const auto line = nlohmann::json::parse(r.out);
  EXPECT_EQ(line["bytes"], fs::file_size(demo));
}

TEST_F(RewriteCli, HelpTellsTheOptions) {
  const CliOutput r = run("rewrite --help");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("--set CLASS.FIELD=VALUE"), std::string::npos);
  EXPECT_NE(r.out.find("--identity"), std::string::npos);
  // Help must not create anything in the scratch directory.
  EXPECT_EQ(entries(), 0u);
}

TEST_F(RewriteCli, SetWritesTheValueEverywhere) {
  const std::string demo = first_demo();
  const std::string out = path("set.dem");
  const CliOutput r = run("rewrite --set CCSPlayerPawn.m_iHealth=61 --set CCSPlayerController.m_iszPlayerName=Somebody " +
                       demo + " " + out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GT(nlohmann::json::parse(r.out)["valuesSet"].get<int>(), 0);
  // The entities command reads the written copy back, so the check covers what was stored rather
  // than only the reported count.
  const CliOutput pawns = run("entities " + out + " --class CCSPlayerPawn --field m_iHealth");
  ASSERT_EQ(pawns.exit_code, 0) << pawns.err;
  std::istringstream lines(pawns.out);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    const auto tick = nlohmann::json::parse(line);
    for (const auto& e : tick["entities"]) {
      EXPECT_EQ(e["fields"]["m_iHealth"], 61);
      ++seen;
    }
  }
  // More than ten rows guards against a pass that checks nothing because no pawn matched.
  EXPECT_GT(seen, 10);
}

TEST_F(RewriteCli, EveryFailureIsOneLineANonZeroExitAndNothingAtOut) {
  const std::string demo = first_demo();
  const std::string not_demo = path("not.dem");
  std::ofstream(not_demo) << "just text";
  const std::string truncated = path("truncated.dem");
  {
    auto bytes = tickreel::read_whole_file(demo).value();
    bytes.insert(bytes.end(), {9, 0x01, 0x09, 'a'});  // a last command of 9 bytes with only one there
    std::ofstream(truncated, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
  }
  const std::string out = path("out.dem");
  struct Case {
    std::string args;
    int exit_code;
    std::string error_part;
  };
  // Exit 2 marks a malformed command line, including a value its field cannot take. Exit 1 marks a
  // failure reading the input, resolving a name or opening the output. The truncated demo appears
  // twice so that both its path and the cut-off reason are required in the error.
  const Case cases[] = {
      {"rewrite " + demo + " " + out, 2, "either --identity or --set"},
      {"rewrite --set", 2, "--set needs a value"},
      {"rewrite --identity " + demo, 2, "IN and OUT are needed"},
      {"rewrite --identity --set A.b=1 " + demo + " " + out, 2, "either --identity or --set"},
      {"rewrite --bogus " + demo + " " + out, 2, "unknown option --bogus"},
      {"rewrite --set nodot " + demo + " " + out, 2, "--set nodot: Cannot convert nodot into CLASS.FIELD=VALUE"},
      {"rewrite --identity " + path("missing.dem") + " " + out, 1,
       path("missing.dem") + ": IO error: No such file or directory"},
      {"rewrite --identity " + not_demo + " " + out, 1, not_demo + ": Supports only Source 2 replays"},
      {"rewrite --identity " + truncated + " " + out, 1, truncated + ": "},
      {"rewrite --identity " + truncated + " " + out, 1, "cut off by the end of the file"},
      {"rewrite --set CNope.m_iHealth=1 " + demo + " " + out, 1,
       demo + ": Class not found for the given name CNope"},
      {"rewrite --set CCSPlayerPawn.m_nope=1 " + demo + " " + out, 1, demo + ": No field path for given name m_nope"},
      {"rewrite --set CCSPlayerPawn.m_iHealth=x " + demo + " " + out, 2, "Cannot convert x into i32"},
      {"rewrite --identity " + demo + " " + path("no/such/dir/out.dem"), 1,
       path("no/such/dir/out.dem") + ": IO error: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CliOutput r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error_part), std::string::npos) << r.err;
    // Exactly one newline means exactly one error line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(entries(), 2u);  // the two inputs made here, no temporary file
  }
}

// A --set value that its field cannot take is a wrong command line: exit 2 and the usage, one line that
// names the assignment and not the demo, and nothing at OUT.
TEST_F(RewriteCli, AValueItsFieldCannotTakeIsAWrongCommandLine) {
  const std::string demo = first_demo();
  const std::string out = path("out.dem");
  // 99999999999 overflows i32, 18446744073709551616 is 2^64 and so one past the largest u64, and
  // the empty value after = is rejected as well.
  const struct {
    std::string set;
    std::string reason;
  } cases[] = {
      {"CCSPlayerPawn.m_iHealth=abc", "Cannot convert abc into i32"},
      {"CCSPlayerPawn.m_iHealth=99999999999", "Cannot convert 99999999999 into i32"},
      {"CCSPlayerPawn.m_iHealth=1.5", "Cannot convert 1.5 into i32"},
      {"CCSPlayerPawn.m_iHealth=", "Cannot convert  into i32"},
      {"CCSPlayerController.m_steamID=-1", "Cannot convert -1 into u64"},
      {"CCSPlayerController.m_steamID=18446744073709551616", "Cannot convert 18446744073709551616 into u64"},
      {"CCSPlayerPawn.m_flFlashDuration=fast", "Cannot convert fast into f32"},
      {"CCSPlayerPawn.m_bIsScoped=maybe", "Cannot convert maybe into bool"},
      {"CCSPlayerPawn.m_angEyeAngles=1,2", "Cannot convert 1,2 into [f32; 3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    // The good assignment first: the bad one is still the one named.
    const CliOutput r = run("rewrite --set CCSPlayerPawn.m_ArmorValue=5 --set " + c.set + " " + demo + " " + out);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // The whole of stderr is compared: program name, the offending --set, the reason naming the
    // field's type, and the usage in parentheses, all on one line.
    EXPECT_EQ(r.err, "tickreel rewrite: --set " + c.set + ": " + c.reason +
                         " (usage: tickreel rewrite --identity IN OUT | tickreel rewrite --set CLASS.FIELD=VALUE "
                         "[--set CLASS.FIELD=VALUE ...] IN OUT)\n");
    // The demo path must not appear, because the value is rejected as part of the command line
    // before the demo is named.
    EXPECT_EQ(r.err.find(demo), std::string::npos);
    EXPECT_FALSE(fs::exists(out));
    // This test creates no inputs in the scratch directory, so it must still be empty.
    EXPECT_EQ(entries(), 0u);
  }
}

}  // namespace
