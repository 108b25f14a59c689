// The Valve helper as the separate process it is (this build's program in helper mode) against
// the stand-in Steam library: the result file and exit code of every outcome, what goes to the
// game coordinator, and the waits (shortened, in this process) that end in "gcBusy" and
// "gcTimeout".
#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "demos/proto_build.h"
#include "demos/steam_tree.h"
#include "demos/valve_helper.h"
#include "demos/valve_records.h"
#include "platform/child_process.h"
#include "support/temp_home.h"

namespace zentrova::demos {
namespace {

namespace fs = std::filesystem;
using namespace zentrova::testing;

// The match-list request checked below carries 99, the part of this id above the constant base.
constexpr std::uint64_t kSteamId = 76561197960265728u + 99;
const std::string kUrl = "http://replay7.valve.net/730/0037_42.dem.bz2";

// Turns each byte into two lowercase hex digits, high nibble first, so byte 0x08 gives "08"; the
// library's log shows message bodies the same way, so the tests can compare them as text.
std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

struct Helper : ::testing::Test {
  TempHome home;
  TempDir dir;
  // Every path sits in a fresh temporary folder, so each test starts with no scenario, log or
  // result left over.
  fs::path scenario = dir.path() / "scenario.txt";
  fs::path log = dir.path() / "steam.log";
  fs::path result = dir.path() / "result.json";
  fs::path reply = dir.path() / "reply.bin";

  // The library named by FAKE_STEAM_API reads its scenario from the file this variable names.
  void SetUp() override { home.set_env("ZENTROVA_FAKE_STEAM", scenario.string()); }

  // Appends the log, steam id and reply paths after the case's own lines, so every scenario
  // written here logs to one file and answers with the bytes in reply.
  void write_scenario(const std::string& lines) {
    std::ofstream(scenario) << lines << "\nlog=" << log.string() << "\nsteam_id=" << kSteamId << "\nreply="
                            << reply.string() << "\n";
  }
  // A log that was never created reads as empty text, so a run that never loaded the library
  // compares as empty instead of failing the read.
  std::string log_text() const { return read_file(log).ok() ? read_file(log).value() : std::string(); }

  // The program in helper mode; its exit code and standard error.
  platform::RunResult run(const std::vector<std::string>& args) {
    // This build's program is started with the helper flag, so it runs as a separate process, as
    // it does in real use.
    std::vector<std::string> argv{ZENTROVA_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // A failed start counts as a test failure and yields a default RunResult, so the caller's
    // checks still run and report.
    auto r = platform::run_child(argv, std::chrono::seconds(60));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : platform::RunResult{};
  }
};

TEST_F(Helper, WritesTheMatchesTheGameCoordinatorSends) {
  auto tree = make_steam_tree(home);
  // The spaces, the plus sign and the CR LF around the version are tolerated: the hello carries
  // 2000999.
  std::ofstream(tree.content_dir(1) / "steam.inf") << "PatchVersion=1.0\r\n  ClientVersion= +2000999 \r\n";
  // One round naming the user (99) in the first player slot, with the replay URL, kills 12 and 3,
  // and score 13 to 11; the user's slot picks kills 12.
  const std::string round = pb_bytes(2, pb_packed(1, {99, 5})) + pb_bytes(3, kUrl) + pb_packed(5, {12, 3}) +
                            pb_packed(12, {13, 11});
  // Two matches: 42 with that round, and the later 43 whose only URL is not a replay URL, so 43
  // comes out first, unavailable, with a null URL.
  std::ofstream(reply, std::ios::binary) << pb_bytes(4, pb_varint(1, 42) + pb_varint(2, 1700000000) + pb_bytes(5, round)) +
                                                pb_bytes(4, pb_varint(1, 43) + pb_varint(2, 1700000500) +
                                                         pb_bytes(5, pb_bytes(3, "http://elsewhere/1.dem.bz2")));
  write_scenario("welcome=yes\nnoise=yes");
  // The extra trailing argument is ignored; exit code 0 means the result file was written.
  const auto r = run({"--zentrova-valve-matches", FAKE_STEAM_API, result.string(), "ignored"});
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  // urls runs parallel to matches, newest first: index 0 is match 43 with no accepted URL, index 1
  // is match 42.
  EXPECT_EQ(read_file(result).value(),
            R"({"matches":[{"matchId":"43","time":1700000500,"map":null,"score":null,"kills":null,"assists":null,)"
            R"("deaths":null,"duration":null,"available":false},{"matchId":"42","time":1700000000,"map":null,)"
            R"("score":[13,11],"kills":12,"assists":null,"deaths":null,"duration":null,"available":true}],)"
            R"("urls":[null,")" + kUrl + R"("],"error":null})");
  std::string hello, request;
  put_field1_varint(hello, 2000999);
  put_field1_varint(request, 99);
  // The log must match exactly: the env line, the hello with the client version, the request with
  // 99, then shutdown, and nothing else sent.
  EXPECT_EQ(log_text(), "env 730 730\nsend 4006 " + hex(hello) + "\nsend 9141 " + hex(request) + "\nshutdown\n");
}

TEST_F(Helper, EveryFailureIsAnErrorWordInTheFile) {
  // An init failure maps to steamNotRunning, a signed-out or null user to steamSignedOut, and a
  // null client or coordinator, a partial library, a missing file or a path that is not absolute
  // to steamLibraryMissing.
  const struct {
    std::string scenario;
    std::string library;
    std::string word;
    bool shut_down;  // SteamAPI_Shutdown ran (only after a successful start)
  } cases[] = {
      {"init=2 No Steam client\xff here", FAKE_STEAM_API, "steamNotRunning", false},
      {"user=off", FAKE_STEAM_API, "steamSignedOut", true},
      {"user=null", FAKE_STEAM_API, "steamSignedOut", true},
      {"client=null", FAKE_STEAM_API, "steamLibraryMissing", true},
      {"gc=null", FAKE_STEAM_API, "steamLibraryMissing", true},
      {"", FAKE_STEAM_API_PARTIAL, "steamLibraryMissing", false},
      {"", (fs::path(FAKE_STEAM_API).parent_path() / "no-such-library.so").string(), "steamLibraryMissing", false},
      // Not a full path: neither the loader's search nor the working folder is asked (the tests
      // run in the library's folder, so a relative path would load it).
      {"user=off", fs::path(FAKE_STEAM_API).filename().string(), "steamLibraryMissing", false},
      {"user=off", (fs::path(".") / fs::relative(FAKE_STEAM_API)).string(), "steamLibraryMissing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario + " " + c.library);
    // The log is removed for each case, so the shutdown check sees only this run.
    fs::remove(log);
    write_scenario(c.scenario);
    const auto r = run({"--zentrova-valve-matches", c.library, result.string()});
    EXPECT_EQ(r.exit_code, 0);
    // Failures leave both lists empty, and the exit code stays 0 because the file was written.
    EXPECT_EQ(read_file(result).value(), R"({"matches":[],"urls":[],"error":")" + c.word + R"("})");
    EXPECT_EQ(log_text().find("shutdown") != std::string::npos, c.shut_down) << log_text();
    if (c.word == "steamNotRunning") {
      // The scenario's init message holds a byte that is not UTF-8; standard error shows it
      // replaced by U+FFFD (ef bf bd) after the init call's code 2.
      EXPECT_EQ(r.error_output, "valve: SteamAPI_InitFlat 2: No Steam client\xef\xbf\xbd here\n");
    } else {
      EXPECT_EQ(r.error_output, "");
    }
  }
}

TEST_F(Helper, ArgumentsAndTheResultFileDecideTheExitCode) {
  // With user=off, the result would be steamSignedOut if the library were ever loaded.
  write_scenario("user=off");
  auto r = run({"--zentrova-valve-matches", FAKE_STEAM_API});
  // Without a result path the arguments are refused with 2 before anything loads, so no log
  // appears.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_FALSE(fs::exists(log));  // nothing loaded
  r = run({"--zentrova-valve-matches", FAKE_STEAM_API, (dir.path() / "missing/result.json").string()});
  // A result path in a missing folder gives 1, and the helper does not create that folder.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"zentrova"}, {"zentrova", "--zentrova-valve-matches-x", "a", "b"}, {"zentrova", "--minimized"}, {}}) {
    // Only the exact flag as the second argument selects helper mode; a longer flag, another flag,
    // no flag or no arguments at all leave it off.
    EXPECT_FALSE(valve_helper_main(args).helper);
  }
  EXPECT_EQ(valve_helper_main({"zentrova", "--zentrova-valve-matches", "lib"}).exit_code, 2);
}

// The waits, shortened, in this process: no welcome, and a welcome without a match list.
TEST_F(Helper, SilenceEndsInBusyOrTimeoutAndMessagesAreSentAgain) {
  HelperOptions o;
  // Every wait here is in milliseconds, not the seconds checked at the end of the file, so each
  // phase outlasts several resend intervals and the repeats show in the log.
  o.timings = HelperTimings{std::chrono::milliseconds(400), std::chrono::milliseconds(400), std::chrono::milliseconds(40),
                            std::chrono::milliseconds(40), std::chrono::milliseconds(5)};
  // A version of 5 makes the hello body "0805": the field-1 tag 08, then the varint 05.
  o.client_version = [] { return 5u; };
  const struct {
    std::string scenario;
    bool game;
    std::string word;
    std::string resent;  // the message that must go out more than once
  } cases[] = {
      {"welcome=no", true, "gcBusy", "send 4006 0805"},
      {"welcome=no", false, "gcTimeout", "send 4006 0805"},
      {"welcome=yes\nreply=", false, "gcTimeout", "send 9141 0863"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    fs::remove(log);
    // Written by hand, without write_scenario's reply path, so no match list is ever answered; the
    // third case also leaves reply empty.
    std::ofstream(scenario) << "log=" << log.string() << "\nsteam_id=" << kSteamId << "\n" << c.scenario << "\n";
    // Without a welcome, silence becomes gcBusy while the game runs and gcTimeout when it does
    // not; after a welcome with no list, it becomes gcTimeout.
    o.game_running = [&c] { return c.game; };
    const auto mode = valve_helper_main({"zentrova", "--zentrova-valve-matches", FAKE_STEAM_API, result.string()}, o);
    EXPECT_TRUE(mode.helper);
    EXPECT_EQ(mode.exit_code, 0);
    EXPECT_EQ(read_file(result).value(), R"({"matches":[],"urls":[],"error":")" + c.word + R"("})");
    const std::string sent = log_text();
    // A second find after the first proves the message went out at least twice; shutdown must
    // still follow the timeout.
    const auto first = sent.find(c.resent);
    ASSERT_NE(first, std::string::npos) << sent;
    EXPECT_NE(sent.find(c.resent, first + 1), std::string::npos) << sent;
    EXPECT_NE(sent.find("shutdown"), std::string::npos);
  }
}

TEST(ClientVersion, TheFirstReadableSteamInfDecides) {
  TempDir dir;
  // A nullopt leaves the folder without steam.inf; the file is written in binary, so CR LF and
  // non-UTF-8 bytes reach the parser unchanged.
  const auto folder = [&](const std::string& name, const std::optional<std::string>& inf) {
    fs::create_directories(dir.path() / name);
    if (inf) std::ofstream(dir.path() / name / "steam.inf", std::ios::binary) << *inf;
    return dir.path() / name;
  };
  const struct {
    std::vector<std::optional<std::string>> files;
    std::uint32_t version;
  } cases[] = {
      {{"ClientVersion=2001234\n"}, 2001234},
      {{" \tClientVersion=  +77\r\nClientVersion=5\n"}, 77},
      {{std::nullopt, "ClientVersion=12"}, 12},               // a folder without the file is passed over
      {{"\xff\xfe", "ClientVersion=12"}, 12},                 // so is one that is not UTF-8
      {{"ServerVersion=3\n", "ClientVersion=12"}, kDefaultClientVersion},  // the first read file decides
      {{"ClientVersion=0"}, kDefaultClientVersion},
      {{"ClientVersion=4294967296"}, kDefaultClientVersion},
      {{"ClientVersion=4294967295"}, 4294967295u},
      {{"ClientVersion=+"}, kDefaultClientVersion},
      {{"ClientVersion=12a"}, kDefaultClientVersion},
      {{"ClientVersion="}, kDefaultClientVersion},
      {{"clientversion=9"}, kDefaultClientVersion},
      {{}, kDefaultClientVersion},
  };
  // n counts folders across all cases, so no two cases share a folder and a failure message shows
  // how far the loop got.
  int n = 0;
  for (const auto& c : cases) {
    std::vector<fs::path> dirs;
    for (const auto& f : c.files) dirs.push_back(folder("case" + std::to_string(n++), f));
    // The first file that exists and is UTF-8 decides, even without a ClientVersion line. The key
    // is case-sensitive, and leading spaces, tabs and a plus are allowed. The value 0, values past
    // 4294967295, trailing letters and an empty value fall back to the default.
    EXPECT_EQ(client_version_from(dirs), c.version) << n;
  }
  std::string body;
  put_field1_varint(body, 2000947);
  // Worked varint after the 08 tag: 2000947 is 0x1E8833. Its low seven bits 0x33 with the
  // continuation bit give b3, the next seven bits 0x10 give 90, and the rest, 7a, ends it.
  EXPECT_EQ(hex(body), "08b3907a");
  EXPECT_EQ(kDefaultClientVersion, 2000947u);
  // The waits the program itself uses (the tests above shorten them).
  const HelperTimings real;
  EXPECT_EQ(real.hello_phase, std::chrono::seconds(25));
  EXPECT_EQ(real.request_phase, std::chrono::seconds(20));
  EXPECT_EQ(real.hello_resend, std::chrono::seconds(3));
  EXPECT_EQ(real.request_resend, std::chrono::seconds(6));
  EXPECT_EQ(real.poll, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace zentrova::demos
