// Filing a round movie: the output names, the move to the final name (never over another file),
// the title and kill markers, a real round movie encoded from small test takes and filed in the
// clips root where the library lists it, and a filing that fails leaving nothing behind.
#include "movie/movie_filing.h"

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "core/folders.h"
#include "core/fs.h"
#include "core/json.h"
#include "library/clip_listing.h"
#include "movie/movie_encode.h"
#include "movie/stand_in_game.h"
#include "support/temp_home.h"

namespace zentrova::movie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zentrova::testing::put_file;

// Reads the whole file and gives an empty string when it cannot be read, so a missing file
// compares unequal to any expected text.
std::string text_of(const fs::path& p) {
  auto t = zentrova::read_file(p);
  return t ? *t : std::string();
}

// Every kill is put in round 7, the same number round_of gives the round, and the marker checks
// expect it.
demos::SummaryKill kill_at(std::uint32_t tick, const std::string& weapon, bool headshot = false) {
  demos::SummaryKill k;
  k.weapon = weapon;
  k.tick = tick;
  k.headshot = headshot;
  k.round = 7;
  return k;
}

demos::PlayerRound round_of(std::vector<demos::SummaryKill> kills) {
  demos::PlayerRound r;
  r.kills = std::move(kills);
  r.round.number = 7;
  return r;
}

TEST(MovieFiling, NamesOfTheOutputs) {
  // tm_mon counts from 0, so 2 is March. tm_isdst = -1 lets mktime settle daylight saving, so the
  // local time round-trips to the same stamp.
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 21;
  local.tm_min = 5;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  EXPECT_EQ(file_stamp(std::chrono::system_clock::from_time_t(std::mktime(&local))), "2025-03-07_21-05-09");
  // Without an argument the stamp uses the current time and keeps the fixed 19-character form.
  EXPECT_EQ(file_stamp().size(), 19u);
  const fs::path movie = round_movie_path("/clips", "2025-03-07_21-05-09");
  EXPECT_EQ(movie, fs::path("/clips/Zentrova_Demo_2025-03-07_21-05-09.mp4"));
  EXPECT_EQ(movie_part_path(movie), fs::path("/clips/Zentrova_Demo_2025-03-07_21-05-09.mp4.part"));
  // Round movies sit directly in the clips root with the stamp in their name, while kill movies
  // get a folder under movies.
  EXPECT_EQ(kill_movie_folder("/clips", "2025-03-07_21-05-09"), fs::path("/clips/movies/Zentrova_Movie_2025-03-07_21-05-09"));
}

TEST(MovieFiling, Titles) {
  const auto three_ak = round_of({kill_at(1, "ak47"), kill_at(2, "ak47"), kill_at(3, "ak47")});
  auto clutch = round_of({kill_at(1, "awp")});
  clutch.clutch = 2;
  const struct {
    demos::PlayerRound round;
    std::string map;
    bool body_cam;
    std::string title;
  } cases[] = {
      {three_ak, "de_mirage", false, "3K \u00b7 AK-47 \u00b7 Mirage"},
      {three_ak, "de_mirage", true, "BodyCam \u00b7 3K \u00b7 AK-47 \u00b7 Mirage"},
      {three_ak, "", false, "3K \u00b7 AK-47"},
      {three_ak, "  \t", true, "BodyCam \u00b7 3K \u00b7 AK-47"},
      {clutch, "de_dust2", false, "1K \u00b7 1v2 \u00b7 AWP \u00b7 Dust II"},
  };
  // Title pieces are joined by a middle dot: BodyCam first when set, then the kill count, a clutch
  // as 1v<n>, the weapon's display name, and the map's display name. The map is left out when it
  // is empty or only whitespace.
  for (const auto& c : cases) EXPECT_EQ(movie_title(c.round, c.map, c.body_cam), c.title) << c.title;
}

TEST(MovieFiling, KillMarkersSitAtTheirPlaceInTheMovie) {
  // The first span is 320 ticks = 5.0 s and the second 300 ticks = 4.6875 s, at 64 ticks a second.
  const std::vector<TickSpan> spans{{1000, 1320}, {1500, 1800}};
  const struct {
    std::uint32_t tick;
    std::uint64_t ms;
  } offsets[] = {{1532, 5500}, {1400, 5000}, {900, 0}, {1000, 0}, {1320, 5000}, {1801, 9688}, {1033, 516}};
  // A tick inside a span maps to the time before that span plus its place in it: 1532 is 32 ticks
  // into the second span, so 5000 + 500 = 5500. A tick between spans sticks to the earlier span's
  // end, so 1400 gives 5000. A tick before the first span gives 0, and one after the last gives
  // its end, 9687.5 rounded to 9688. 1033 gives 515.6, rounded to 516.
  for (const auto& c : offsets) EXPECT_EQ(movie_offset_ms(spans, c.tick), c.ms) << c.tick;
  // With no spans every tick maps to 0.
  EXPECT_EQ(movie_offset_ms({}, 5000), 0u);

  const auto round = round_of({kill_at(900, "ak47"), kill_at(1064, "ak47", true), kill_at(1532, ""), kill_at(1600, "awp"),
                               kill_at(1700, "awp", true), kill_at(1800, "knife")});
  // The third argument is added to every offset, so the kill at tick 900, before the first span,
  // lands at exactly 1,000,000 ms.
  const auto markers = kill_markers(round, spans, 1'000'000);
  const struct {
    std::string kind;
    std::uint32_t count;
    std::uint64_t at;
    std::optional<std::string> weapon;
  } want[] = {
      {"kill", 1, 1'000'000, "ak47"},      {"headshot", 2, 1'001'000, "ak47"}, {"kill", 3, 1'005'500, std::nullopt},
      {"multiKill", 3, 1'005'500, std::nullopt}, {"kill", 4, 1'006'563, "awp"},     {"multiKill", 4, 1'006'563, "awp"},
      {"headshot", 5, 1'008'125, "awp"},   {"ace", 5, 1'008'125, "awp"},       {"kill", 6, 1'009'688, "knife"},
      {"ace", 6, 1'009'688, "knife"},
  };
  // Each kill gives a kill marker, or a headshot marker in its place, numbered by the kills so
  // far. The third and fourth kills add a multiKill and the fifth and sixth an ace at the same
  // time. The empty weapon becomes no weapon. Tick 1600 maps to 5000 + 1562.5, rounded up to 6563.
  ASSERT_EQ(markers.size(), std::size(want));
  for (std::size_t i = 0; i < markers.size(); ++i) {
    EXPECT_EQ(markers[i].kind, want[i].kind) << i;
    EXPECT_EQ(markers[i].round_kills, want[i].count) << i;
    EXPECT_EQ(markers[i].at_ms, want[i].at) << i;
    EXPECT_EQ(markers[i].weapon, want[i].weapon) << i;
    EXPECT_EQ(markers[i].round, 7u) << i;
    EXPECT_FALSE(markers[i].detail) << i;
  }
}

TEST(MovieFiling, TheFinishedMovieNeverReplacesAFile) {
  zentrova::testing::TempDir dir;
  const fs::path movie = dir.path() / "Zentrova_Demo_s.mp4";
  const fs::path part = movie_part_path(movie);
  // The name is taken by a clip, the next one by a poster whose clip is gone.
  put_file(movie, "somebody's clip");
  put_file(dir.path() / "Zentrova_Demo_s_2.jpg", "a poster");
  put_file(part, "the movie");
  ::testing::internal::CaptureStderr();
  // The plain name holds a clip, and _2 counts as taken even though only a .jpg of that stem is
  // there. So the movie lands at _3 without touching either file.
  auto name = finish_movie_file(part, movie);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, dir.path() / "Zentrova_Demo_s_3.mp4");
  EXPECT_EQ(text_of(*name), "the movie");
  EXPECT_EQ(text_of(movie), "somebody's clip");
  EXPECT_EQ(text_of(dir.path() / "Zentrova_Demo_s_2.jpg"), "a poster");
  EXPECT_FALSE(fs::exists(part));

  // A folder that is not there: encodeFailed, and the part file does not stay.
  const fs::path elsewhere = dir.path() / "gone" / "Zentrova_Demo_t.mp4";
  // The part file is written again because the move above consumed it.
  put_file(part, "the movie");
  ::testing::internal::CaptureStderr();
  auto failed = finish_movie_file(part, elsewhere);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("demo movie: could not move the movie"), std::string::npos);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FilmError::encode_failed);
  // A failed move still removes the part file rather than leaving it beside the missing
  // destination.
  EXPECT_FALSE(fs::exists(part));
}

// A two-span round movie from small test takes, encoded once (with the watermark) and filed by
// each test in a clips root of its own.
class FiledMovie : public ::testing::Test {
 protected:
  // Encodes once for the whole suite. encoded_ is made with new so it outlives this function and
  // every test, and TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    encoded_ = new zentrova::testing::TempDir;
    // This home lives only through the encode, long enough for round_movie_watermark to find the
    // watermark.
    zentrova::testing::TempHome home;  // the watermark's folder
    const fs::path takes = encoded_->path() / "takes";
    testing::StandInTake first{takes / "take0001", 1000, 1064, 60};
    testing::StandInTake second{takes / "take0002", 1200, 1232, 60};
    fs::create_directories(first.folder);
    fs::create_directories(second.folder);
    ASSERT_TRUE(testing::write_test_take(first, 1.2, false));
    // Both takes keep their sound here, so the encode must report sound.
    ASSERT_TRUE(testing::write_test_take(second, 0.8, false));
    CancelToken cancel;
    ::testing::internal::CaptureStderr();
    auto sound = encode_movie(takes, round_parts(kSpans), EncodeFormat{160, 90, ""}, round_movie_watermark(),
                              encoded_->path() / "movie.mp4.part", cancel, {});
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sound) << log;
    EXPECT_TRUE(*sound);
  }
  static void TearDownTestSuite() {
    delete encoded_;
    encoded_ = nullptr;
  }

  // home_ is built before SetUp runs, so clips_root resolves inside this test's own home. Each
  // test then gets a fresh copy of the encoded part next to the movie's stamped name.
  void SetUp() override {
    auto root = clips_root();
    ASSERT_TRUE(root);
    root_ = *root;
    movie_ = round_movie_path(root_, file_stamp());
    ASSERT_TRUE(fs::exists(encoded_->path() / "movie.mp4.part"));
    fs::copy_file(encoded_->path() / "movie.mp4.part", movie_part_path(movie_));
  }

  // The clock of the filing moves on a second at every look.
  FilingHooks ticking_clock() {
    FilingHooks hooks;
    hooks.now = [this] {
      // Starts at 1,700,000,000,000 ms and adds looks_ seconds: the first call gives that instant,
      // the second one second later, and so on. This makes it visible which look a stored time
      // came from.
      auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)) + looks_ * 1s;
      ++looks_;
      return t;
    };
    return hooks;
  }

  static inline zentrova::testing::TempDir* encoded_ = nullptr;
  static inline const std::vector<TickSpan> kSpans{{1000, 1064}, {1200, 1232}};
  zentrova::testing::TempHome home_;
  fs::path root_;
  fs::path movie_;
  int looks_ = 0;
  // Each test gets its own copy of the shared spans, which file_round_movie maps kills onto.
  const std::vector<TickSpan> spans_ = kSpans;
  // A kill before the first span sits at the movie's first moment.
  const demos::PlayerRound round_ =
      round_of({kill_at(990, "ak47", true), kill_at(1032, "ak47"), kill_at(1216, "ak47")});
};

TEST_F(FiledMovie, LandsInTheLibraryWithPosterDetailsAndMarkers) {
  ::testing::internal::CaptureStderr();
  // Files the copied part with the ticking clock and the middle-left corner, without BodyCam.
  auto entry = file_round_movie(movie_part_path(movie_), movie_, "de_mirage", round_, spans_, recorder::Corner::middle_left,
                                false, ticking_clock());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(entry) << log;
  EXPECT_FALSE(fs::exists(movie_part_path(movie_)));
  EXPECT_EQ(entry->path, movie_.string());
  EXPECT_NEAR(testing::probe_seconds(movie_), 1.5, 0.1);
  ASSERT_TRUE(entry->poster_path);
  EXPECT_GT(fs::file_size(*entry->poster_path), 0u);
  EXPECT_EQ(entry->title, "3K \u00b7 AK-47 \u00b7 Mirage");
  EXPECT_EQ(entry->game, "cs2");
  EXPECT_EQ(entry->watermark, true);
  EXPECT_EQ(entry->watermark_corner, "middle-left");
  EXPECT_EQ(entry->width, 160u);
  EXPECT_EQ(entry->height, 90u);
  ASSERT_TRUE(entry->duration_seconds);
  EXPECT_NEAR(*entry->duration_seconds, 1.5, 0.1);

  auto listed = library::list_clips_in(root_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Listing the root rebuilds the same entry from the files on disk, with the kill context read
  // back as 3 kills and a multi-kill of 3.
  EXPECT_EQ((*listed)[0].to_json(), entry->to_json());
  ASSERT_TRUE((*listed)[0].context);
  EXPECT_EQ((*listed)[0].context->kills, 3u);
  EXPECT_EQ((*listed)[0].context->multi_kill, 3u);

  const Json details = Json::parse(text_of(library::sidecar_path(movie_, "json")));
  EXPECT_EQ(details["version"], 1);
  EXPECT_EQ(details["title"], "3K \u00b7 AK-47 \u00b7 Mirage");
  EXPECT_EQ(details["watermarkCorner"], "middle-left");

  // The kill markers are kept in a second sidecar next to the details sidecar.
  const Json events = Json::parse(text_of(library::sidecar_path(movie_, "events.json")));
  EXPECT_EQ(events["game"], "cs2");
  EXPECT_EQ(events["map"], "de_mirage");
  // The first look at the clock is the clip time; the window opens there, not at a later look.
  EXPECT_EQ(events["match"]["id"], "demo:de_mirage:1700000000000");
  EXPECT_EQ(events["match"]["startedAtMs"], 1700000000000u);
  // Event times are seconds from the movie's start. Tick 990 is before the first span and sits at
  // 0, 1032 is 32/64 = 0.5 s, and 1216 is 1.0 + 16/64 = 1.25 s. The third kill also brings a
  // multiKill at the same time.
  const struct {
    double t;
    std::string kind;
    std::uint32_t count;
  } want[] = {{0.0, "headshot", 1}, {0.5, "kill", 2}, {1.25, "kill", 3}, {1.25, "multiKill", 3}};
  ASSERT_EQ(events["events"].size(), std::size(want)) << events.dump();
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const Json& e = events["events"][i];
    EXPECT_DOUBLE_EQ(e["t"].get<double>(), want[i].t) << i;
    EXPECT_EQ(e["kind"], want[i].kind) << i;
    EXPECT_EQ(e["roundKills"], want[i].count) << i;
    EXPECT_EQ(e["round"], 7) << i;
    EXPECT_EQ(e["weapon"], "ak47") << i;
  }
}

TEST_F(FiledMovie, WithoutWatermarkOrMapTheDetailsSayNothingOfThem) {
  ::testing::internal::CaptureStderr();
  // A map of one space counts as none for the title and the map field, yet the match id keeps it
  // raw, giving the "demo: :" prefix.
  auto entry = file_round_movie(movie_part_path(movie_), movie_, " ", round_, spans_, std::nullopt, true, {});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->title, "BodyCam \u00b7 3K \u00b7 AK-47");
  EXPECT_EQ(entry->watermark, false);
  EXPECT_FALSE(entry->watermark_corner);
  const Json details = Json::parse(text_of(library::sidecar_path(movie_, "json")));
  EXPECT_FALSE(details.contains("watermarkCorner"));
  const Json events = Json::parse(text_of(library::sidecar_path(movie_, "events.json")));
  // The check passes whether map is missing or null.
  EXPECT_FALSE(events.contains("map") && !events["map"].is_null());
  EXPECT_EQ(events["match"]["id"].get<std::string>().rfind("demo: :", 0), 0u);
}

TEST_F(FiledMovie, AFailedFilingLeavesNoSidecars) {
  // The movie disappears while it is filed (after its poster and sidecars were written).
  FilingHooks hooks;
  // The hook runs after the poster and sidecars are written, so the checks below show that the
  // failure removes them too.
  hooks.after_sidecars = [this] { fs::remove(movie_); };
  ::testing::internal::CaptureStderr();
  auto entry = file_round_movie(movie_part_path(movie_), movie_, "de_mirage", round_, spans_, std::nullopt, false, hooks);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("demo movie: the movie is gone"), std::string::npos);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), FilmError::encode_failed);
  // On failure the message prints the first leftover path.
  EXPECT_TRUE(fs::is_empty(root_)) << fs::directory_iterator(root_)->path();
  auto listed = library::list_clips_in(root_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// Details or kill markers that cannot be written (a folder at the movie's "<clip>.json" or
// "<clip>.events.json") fail the filing, which then leaves nothing of the movie behind.
TEST_F(FiledMovie, SidecarsThatCannotBeWrittenFileNothing) {
  const struct {
    const char* sidecar;
    std::string logged;
  } rows[] = {
      {"json", "recorder: could not write " + library::sidecar_path(movie_, "json").string()},
      {"events.json", "cs2: could not write events: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sidecar);
    // The part is copied back when an earlier round moved it to the movie's name.
    if (!fs::exists(movie_part_path(movie_))) fs::copy_file(encoded_->path() / "movie.mp4.part", movie_part_path(movie_));
    // Moving the part first and then calling save_movie_clip tests the sidecar writing on its own.
    auto name = finish_movie_file(movie_part_path(movie_), movie_);
    ASSERT_TRUE(name);
    // The name is free because the previous round's failure removed the movie.
    ASSERT_EQ(*name, movie_);
    const fs::path blocked = library::sidecar_path(movie_, r.sidecar);
    // A directory at the sidecar's path makes writing that file fail.
    fs::create_directory(blocked);
    ::testing::internal::CaptureStderr();
    auto entry = save_movie_clip(movie_, "de_mirage", round_, spans_, recorder::Corner::middle_left, false, {});
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), FilmError::encode_failed);
    EXPECT_NE(log.find(r.logged), std::string::npos) << log;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename().string());
    // Afterwards only the blocking directory is left in the root: no movie, poster or other
    // sidecar.
    EXPECT_EQ(left, std::vector<std::string>{blocked.filename().string()});
    fs::remove(blocked);
  }
}

// The filing reads, changes and writes the details under the clip's details lock, the one any
// other writer takes, also through the Videos folder reached by a link.
TEST_F(FiledMovie, DetailsAreChangedUnderTheClipsLock) {
  const fs::path linked = home_.root() / "linked-videos";
  // The link points at the clips root's parent, so linked_movie names the same file by another
  // path.
  fs::create_directory_symlink(root_.parent_path(), linked);
  const fs::path linked_movie = linked / root_.filename() / movie_.filename();
  std::optional<bool> locked;
  FilingHooks hooks;
  // Runs while the filing holds the details it has read. Checking through the linked path shows
  // the lock is found through the link.
  hooks.details_read = [&] { locked = library::clip_meta_locked(linked_movie); };
  ::testing::internal::CaptureStderr();
  auto entry = file_round_movie(movie_part_path(movie_), movie_, "de_mirage", round_, spans_, std::nullopt, false, hooks);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(entry) << log;
  EXPECT_EQ(locked, true);
  // Once the filing returns, the lock is released.
  EXPECT_FALSE(library::clip_meta_locked(linked_movie));
}

}  // namespace
}  // namespace zentrova::movie
