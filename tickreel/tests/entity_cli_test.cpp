// The `classes` and `entities` subcommands of the tool on a real demo.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/run_cli.h"

namespace {

// Exit code and standard output of one run; tests that check the error text call run_cli directly.
struct CliRun {
  int status = -1;  // exit code
  std::string out;
};

CliRun run(const std::string& args) {
  auto result = tickreel::test::run_cli(args);
  return {result.exit_code, std::move(result.out)};
}

// Parses the output as one JSON value per line and throws on a line that is not JSON. With no
// newline left, end is npos, so substr takes the rest and start jumps to the end; a trailing
// newline ends the loop without adding an empty entry.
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

// Ticks must rise strictly from line to line, and at least one controller must carry a nonzero
// m_steamID.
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
      // Zero ids are passed over, so only nonzero ids are held to the 17-digit length.
      if (e["fields"]["m_steamID"].get<std::uint64_t>() != 0) {
        human = true;
        EXPECT_EQ(std::to_string(e["fields"]["m_steamID"].get<std::uint64_t>()).size(), 17u);
      }
    }
  }
  EXPECT_TRUE(human);
}

// Each case only needs a nonzero exit: an unknown class, an unknown field, no --class, and --class
// without a value.
TEST(EntityCli, ErrorsExitWithOne) {
  EXPECT_NE(run("entities " + kDemo + " --class CNoSuchClass").status, 0);
  EXPECT_NE(run("entities " + kDemo + " --class CCSTeam --field m_noSuchField").status, 0);
  EXPECT_NE(run("entities " + kDemo).status, 0);
  EXPECT_NE(run("entities " + kDemo + " --class").status, 0);
}

// Finds the CCSPlayerPawn line in the class listing and checks that its field count is above 50.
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

using tickreel::test::run_cli;

// A copy of the demo whose first command after tick 300 has an invalid kind: a run that reads that far
// ends with "unknown enumeration value 20".
std::string damaged_copy() {
  std::ifstream in(kDemo, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Skips the first 16 bytes, then walks frames of three varints (command, tick, size) followed by
  // size payload bytes.
  std::size_t p = 16;
  auto varint = [&]() {
    std::uint32_t v = 0;
    // At most five bytes, enough for 32 bits; a varint cut off by the end of the file returns what
    // was read.
    for (unsigned i = 0; i < 5 && p < bytes.size(); ++i) {
      const auto byte = static_cast<std::uint8_t>(bytes[p++]);
      v |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) break;
    }
    return v;
  };
  while (p < bytes.size()) {
    const std::size_t at = p;
    varint();
    const std::uint32_t tick = varint();
    const std::uint32_t size = varint();
    // A tick of 0xFFFFFFFF is passed over. The first frame at tick 300 or later gets its first
    // byte, the command varint, set to 0x14, which is 20, the value named in the expected error.
    if (tick >= 300 && tick != 0xFFFFFFFFu) {
      bytes[at] = 0x14;
      break;
    }
    p += size;
  }
  const auto path =
      std::filesystem::temp_directory_path() / ("tickreel_damaged_" + std::to_string(::getpid()) + ".dem");
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

// Each range must yield lines that start and end exactly on its bounds, with at least one pawn per
// line. An open end runs to the demo's last tick, and ":3" starts at tick 1.
TEST(EntityCli, TickRangeBoundsTheLinesAndTheReading) {
  const struct {
    const char* ticks;
    std::int64_t first, last;  // -1: the demo's own last tick
  } ranges[] = {{"100:120", 100, 120}, {"200:200", 200, 200}, {":3", 1, 3}, {"500:", 500, -1}};
  const CliRun whole = run("entities " + kDemo + " --class CCSPlayerPawn --field m_iHealth");
  ASSERT_EQ(whole.status, 0);
  // The last line of the unbounded run gives the demo's final tick for the "500:" case.
  const std::int64_t demo_last = lines(whole.out).back()["tick"].get<std::int64_t>();
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.ticks);
    const CliRun out = run("entities " + kDemo + " --class CCSPlayerPawn --field m_iHealth --ticks " + r.ticks);
    ASSERT_EQ(out.status, 0);
    const auto got = lines(out.out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front()["tick"].get<std::int64_t>(), r.first);
    EXPECT_EQ(got.back()["tick"].get<std::int64_t>(), r.last < 0 ? demo_last : r.last);
    for (const auto& line : got) EXPECT_FALSE(line["entities"].empty());
  }
  // Reading stops after the last tick asked for: damage further on is never reached.
  const std::string damaged = damaged_copy();
  // Range 10:100 ends before tick 300 and must succeed on the damaged copy, while "10:" reaches
  // the damaged frame and must exit with 1 and that exact message.
  const auto early = run_cli("entities " + damaged + " --class CCSPlayerPawn --field m_iHealth --ticks 10:100");
  EXPECT_EQ(early.exit_code, 0) << early.err;
  const auto early_lines = lines(early.out);
  ASSERT_FALSE(early_lines.empty());
  EXPECT_EQ(early_lines.front()["tick"], 10);
  EXPECT_EQ(early_lines.back()["tick"], 100);
  const auto late = run_cli("entities " + damaged + " --class CCSPlayerPawn --field m_iHealth --ticks 10:");
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_EQ(late.err, "tickreel: " + damaged + ": unknown enumeration value 20\n");
  std::filesystem::remove(damaged);
}

// Every case must exit with 1, give the exact message and print nothing. Frames before tick 300
// are intact, so a run that read ticks before checking names would print lines and fail the
// empty-output check.
TEST(EntityCli, UnknownNamesAreRefusedBeforeAnyTickIsRead) {
  const std::string damaged = damaged_copy();
  const struct {
    std::string args;
    std::string err;
  } cases[] = {
      {"entities " + damaged + " --class CNoSuchClass --field m_iHealth",
       "tickreel: " + damaged + ": Class not found for the given name CNoSuchClass\n"},
      {"entities " + damaged + " --class CCSPlayerPawn --field m_iHealth --field m_noSuchField",
       "tickreel: " + damaged + ": No field path for given name m_noSuchField\n"},
      {"entities " + damaged + " --class CCSTeam --field position",
       "tickreel: " + damaged + ": No field path for given name position\n"},
      {"classes " + damaged + " --fields CNoSuchClass",
       "tickreel: " + damaged + ": Class not found for the given name CNoSuchClass\n"},
  };
  for (const auto& c : cases) {
    const auto out = run_cli(c.args);
    EXPECT_EQ(out.exit_code, 1) << c.args;
    EXPECT_EQ(out.err, c.err) << c.args;
    EXPECT_TRUE(out.out.empty()) << c.args;
  }
  // The classes come from the sign-on alone.
  const auto classes = run_cli("classes " + damaged);
  EXPECT_EQ(classes.exit_code, 0) << classes.err;
  EXPECT_GT(lines(classes.out).size(), 100u);
  std::filesystem::remove(damaged);
}

// Keys the field listing by name, checks a few types and element kinds, then asks entities for
// every listed name at a single tick.
TEST(EntityCli, ClassFieldsAreTheNamesThatEntitiesTakes) {
  const CliRun r = run("classes " + kDemo + " --fields CCSPlayerPawn");
  ASSERT_EQ(r.status, 0);
  std::map<std::string, nlohmann::json> fields;
  for (const auto& line : lines(r.out)) fields[line["name"].get<std::string>()] = line;
  ASSERT_GT(fields.size(), 300u);
  EXPECT_EQ(fields["m_iHealth"]["type"], "int32");
  EXPECT_EQ(fields["m_angEyeAngles"]["type"], "QAngle");
  EXPECT_EQ(fields["m_pWeaponServices.m_hMyWeapons"]["elements"], "variable");
  EXPECT_EQ(fields["position"]["type"], "Vector");
  EXPECT_TRUE(fields.contains("CBodyComponent.m_skeletonInstance.m_vecOrigin.m_cellX"));
  // Every name without an element placeholder is taken by `entities --field`.
  std::string args = "entities " + kDemo + " --class CCSPlayerPawn --ticks 100:100";
  std::size_t asked = 0;
  for (const auto& [name, line] : fields) {
    if (name.find("NNNN") != std::string::npos) continue;
    args += " --field " + name;
    ++asked;
  }
  const CliRun values = run(args);
  ASSERT_EQ(values.status, 0);
  const auto got = lines(values.out);
  ASSERT_EQ(got.size(), 1u);
  // Names are map keys and asked counts only the names passed, so a field left out or reported
  // twice changes the compared count.
  EXPECT_EQ(got[0]["entities"][0]["fields"].size(), asked);
}

// At tick 150 collects the index and serial of every pawn, then checks that each non-null
// m_hPlayerPawn is an object of exactly those two keys naming one of them.
TEST(EntityCli, HandlesNameTheEntityTheyPointTo) {
  const auto at_tick = [](const std::string& args) {
    const CliRun r = run("entities " + kDemo + " " + args + " --ticks 150:150");
    EXPECT_EQ(r.status, 0);
    const auto got = lines(r.out);
    // An empty output gives a null JSON value, which iterates as no entities.
    return got.empty() ? nlohmann::json() : got[0]["entities"];
  };
  std::set<std::pair<std::int64_t, std::int64_t>> pawns;
  for (const auto& pawn : at_tick("--class CCSPlayerPawn --field m_hOwnerEntity")) {
    pawns.insert({pawn["index"].get<std::int64_t>(), pawn["serial"].get<std::int64_t>()});
    EXPECT_TRUE(pawn["fields"]["m_hOwnerEntity"].is_null());  // a pawn has no owner
  }
  ASSERT_GE(pawns.size(), 2u);
  std::size_t pointing = 0;
  for (const auto& controller : at_tick("--class CCSPlayerController --field m_hPlayerPawn")) {
    const auto& handle = controller["fields"]["m_hPlayerPawn"];
    if (handle.is_null()) continue;
    ASSERT_TRUE(handle.is_object()) << handle.dump();
    EXPECT_EQ(handle.size(), 2u);
    EXPECT_TRUE(pawns.contains({handle["index"].get<std::int64_t>(), handle["serial"].get<std::int64_t>()}))
        << handle.dump();
    ++pointing;
  }
  // One pointing controller is counted per pawn seen.
  EXPECT_EQ(pointing, pawns.size());
}

// Each axis of position must equal cell * 512 - 16384 + offset within 1e-3: cell 40 with offset
// 12.5 gives 20480 - 16384 + 12.5 = 4108.5.
TEST(EntityCli, PositionJoinsCellAndOffset) {
  const CliRun r = run("entities " + kDemo +
                       " --class CCSPlayerPawn --field position --field CBodyComponent.m_cellX --field "
                       "CBodyComponent.m_cellY --field CBodyComponent.m_cellZ --field CBodyComponent.m_vecX --field "
                       "CBodyComponent.m_vecY --field CBodyComponent.m_vecZ --ticks 300:320");
  ASSERT_EQ(r.status, 0);
  std::size_t checked = 0;
  for (const auto& line : lines(r.out)) {
    for (const auto& e : line["entities"]) {
      const auto& f = e["fields"];
      ASSERT_TRUE(f["position"].is_array()) << f.dump();
      const char* axes[] = {"X", "Y", "Z"};
      for (int i = 0; i < 3; ++i) {
        const double cell = f[std::string("CBodyComponent.m_cell") + axes[i]].get<double>();
        const double offset = f[std::string("CBodyComponent.m_vec") + axes[i]].get<double>();
        EXPECT_NEAR(f["position"][i].get<double>(), cell * 512 - 16384 + offset, 1e-3) << f.dump();
        EXPECT_LT(std::abs(f["position"][i].get<double>()), 16384.0);
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 20u);
  // Printing every field, the position stands in place of its six parts.
  const CliRun all = run("entities " + kDemo + " --class CCSPlayerPawn --ticks 300:300");
  ASSERT_EQ(all.status, 0);
  const auto fields = lines(all.out).at(0)["entities"][0]["fields"];
  EXPECT_TRUE(fields["position"].is_array());
  for (const auto& [name, value] : fields.items()) {
    EXPECT_FALSE(name.starts_with("CBodyComponent.") && (name.find("m_cell") != std::string::npos ||
                                                          name.ends_with(".m_vecX") || name.ends_with(".m_vecY") ||
                                                          name.ends_with(".m_vecZ")))
        << name;
  }
}

}  // namespace
