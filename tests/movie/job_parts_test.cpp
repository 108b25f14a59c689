// The movie job's parts that need no game: the checking and reading stages with a stand-in
// environment, the round's span, the seek gap between spans, the free-space check per file
// system, the demo copy, the names and the end record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "core/fs.h"
#include "movie/job.h"
#include "movie/summaries.h"
#include "support/temp_home.h"

namespace zentrova::movie {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SummaryMaker;

// Kills are made by the job's player and go to the two foes; the round-movie cases rely on round 1
// holding two of them.
constexpr PlayerId kJobPlayer = 76561198000000001ull;
constexpr PlayerId kFoe1 = 76561198000000002ull;
constexpr PlayerId kFoe2 = 76561198000000003ull;

// Round 1 (100..2000): two kills by me; round 2 (2100..4000): one kill by me.
std::shared_ptr<const demos::DemoSummary> two_round_summary() {
  // The maker chains calls: rounds with their tick ranges, side membership per round, then kills.
  // The raw summary s is then filled with map, names, slots and activity.
  SummaryMaker m;
  m.round(1, 100, 2000).round(2, 2100, 4000);
  m.sides(1, 2, {kJobPlayer}).sides(1, 3, {kFoe1, kFoe2}).sides(2, 2, {kJobPlayer}).sides(2, 3, {kFoe1, kFoe2});
  m.kill(kJobPlayer, kFoe1, 900, 1, 2, 3).kill(kJobPlayer, kFoe2, 1000, 1, 2, 3).kill(kJobPlayer, kFoe1, 3000, 2, 2, 3);
  m.s.map = "de_mirage";
  m.s.names = {{kJobPlayer, "Me"}, {kFoe1, "Foe One"}, {kFoe2, "Foe Two"}};
  m.s.slots = {{kJobPlayer, 1}, {kFoe1, 2}, {kFoe2, 3}};
  m.s.activity[kJobPlayer] = {900, 1000, 3000};
  return std::make_shared<const demos::DemoSummary>(m.s);
}

// An environment that answers without looking at the machine.
struct FakeWorld {
  testing::TempHome home;
  fs::path csgo = home.root() / "csgo";
  // nullopt stands for no local account; the refusal cases reset or change it.
  std::optional<std::uint64_t> account = kJobPlayer;
  // Each call to game_running pops the front answer, so a test can script a sequence and then
  // check that all of it was read.
  std::vector<bool> game_answers;  // consumed one per check; false when empty
  bool faceit = false;
  // UINT64_MAX gives unlimited room unless a case lowers it.
  std::uint64_t free_bytes = UINT64_MAX;
  JobEnvironment env;
  JobCancel cancel;
  std::vector<std::string> stages;

  FakeWorld() {
    fs::create_directories(csgo);
    // One-millisecond waits keep the polling tests fast; the cancel case raises game_poll to show
    // that a cancel cuts a long wait short.
    env.timings.game_poll = 1ms;
    env.timings.game_gone = 1ms;
    env.find_install = [this]() -> demos::DemoResult<demos::Cs2Install> {
      return demos::Cs2Install{home.root() / "steam.sh", csgo, home.root() / "cs2.exe"};
    };
    env.local_account = [this] { return account; };
    env.faceit_running = [this] { return faceit; };
    env.game_running = [this] {
      if (game_answers.empty()) return false;
      const bool running = game_answers.front();
      game_answers.erase(game_answers.begin());
      return running;
    };
    env.available_bytes = [this](const fs::path&) { return std::optional<std::uint64_t>(free_bytes); };
  }
  JobContext job() {
    // The progress callback records only the stage names, which is what the stage assertions
    // compare.
    return JobContext{env, cancel, [this](const JobProgress& p) { stages.push_back(p.stage); }, {}};
  }
  // Without a choice the job picks the round itself, from the local account.
  MovieJob round_movie(std::optional<RoundMovieRequest::RoundChoice> choice = std::nullopt) {
    RoundMovieRequest r;
    r.choice = choice;
    // The demo path does not exist on disk; the summary passed here is used instead of reading it,
    // except where a case sets it to null.
    return MovieJob{home.root() / "match.dem", {}, r, two_round_summary()};
  }
};

// With this sequence the check reports "checking" and then "waiting" while the game runs. A single
// false followed by true does not count as gone, so the check keeps waiting. Two falses in a row
// end the wait, after which it reports "checking" again.
TEST(MovieJobChecking, WaitsWhileTheGameRunsAndGoesOnOnceItStaysGone) {
  FakeWorld w;
  // Running, running, gone but back within the pause, gone, still gone.
  w.game_answers = {true, true, true, false, true, false, false};
  auto job = w.job();
  ASSERT_TRUE(check_machine(job));
  EXPECT_EQ(w.stages, (std::vector<std::string>{"checking", "waiting", "checking"}));
  EXPECT_TRUE(w.game_answers.empty());
}

TEST(MovieJobChecking, FailuresBeforeAnythingIsTouched) {
  {
    FakeWorld w;
    // A failing install lookup turns into the error code "cs2Missing".
    w.env.find_install = []() -> demos::DemoResult<demos::Cs2Install> { return demos::DemoError::cs2_missing; };
    auto job = w.job();
    auto r = check_machine(job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "cs2Missing");
  }
  {
    FakeWorld w;
    // A running anti-cheat client fails the check before any waiting.
    w.faceit = true;
    auto job = w.job();
    auto r = check_machine(job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "faceitRunning");
  }
  {
    // A cancel while waiting ends the wait.
    FakeWorld w;
    // Enough "running" answers that the wait could only end by the cancel. The cancel may come at
    // any moment after the thread starts.
    w.game_answers.assign(1000000, true);
    w.env.timings.game_poll = 20s;
    auto job = w.job();
    std::thread canceller([&] { w.cancel.cancel(); });
    auto r = check_machine(job);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "cancelled");
    EXPECT_EQ(w.stages, (std::vector<std::string>{"checking", "waiting"}));
  }
}

TEST(MovieJobReading, RoundMovieFindsItsRoundAndContext) {
  FakeWorld w;
  auto job = w.job();
  // The install passed here has no executable path, which reading does not need.
  auto r = read_movie(w.round_movie(), {w.home.root() / "steam.sh", w.csgo, {}}, job);
  ASSERT_TRUE(r) << r.error().code;
  ASSERT_TRUE(r->round);
  // Round 1 is chosen because it holds two kills by the player and round 2 only one.
  EXPECT_EQ(r->round->round.number, 1u);
  EXPECT_EQ(r->context.round, 1u);
  EXPECT_EQ(r->context.label, "2K \u00b7 AK-47");
  EXPECT_EQ(r->context.map, "de_mirage");
  EXPECT_EQ(r->account, kJobPlayer);
  // 5 s before the first kill to 3 s after the last, in one span.
  ASSERT_EQ(r->spans.size(), 1u);
  // At 64 ticks a second, 5 s is 320 ticks and 3 s is 192. The span runs from 900-320=580 to
  // 1000+192=1192, giving 612/64 seconds of film.
  EXPECT_EQ(r->spans[0].start, 900u - 320);
  EXPECT_EQ(r->spans[0].end, 1000u + 192);
  EXPECT_DOUBLE_EQ(r->film_seconds, (1192 - 580) / 64.0);
  EXPECT_EQ(w.stages, std::vector<std::string>{"reading"});
}

// Each case changes one thing in an otherwise valid round movie and expects one error code. Every
// case starts from a fresh world, so no change leaks into the next.
TEST(MovieJobReading, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&, MovieJob&)> set_up;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a chosen round with one kill", [](FakeWorld&, MovieJob& j) {
         // Round 2 has only one kill by the player, which is too few for a round movie.
         std::get<RoundMovieRequest>(j.request).choice = RoundMovieRequest::RoundChoice{kJobPlayer, 2};
       }, "nothingToFilm"},
      {"a chosen player not in the demo", [](FakeWorld&, MovieJob& j) {
         std::get<RoundMovieRequest>(j.request).choice = RoundMovieRequest::RoundChoice{42, 1};
       }, "nothingToFilm"},
      {"no local account without a choice", [](FakeWorld& w, MovieJob&) { w.account.reset(); }, "playerNotInDemo"},
      {"a local account not in the demo", [](FakeWorld& w, MovieJob&) { w.account = 42; }, "playerNotInDemo"},
      {"no local account with a choice", [](FakeWorld& w, MovieJob& j) {
         // When a round is chosen but no account is known, the error is "steamMissing" instead.
         w.account.reset();
         std::get<RoundMovieRequest>(j.request).choice = RoundMovieRequest::RoundChoice{kJobPlayer, 1};
       }, "steamMissing"},
      {"a kill movie of someone not in the demo", [](FakeWorld&, MovieJob& j) {
         KillMovieRequest k;
         k.player = 42;
         // Kill ids take the form "<tick>-<victim>"; "1-2" matches no kill in the summary.
         k.choices = {KillChoice{"900-" + std::to_string(kFoe1), KillCamera::player, false}};
         j.request = k;
       }, "playerNotInDemo"},
      {"a kill movie whose choices name no kill", [](FakeWorld&, MovieJob& j) {
         KillMovieRequest k;
         k.player = kJobPlayer;
         k.choices = {KillChoice{"1-2", KillCamera::player, false}};
         j.request = k;
       }, "nothingToFilm"},
      {"too little space", [](FakeWorld& w, MovieJob&) { w.free_bytes = 1024; }, "diskFull"},
      {"a cancel by the end of reading", [](FakeWorld& w, MovieJob&) { w.cancel.cancel(); }, "cancelled"},
      {"an unreadable demo", [](FakeWorld& w, MovieJob& j) {
         // With no summary the demo file itself is parsed, and text that is not a demo gives
         // "demoUnreadable".
         j.summary = nullptr;
         std::ofstream(j.demo_path) << "not a demo";
         (void)w;
       }, "demoUnreadable"},
  };
  for (const auto& c : cases) {
    FakeWorld w;
    MovieJob request = w.round_movie();
    c.set_up(w, request);
    auto job = w.job();
    auto r = read_movie(request, {w.home.root() / "steam.sh", w.csgo, {}}, job);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
  }
}

// A plan entry whose subject has no slot yields no take, so there are fewer takes than plan
// entries. Each remaining take points back at a distinct plan index.
TEST(MovieJobReading, AKillMovieKeepsThePlanAndSkipsShotsWithoutASlot) {
  FakeWorld w;
  MovieJob request = w.round_movie();
  KillMovieRequest k;
  k.player = kJobPlayer;
  k.choices = {KillChoice{"900-" + std::to_string(kFoe1), KillCamera::player, false},
               KillChoice{"1000-" + std::to_string(kFoe2), KillCamera::victim, false}};
  k.direction.intro = false;
  request.request = k;
  auto summary = std::make_shared<demos::DemoSummary>(*two_round_summary());
  // Without a slot for the second victim, the victim-camera shot cannot be filmed.
  summary->slots.erase(kFoe2);  // the victim's view of the second kill has no slot
  request.summary = summary;
  auto job = w.job();
  auto r = read_movie(request, {w.home.root() / "steam.sh", w.csgo, {}}, job);
  ASSERT_TRUE(r) << r.error().code;
  ASSERT_FALSE(r->plan.empty());
  ASSERT_LT(r->takes.size(), r->plan.size());
  std::set<std::size_t> indexes;
  for (const auto& t : r->takes) {
    EXPECT_NE(r->plan[t.index].subject, kFoe2);
    indexes.insert(t.index);
  }
  EXPECT_EQ(indexes.size(), r->takes.size());
  EXPECT_FALSE(r->context.round);
  // A kill movie has no round in its context, and its label counts the takes.
  EXPECT_EQ(r->context.label, "AI \u00b7 " + std::to_string(r->takes.size()));
}

// Each span runs from 5 s (320 ticks) before the first kill to 3 s (192 ticks) after the last. The
// start is clamped to the round's start and to tick 0, and the end to 2 s (128 ticks) past the
// round's end. In row four, 2390+192=2582 is cut to 2400+128=2528. With no kills the span is the
// round's start to end+128.
TEST(MovieJobParts, RoundClipSpan) {
  struct Case {
    std::uint32_t start, end;
    std::vector<std::uint32_t> kills;
    std::pair<std::uint32_t, std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {1000, 5000, {2000, 2500}, {1680, 2692}},
      {1900, 5000, {2000, 2500}, {1900, 2692}},  // not before the round's start
      {0, 5000, {100}, {0, 292}},                // nothing below tick 0
      {1000, 2400, {2000, 2390}, {1680, 2528}},  // at most 2 s after the round's end
      {1000, 1010, {1005}, {1000, 1138}},        // the end clamp is lower, yet the span keeps 1 s
      {3000, 3000, {}, {3000, 3128}},            // no kills: the round's ticks
  };
  for (const auto& c : cases) {
    demos::PlayerRound r;
    r.round = {1, c.start, c.end, 2};
    for (auto t : c.kills) r.kills.push_back(demos::SummaryKill{.tick = t});
    // The kill list drives the span; the round number and the fourth round field play no part in
    // these expectations.
    EXPECT_EQ(round_clip_span(r), c.expected) << c.start << " " << c.end;
  }
}

// Two spans are joined when the later one's seek point, its start minus 96 ticks, does not lie
// past the earlier one's end. 1417-96=1321 is past 1320 and stays apart, while 1416-96=1320 is
// joined. Joining repeats down the list: in the four-span case, 1400 and 1550 both fold into one
// span ending at 1900, and 2100-96=2004 stays apart.
TEST(MovieJobParts, SpansKeepTheSeekGap) {
  using S = std::vector<TickSpan>;
  const auto flat = [](const S& s) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (auto x : s) out.emplace_back(x.start, x.end);
    return out;
  };
  using P = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(flat(keep_seek_gap({})), P{});
  EXPECT_EQ(flat(keep_seek_gap({{1000, 1320}, {1500, 1800}})), (P{{1000, 1320}, {1500, 1800}}));
  EXPECT_EQ(flat(keep_seek_gap({{1000, 1320}, {1417, 1800}})), (P{{1000, 1320}, {1417, 1800}}));
  EXPECT_EQ(flat(keep_seek_gap({{1000, 1320}, {1416, 1800}})), (P{{1000, 1800}}));
  EXPECT_EQ(flat(keep_seek_gap({{1000, 1320}, {1400, 1500}, {1550, 1900}, {2100, 2200}})),
            (P{{1000, 1900}, {2100, 2200}}));
  // After the join every seek (96 ticks before a span) lands past the end of the span before.
  const S joined = keep_seek_gap({{0, 90}, {100, 300}, {350, 500}, {597, 700}, {800, 900}});
  for (std::size_t i = 1; i < joined.size(); ++i) EXPECT_GT(joined[i].start - kSpanSeekLead, joined[i - 1].end);
}

// The first need is the demo size plus per-second bytes, and the second is per-second bytes alone,
// each with one GiB added. Seconds are rounded up, so 0.4 counts as 1 and 10.2 as 11. The 1440
// quality scales the per-second figure by 178/100.
TEST(MovieJobParts, SpaceNeedsAndFileSystems) {
  constexpr std::uint64_t GiB = 1073741824;
  auto needs = film_space_needs("/a", 500, "/b", 0.4, Quality::q1080);
  EXPECT_EQ(needs[0].bytes, GiB + 500 + 20971520);
  EXPECT_EQ(needs[1].bytes, GiB + 3145728);
  needs = film_space_needs("/a", 0, "/b", 10.2, Quality::q1440);
  EXPECT_EQ(needs[0].bytes, GiB + 11ull * 178 * 20971520 / 100);
  EXPECT_EQ(needs[1].bytes, GiB + 11ull * 178 * 3145728 / 100);

  testing::TempDir dir;
  fs::create_directories(dir.path() / "csgo");
  fs::create_directories(dir.path() / "clips");
  std::vector<fs::path> asked;
  // Each lambda records every path it is asked about, so the count shows how many file systems
  // were queried.
  const auto room = [&](std::uint64_t bytes) {
    return [&asked, bytes](const fs::path& p) {
      asked.push_back(p);
      return std::optional<std::uint64_t>(bytes);
    };
  };
  // One file system: the two needs add up (a path that does not exist yet counts by its folder).
  const std::vector<SpaceNeed> same = {{dir.path() / "csgo", 600}, {dir.path() / "clips" / "not-yet", 500}};
  // Both paths are on one device, so one query covers them and 600+500=1100 must fit.
  EXPECT_TRUE(check_free_space(same, room(1100)));
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_FALSE(check_free_space(same, room(1099)));
  // A file system that cannot be asked counts as having room.
  EXPECT_TRUE(check_free_space(same, [](const fs::path&) { return std::optional<std::uint64_t>(); }));
  // Two file systems: each its own need.
  struct stat a {}, b {};
  ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
  // /proc is assumed to be a different device from the temporary folder; the assertion guards
  // that.
  ASSERT_EQ(::stat("/proc", &b), 0);
  ASSERT_NE(a.st_dev, b.st_dev);
  asked.clear();
  const std::vector<SpaceNeed> apart = {{dir.path() / "csgo", 600}, {"/proc", 500}};
  // Needs on different devices are checked apart, so 600 free covers both 600 and 500.
  EXPECT_TRUE(check_free_space(apart, room(600)));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(check_free_space(apart, room(599)));
}

TEST(MovieJobParts, CosmeticsThatChangeNothing) {
  Cosmetics none;
  EXPECT_TRUE(cosmetics_empty(none));
  Cosmetics plain_gloves;
  // Gloves with paint kit 0 count as no change, but a knife with paint kit 0 does count as one.
  plain_gloves.gloves_ct = ItemSkin{5030, 0};
  EXPECT_TRUE(cosmetics_empty(plain_gloves));
  const std::vector<std::function<void(Cosmetics&)>> changes = {
      [](Cosmetics& c) { c.weapons.push_back(ItemSkin{7, 44}); },
      [](Cosmetics& c) { c.knife_ct = ItemSkin{507, 0}; },
      [](Cosmetics& c) { c.knife_t = ItemSkin{507, 0}; },
      [](Cosmetics& c) { c.gloves_t = ItemSkin{5030, 10006}; },
      [](Cosmetics& c) { c.agent_ct = 4619; },
      [](Cosmetics& c) { c.agent_t = 4619; },
  };
  // Each change starts from the plain gloves, so any single one must make the set non-empty.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Cosmetics c = plain_gloves;
    changes[i](c);
    EXPECT_FALSE(cosmetics_empty(c)) << i;
  }
}

TEST(MovieJobParts, NamesSizesAndSeconds) {
  const std::string a = random_movie_name(), b = random_movie_name();
  // 39 characters: the 15-character prefix followed by 24 lower-case hex digits.
  EXPECT_EQ(a.size(), 39u);
  EXPECT_EQ(a.rfind("zentrova_movie_", 0), 0u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 15), std::string::npos);
  EXPECT_NE(a, b);

  const auto size = [](Quality q, Shape s) {
    // Voice and graphics do not enter the size. The 9x16 shape still yields a landscape window.
    const WindowSize w = job_window_size({q, s, Voice::off, Graphics::high});
    return std::make_pair(w.width, w.height);
  };
  EXPECT_EQ(size(Quality::q1080, Shape::wide_16x9), std::make_pair(1920u, 1080u));
  EXPECT_EQ(size(Quality::q1440, Shape::tall_9x16), std::make_pair(2560u, 1440u));
  EXPECT_EQ(size(Quality::q1080, Shape::classic_4x3), std::make_pair(1440u, 1080u));
  EXPECT_EQ(size(Quality::q1440, Shape::stretch), std::make_pair(1920u, 1440u));

  // Every part starts at 0 and lasts (end-start)/64 seconds: 320 ticks give 5 s and 32 ticks give
  // 0.5 s.
  const auto parts = ticks_to_seconds({{1000, 1320}, {1500, 1532}});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], std::make_pair(0.0, 5.0));
  EXPECT_EQ(parts[1], std::make_pair(0.0, 0.5));
}

TEST(MovieJobParts, TheDemoCopyIsANewFile) {
  testing::TempDir dir;
  const fs::path demo = dir.path() / "match.dem";
  // A 3 MiB body with one differing byte, so the byte comparison catches any chunk written out of
  // place.
  std::string bytes(3 << 20, 'x');
  bytes[12345] = 'y';
  ASSERT_TRUE(write_file(demo, bytes).ok());
  JobCancel cancel;
  {
    // Someone's file of that name is never touched.
    const fs::path theirs = dir.path() / "theirs.dem";
    ASSERT_TRUE(write_file(theirs, "mine").ok());
    bool created = false;
    // An existing destination fails with "recordFailed". created stays false, which tells the
    // caller the file is not its own to remove.
    auto r = copy_demo(demo, theirs, cancel, created);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "recordFailed");
    EXPECT_FALSE(created);
    EXPECT_EQ(read_file(theirs).value(), "mine");
  }
  {
    bool created = false;
    ASSERT_TRUE(copy_demo(demo, dir.path() / "copy.dem", cancel, created));
    EXPECT_TRUE(created);
    EXPECT_EQ(read_file(dir.path() / "copy.dem").value(), bytes);
  }
  {
    bool created = false;
    // A missing source still creates the destination first, so created is true and the error is
    // "recordFailed".
    auto r = copy_demo(dir.path() / "gone.dem", dir.path() / "copy2.dem", cancel, created);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "recordFailed");
    EXPECT_TRUE(created);  // the new file exists: the job's clean-up removes it
  }
  {
    // A raised cancel stops the copy with "cancelled".
    cancel.cancel();
    bool created = false;
    auto r = copy_demo(demo, dir.path() / "copy3.dem", cancel, created);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "cancelled");
  }
}

TEST(MovieJobParts, TheEndRecord) {
  MovieJobResult done;
  done.movie = Movie{"de_dust2", "1", "One", {}};
  done.warning = "noSound";
  // A finished job reports "done" with its warning and its movie. Every field of the record is
  // present, null where it does not apply.
  JobProgress p = end_progress(done, false, "encoding");
  EXPECT_EQ(p.to_json(), Json::parse(R"({"stage":"done","fraction":null,"remainingSeconds":null,"warning":"noSound",
    "error":null,"failedAt":null,"round":null,"label":null,"map":null,"clip":null,
    "movie":{"map":"de_dust2","player":"1","playerName":"One","shots":[]}})"));
  const JobResult<MovieJobResult> failed = JobError(FilmError::record_failed);
  // A failure reports the error's code and the stage it failed in, passed as the third argument.
  p = end_progress(failed, false, "launching");
  EXPECT_EQ(p.stage, "failed");
  EXPECT_EQ(p.error, "recordFailed");
  EXPECT_EQ(p.failed_at, "launching");
  // A raised cancel flag makes any end "cancelled", with no code.
  p = end_progress(failed, true, "launching");
  EXPECT_EQ(p.stage, "cancelled");
  EXPECT_FALSE(p.error);
  EXPECT_FALSE(p.failed_at);
}

}  // namespace
}  // namespace zentrova::movie
