// The demo library's commands through the application's dispatcher, in a test home with a Steam
// tree and a Downloads folder: inspection with its progress events, dropping, links, FACEIT
// listing and opening (unpacked once, then inspected), and the game check.
#include <gtest/gtest.h>

#include <thread>

#include "core/folders.h"
#include "demos/archives.h"
#include "demos/command_runner.h"
#include "demos/demo_forge.h"
#include "demos/faceit.h"
#include "demos/inspect.h"
#include "demos/register.h"
#include "demos/sources.h"
#include "demos/steam_tree.h"
#include "support/temp_home.h"

namespace zentrova::demos {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::rejection_of;
using testing::Events;
using testing::TempHome;

// The key these tests put into download names such as "1-<key>.dem.zst" and expect back from the
// listing. Keys that differ in the last part or in letter case are other demos.
const std::string kKey = "0123abcd-4567-89ab-cdef-0123456789ab-12-3";

// The application with the demo state (progress every millisecond) in a home holding Steam,
// the game, an account list naming the demo's human player, and Downloads.
struct Fixture {
  TempHome home;
  // make_steam_tree lays out Steam under the temporary home, and the constructor then installs the
  // game and writes the account list into it.
  testing::SteamTree tree = testing::make_steam_tree(home);
  host::App app = host::App::create();
  std::shared_ptr<DemoMovie> movie = std::make_shared<DemoMovie>(DemoMovie::Options{std::chrono::milliseconds(1)});
  fs::path downloads = home.home() / "Downloads";
  // The forged demo lives outside Downloads, so it is reached only through register_demo. Tests
  // that need lookup by name copy it into Downloads.
  fs::path forged = home.root() / "match.dem";

  Fixture() {
    app.manage(movie);
    tree.install_game(1);
    // Two accounts, with kPartridge's entry marked MostRecent "1".
    tree.write_loginusers("\"users\"{\"76561198000000001\"{\"MostRecent\" \"0\"}\"" +
                          std::to_string(testing::kPartridge) + "\"{\"MostRecent\" \"1\"}}");
    fs::create_directories(downloads);
    // forge_demo adds the events of two_round_events to a recorded demo. This file is the
    // "match.dem" that most tests use.
    testing::write_bytes(forged,
                         testing::forge_demo(testing::shared_dir() / "demos/cs2_14090.dem", testing::two_round_events()));
  }
  // Returns only the answer's json. To check that a command was rejected, pass call()'s answer to
  // rejection_of instead.
  Json inspect(const std::string& id) { return call(app, "demo_movie_inspect", {{"demoId", id}}).json; }
};

TEST(InspectCommand, PlayersWithTheirBestRoundsAndProgress) {
  Fixture f;
  // Events records only payloads that arrive after it is built, so it must listen before the call.
  Events reading(f.app, kReadingEvent);
  const std::string id = register_demo(*f.movie, f.forged);
  const host::Answer a = call(f.app, "demo_movie_inspect", {{"demoId", id}});
  ASSERT_EQ(a.kind, host::Answer::Kind::json) << a.json.dump();
  // A round needs at least two kills by one player. Here Ferris has 3 AWP kills in round 1 and
  // Partridge 2 AK-47 kills in round 2, giving the labels "3K · AWP" and "2K · AK-47".
  const Json expected = Json::parse(R"({"demoId":")" + id + R"(","map":"cs_italy","players":[
    {"steamId":"76561197966986733","name":"Partridge","you":true,"rounds":[
      {"round":2,"label":"2K · AK-47","kills":2,"weapon":"ak47","won":true,"seconds":4.40625,"best":true}]},
    {"steamId":"9","name":"Ferris","you":false,"rounds":[
      {"round":1,"label":"3K · AWP","kills":3,"weapon":"awp","won":true,"seconds":11.859375,"best":true}]}]})");
  EXPECT_EQ(a.json, expected) << a.json.dump();
  // Progress: fractions of the file, rising, never above 1.
  const auto events = reading.payloads();
  ASSERT_FALSE(events.empty());
  double last = 0;
  for (const auto& e : events) {
    ASSERT_TRUE(e.is_number_float());
    EXPECT_GT(e.get<double>(), 0.0);
    EXPECT_LE(e.get<double>(), 1.0);
    EXPECT_GE(e.get<double>(), last);
    last = e.get<double>();
  }
  // The summary stays for the movie maker.
  f.movie->last_summary.with([&](const std::optional<InspectedDemo>& s) {
    ASSERT_TRUE(s);
    EXPECT_EQ(s->demo_id, id);
    // The summary holds both rounds of the demo, even though each player shows only one.
    EXPECT_EQ(s->summary->rounds.size(), 2u);
  });
}

TEST(InspectCommand, EveryRealDemo) {
  // The recorded demos are a few seconds of play each: no round ends and no score changes, so
  // they hold no round. With a round end added, none has a player with two kills in it.
  Fixture f;
  // Each recorded demo is tried twice: as it is, then as a copy forged with one round_end event
  // added.
  for (const auto& path : testing::real_demos()) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rejection_of(call(f.app, "demo_movie_inspect", {{"demoId", register_demo(*f.movie, path)}})),
              "demoUnreadable")
        << path;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("demo movie: no rounds in the demo ("), std::string::npos);
    // Each forged copy takes its source's file name under the home root.
    const fs::path with_round = f.home.root() / path.filename();
    testing::write_bytes(with_round, testing::forge_demo(path, {{100000, "round_end", {{"winner", 2}}}}));
    EXPECT_EQ(rejection_of(call(f.app, "demo_movie_inspect", {{"demoId", register_demo(*f.movie, with_round)}})),
              "nothingToFilm")
        << path;
  }
}

TEST(InspectCommand, FailuresLeaveTheLastSummary) {
  Fixture f;
  const std::string good = register_demo(*f.movie, f.forged);
  ASSERT_EQ(f.inspect(good)["demoId"], good);

  // Two kills by two players: nobody has a round to film.
  const fs::path dull = f.home.root() / "dull.dem";
  testing::write_bytes(dull, testing::forge_demo(testing::shared_dir() / "demos/cs2_14090.dem",
                                                 {{1000, "round_end", {{"winner", 2}}}}));
  // The round_end gives this demo a round, but no player has two kills in it, so the answer is
  // nothingToFilm rather than demoUnreadable.
  EXPECT_EQ(rejection_of(call(f.app, "demo_movie_inspect", {{"demoId", register_demo(*f.movie, dull)}})), "nothingToFilm");

  // An empty file: unreadable, and not one progress event.
  const fs::path empty = f.home.root() / "empty.dem";
  testing::write_bytes(empty, {});
  // Listening starts only after dull.dem's inspection, so any event here would come from the empty
  // file.
  Events reading(f.app, kReadingEvent);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rejection_of(call(f.app, "demo_movie_inspect", {{"demoId", register_demo(*f.movie, empty)}})), "demoUnreadable");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("demo movie: not a CS2 demo: "), std::string::npos);
  EXPECT_TRUE(reading.payloads().empty());

  // A never-registered id of plausible length gives demoNotFound, unlike the wrongly typed id
  // below.
  EXPECT_EQ(rejection_of(call(f.app, "demo_movie_inspect", {{"demoId", std::string(32, 'a')}})), "demoNotFound");
  // The error text for a wrong argument type comes from decoding the arguments.
  EXPECT_EQ(rejection_of(call(f.app, "demo_movie_inspect", {{"demoId", 5}})),
            "invalid args `demoId` for command `demo_movie_inspect`: invalid type: integer `5`, expected a string");
  f.movie->last_summary.with([&](const std::optional<InspectedDemo>& s) { EXPECT_EQ(s->demo_id, good); });
}

TEST(InspectCommand, ClosingTheApplicationCancelsAReadInProgress) {
  Fixture f;
  // With the flag raised before the call, the read answers "cancelled".
  f.movie->closing = true;
  EXPECT_EQ(rejection_of(call(f.app, "demo_movie_inspect", {{"demoId", register_demo(*f.movie, f.forged)}})), "cancelled");
  // The registered state raises the flag from the exit handlers, with the real progress interval.
  host::App app = host::App::create();
  // register_demo_states builds its own DemoMovie, which the test fetches with app.state.
  register_demo_states(app);
  auto movie = app.state<DemoMovie>();
  ASSERT_TRUE(movie);
  EXPECT_EQ(movie->options.reading_interval, std::chrono::milliseconds(150));
  EXPECT_FALSE(movie->closing);
  // The exit handlers raise closing on that state.
  app.run_exit_handlers(0);
  EXPECT_TRUE(movie->closing);
}

TEST(DroppedCommand, FindsTheFileInDownloads) {
  Fixture f;
  // Found by name and exact size. A size one larger, a name with a parent step, or a negative size
  // are all refused.
  testing::write_bytes(f.downloads / "match.dem", testing::read_bytes(f.forged));
  const auto size = fs::file_size(f.forged);
  const host::Answer a = call(f.app, "demo_movie_open_dropped", {{"name", "match.dem"}, {"size", size}});
  ASSERT_EQ(a.kind, host::Answer::Kind::json);
  EXPECT_EQ(a.json["name"], "match.dem");
  EXPECT_EQ(a.json["sizeBytes"], size);
  EXPECT_EQ(find_demo(*f.movie, a.json["demoId"].get<std::string>()).value(), f.downloads / "match.dem");
  EXPECT_EQ(rejection_of(call(f.app, "demo_movie_open_dropped", {{"name", "match.dem"}, {"size", size + 1}})),
            "droppedNotFound");
  EXPECT_EQ(rejection_of(call(f.app, "demo_movie_open_dropped", {{"name", "../match.dem"}, {"size", size}})),
            "droppedNotFound");
  // A negative size fails decoding as u64, so the rejection is the argument-decoding text rather
  // than droppedNotFound.
  EXPECT_EQ(rejection_of(call(f.app, "demo_movie_open_dropped", {{"name", "match.dem"}, {"size", -1}})),
            "invalid args `size` for command `demo_movie_open_dropped`: invalid value: integer `-1`, expected u64");
}

TEST(LinkCommands, ALinkIsParkedAnnouncedAndTakenOnce) {
  Fixture f;
  testing::write_bytes(f.downloads / "match.dem", testing::read_bytes(f.forged));
  Events announced(f.app, kLinkEvent);
  // Size 1 does not match the file, so this link is refused and announces nothing. That leaves
  // exactly one event, from the next link.
  open_demo_link(f.app, "zentrova://demo?name=match.dem&size=1&round=1&player=1");  // refused: nothing happens
  open_demo_link(f.app, "zentrova://demo?name=match.dem&size=" + std::to_string(fs::file_size(f.forged)) +
                            "&round=2&player=" + std::to_string(testing::kPartridge));
  ASSERT_TRUE(announced.wait_for(1));
  // The announcement's payload is null; the link's details come only from demo_movie_take_link.
  EXPECT_EQ(announced.payloads()[0], nullptr);
  const host::Answer taken = call(f.app, "demo_movie_take_link");
  ASSERT_TRUE(taken.json.is_object());
  EXPECT_EQ(taken.json["player"], std::to_string(testing::kPartridge));
  EXPECT_EQ(taken.json["round"], 2);
  EXPECT_EQ(taken.json["name"], "match.dem");
  // The link's demo inspects like any other.
  EXPECT_EQ(f.inspect(taken.json["demoId"].get<std::string>())["map"], "cs_italy");
  // A second take returns null, so a parked link is handed out once.
  EXPECT_EQ(call(f.app, "demo_movie_take_link").json, nullptr);
  // The pause leaves time for any stray second announcement before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(announced.payloads().size(), 1u);
}

TEST(FaceitCommands, ListOpenOnceAndInspect) {
  Fixture f;
  const fs::path archive = f.downloads / ("1-" + kKey + ".dem.zst");
  testing::write_bytes(archive, testing::zstd_frame(testing::read_bytes(f.forged)));
  Events download(f.app, kDownloadEvent);

  const host::Answer listed = call(f.app, "demo_movie_faceit_demos");
  ASSERT_EQ(listed.json.size(), 1u) << listed.json.dump();
  EXPECT_EQ(listed.json[0]["key"], kKey);
  EXPECT_EQ(listed.json[0]["map"], "cs_italy");
  // The listing reports the map and "packed": true while the file is still a zstd archive.
  EXPECT_EQ(listed.json[0]["packed"], true);

  const host::Answer opened = call(f.app, "demo_movie_faceit_open", {{"key", kKey}});
  ASSERT_EQ(opened.kind, host::Answer::Kind::json) << opened.json.dump();
  EXPECT_EQ(opened.json["name"], "faceit-" + kKey + ".dem");
  EXPECT_EQ(opened.json["sizeBytes"], fs::file_size(f.forged));
  // Unpacked into the app-data demos folder as "faceit-<key>.dem", with the same bytes as the
  // forged demo.
  const fs::path unpacked = app_data_subdir("demos").value() / ("faceit-" + kKey + ".dem");
  EXPECT_EQ(testing::read_bytes(unpacked), testing::read_bytes(f.forged));
  const auto first_events = download.payloads();
  ASSERT_GE(first_events.size(), 2u);
  // Unpacking sends at least two download fractions, the last being 1.0.
  EXPECT_EQ(first_events.back(), 1.0);

  // Opened again: reused at once, one report of 1.
  const host::Answer again = call(f.app, "demo_movie_faceit_open", {{"key", kKey}});
  EXPECT_EQ(again.json["name"], opened.json["name"]);
  // Reopening gives a new demoId for the same file and adds exactly one event of 1.0, with no
  // second unpacking.
  EXPECT_NE(again.json["demoId"], opened.json["demoId"]);
  EXPECT_EQ(download.payloads().size(), first_events.size() + 1);
  EXPECT_EQ(download.payloads().back(), 1.0);

  EXPECT_EQ(f.inspect(opened.json["demoId"].get<std::string>())["players"].size(), 2u);
  EXPECT_EQ(rejection_of(call(f.app, "demo_movie_faceit_open", {{"key", "0123abcd-4567-89ab-cdef-0123456789ab-9-9"}})),
            "demoNotFound");
  // The same key with upper-case letters does not match the lower-case download.
  EXPECT_EQ(rejection_of(call(f.app, "demo_movie_faceit_open", {{"key", "0123ABCD-4567-89ab-cdef-0123456789ab-12-3"}})),
            "demoNotFound");
  // A full disk under the demos folder.
  const std::string key2 = "0123abcd-4567-89ab-cdef-0123456789ab-12-4";
  testing::write_bytes(f.downloads / ("1-" + key2 + ".dem.gz"), testing::gzip_member(testing::read_bytes(f.forged)));
  // The gzip download is listed too, so the listing now has two entries.
  ASSERT_EQ(call(f.app, "demo_movie_faceit_demos").json.size(), 2u);
  // The ".part" name in the demos folder points at /dev/full, where every write fails with no
  // space left, so the open answers diskFull.
  fs::create_symlink("/dev/full", app_data_subdir("demos").value() / ("faceit-" + key2 + ".dem.part"));
  EXPECT_EQ(rejection_of(call(f.app, "demo_movie_faceit_open", {{"key", key2}})), "diskFull");
}

TEST(FaceitCommands, NoDownloadsFolderListsNothing) {
  Fixture f;
  // With no Downloads folder, the listing is an empty array rather than an error.
  fs::remove_all(f.downloads);
  EXPECT_EQ(call(f.app, "demo_movie_faceit_demos").json, Json::array());
}

// Localised and moved user folders (user-dirs.dirs): the FACEIT list, dropped demos and links
// look where the desktop keeps Downloads and the Desktop, not in ~/Downloads and ~/Desktop.
TEST(UserFolderCommands, LocalisedDownloadsAndAMovedDesktop) {
  Fixture f;
  const fs::path downloads = f.home.home() / "T\u00e9l\u00e9chargements";
  const fs::path desktop = f.home.root() / "disk2" / "Bureau";
  // The Desktop is an absolute path elsewhere on disk, and Downloads is a localised name under
  // $HOME.
  testing::put_file(f.home.config() / "user-dirs.dirs",
                    "XDG_DESKTOP_DIR=\"" + desktop.string() + "\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n");
  const auto demo = testing::read_bytes(f.forged);
  // A demo left in ~/Downloads is not listed; only key2 from the localised folder comes back.
  testing::write_bytes(f.downloads / ("1-" + kKey + ".dem"), demo);  // the old place: not looked at
  const std::string key2 = "0123abcd-4567-89ab-cdef-0123456789ab-12-4";
  fs::create_directories(downloads);
  testing::write_bytes(downloads / ("1-" + key2 + ".dem"), demo);
  testing::write_bytes(downloads / "linked.dem", demo);
  fs::create_directories(desktop);
  // dropped.dem exists only on the moved Desktop, so finding it proves that folder is searched.
  testing::write_bytes(desktop / "dropped.dem", demo);

  const host::Answer listed = call(f.app, "demo_movie_faceit_demos");
  ASSERT_EQ(listed.json.size(), 1u) << listed.json.dump();
  EXPECT_EQ(listed.json[0]["key"], key2);

  const host::Answer dropped = call(f.app, "demo_movie_open_dropped", {{"name", "dropped.dem"}, {"size", demo.size()}});
  ASSERT_EQ(dropped.kind, host::Answer::Kind::json) << dropped.json.dump();
  EXPECT_EQ(find_demo(*f.movie, dropped.json["demoId"].get<std::string>()).value(), desktop / "dropped.dem");

  Events announced(f.app, kLinkEvent);
  open_demo_link(f.app, "zentrova://demo?name=linked.dem&size=" + std::to_string(demo.size()) +
                            "&round=2&player=" + std::to_string(testing::kPartridge));
  ASSERT_TRUE(announced.wait_for(1));
  const host::Answer taken = call(f.app, "demo_movie_take_link");
  ASSERT_TRUE(taken.json["demoId"].is_string()) << taken.json.dump();
  EXPECT_EQ(find_demo(*f.movie, taken.json["demoId"].get<std::string>()).value(), downloads / "linked.dem");
}

TEST(OtherCommands, GameRunningAndAPickWithoutADisplay) {
  Fixture f;
  // The test environment runs no game, and with no display a pick answers null.
  EXPECT_EQ(call(f.app, "demo_movie_game_running").json, false);
  EXPECT_EQ(call(f.app, "demo_movie_pick").json, nullptr);
}

}  // namespace
}  // namespace zentrova::demos
