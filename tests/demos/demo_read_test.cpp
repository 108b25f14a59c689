// Reading real demos into their summary: the kills, players and rounds agree with the demo's own
// game events; damaged demos answer demoUnreadable and never crash; a read can be cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "demos/demo_forge.h"
#include "demos/summary.h"
#include "support/temp_home.h"
#include "tickreel/stream/byte_source.h"

namespace zentrova::demos {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Parses in-memory bytes with a cancel flag that is never raised; without counter, progress goes
// to a local that is then dropped.
DemoResult<DemoSummary> parse_bytes(const tickreel::Bytes& bytes, std::atomic<std::uint64_t>* counter = nullptr) {
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> own{0};
  return parse_demo_source(tickreel::make_memory_source(bytes), cancel, counter ? *counter : own);
}

// Memory bytes that raise the cancel flag once a third of them was read.
class RaisesCancel final : public tickreel::ByteSource {
 public:
  RaisesCancel(tickreel::Bytes bytes, std::atomic<bool>& cancel) : bytes_(std::move(bytes)), cancel_(cancel) {}
  // Copies up to out.size() bytes from pos_, clamping pos_ to the end so that a read after a seek
  // past it returns 0. Cancel is raised only while pos_ is past a third and more than 1000 bytes
  // before the end: for 300,000 bytes, between 100,000 and 299,000, so the read is stopped
  // mid-demo rather than at its end.
  std::ptrdiff_t read(std::span<std::uint8_t> out, std::string*) override {
    const std::size_t n = std::min(out.size(), bytes_.size() - std::min(pos_, bytes_.size()));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    if (pos_ > bytes_.size() / 3 && pos_ < bytes_.size() - 1000) cancel_ = true;
    return static_cast<std::ptrdiff_t>(n);
  }
  // Any offset is accepted, because read clamps one beyond the end.
  bool seek(std::uint64_t offset) override {
    pos_ = static_cast<std::size_t>(offset);
    return true;
  }

 private:
  tickreel::Bytes bytes_;
  // Refers to the caller's flag, which the test also hands to parse_demo_source.
  std::atomic<bool>& cancel_;
  std::size_t pos_ = 0;
};

// Parses the number after the '(' of a fmt_event_value text; std::stoll stops at the ')', so
// "Int(8)" gives 8.
std::int64_t event_int(const testing::SeenEvent& e, const std::string& key) {
  const std::string& text = e.values.at(key);  // "Int(8)", "Byte(8)", "U64(8)" ...
  return std::stoll(text.substr(text.find('(') + 1));
}

TEST(ParseDemo, RealDemosWithoutRoundsAreUnreadable) {
  for (const auto& path : testing::real_demos()) {
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> read{0};
    ::testing::internal::CaptureStderr();
    auto summary = parse_demo(path, cancel, read);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(summary) << path;
    EXPECT_EQ(summary.error(), DemoError::demo_unreadable);
    // Unforged, every real demo must fail, with this diagnostic found somewhere in the captured
    // stderr.
    EXPECT_NE(err.find("demo movie: no rounds in the demo ("), std::string::npos) << err;
    EXPECT_GE(read.load(), fs::file_size(path) / 2) << path;  // the counter follows the reading
  }
}

TEST(ParseDemo, EveryRealDemoWithARoundEndAgreesWithItsGameEvents) {
  for (const auto& path : testing::real_demos()) {
    // A single round end at tick 100000, after the recorded ticks, gives every demo one round; its
    // start varies per demo, so it is taken from the summary itself.
    const tickreel::Bytes forged = testing::forge_demo(path, {{100000, "round_end", {{"winner", 3}}}});
    auto summary = parse_bytes(forged);
    ASSERT_TRUE(summary) << path;
    ASSERT_EQ(summary->rounds.size(), 1u);
    EXPECT_EQ(summary->rounds[0], (DemoRound{1, summary->rounds[0].start, 100000, 3}));
    EXPECT_FALSE(summary->map.empty());

    // Each death event with a victim on a player controller is one kill, in order.
    std::vector<testing::SeenEvent> deaths, hurts;
    // The forged bytes are read again through tickreel directly, so the summary is compared with
    // the parser's own view of the same demo.
    for (auto& e : testing::read_events(forged)) {
      if (e.name == "player_death") deaths.push_back(e);
      if (e.name == "player_hurt") hurts.push_back(e);
    }
    ASSERT_EQ(summary->kills.size(), deaths.size()) << path;
    for (std::size_t i = 0; i < deaths.size(); ++i) {
      const SummaryKill& k = summary->kills[i];
      EXPECT_EQ(k.tick, deaths[i].tick);
      EXPECT_EQ("String(\"" + k.weapon + "\")", deaths[i].values.at("weapon"));
      // A player id maps to a slot that is the event's userid low byte plus one: userid 8 gives
      // slot 9.
      EXPECT_EQ(summary->slots.at(k.victim), (event_int(deaths[i], "userid") & 0xFF) + 1);
      EXPECT_EQ(summary->slots.at(k.attacker), (event_int(deaths[i], "attacker") & 0xFF) + 1);
      EXPECT_EQ(k.round, 1u);
    }
    // Every player who hurt or was hurt has a name, a slot and the tick in their activity.
    for (const auto& h : hurts) {
      for (const char* key : {"userid", "attacker"}) {
        const auto slot = static_cast<std::uint32_t>((event_int(h, key) & 0xFF) + 1);
        // The slot map is searched by value, because the event gives a slot and not a player id.
        auto it = std::find_if(summary->slots.begin(), summary->slots.end(), [&](auto& s) { return s.second == slot; });
        ASSERT_NE(it, summary->slots.end()) << path << " slot " << slot;
        EXPECT_TRUE(summary->names.contains(it->first));
        const auto& ticks = summary->activity.at(it->first);
        EXPECT_NE(std::find(ticks.begin(), ticks.end(), h.tick), ticks.end());
      }
    }
  }
}

TEST(ParseDemo, TwoForgedRoundsOverRealEntities) {
  const tickreel::Bytes forged =
      testing::forge_demo(testing::shared_dir() / "demos/cs2_14090.dem", testing::two_round_events());
  std::atomic<std::uint64_t> read{0};
  auto summary = parse_bytes(forged, &read);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->map, "cs_italy");
  ASSERT_EQ(summary->rounds.size(), 2u);
  EXPECT_EQ(summary->rounds[0], (DemoRound{1, 0, 700, 2}));
  EXPECT_EQ(summary->rounds[1], (DemoRound{2, 720, 900, 3}));
  ASSERT_EQ(summary->kills.size(), 6u);
  struct Expected {
    std::uint32_t tick;
    PlayerId attacker, victim;
    std::string weapon;
    std::uint32_t round;
    std::uint8_t attacker_team, victim_team;
  };
  // The kills at 363 and 464 are in the demo as recorded; the other four are forged. Bot ids are
  // userid + 1, so the victim userids 10, 7, 2 and 4 become 11, 8, 3 and 5.
  const std::vector<Expected> expected{
      {363, testing::kFerris, testing::kPartridge, "galilar", 1, 2, 3},
      {464, testing::kWalt, 7, "ak47", 1, 2, 3},
      {600, testing::kFerris, 11, "awp", 1, 2, 3},
      {610, testing::kFerris, 8, "awp", 1, 2, 3},
      {800, testing::kPartridge, 3, "ak47", 2, 3, 2},
      {810, testing::kPartridge, 5, "ak47", 2, 3, 2},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const SummaryKill& k = summary->kills[i];
    EXPECT_EQ(k.tick, expected[i].tick) << i;
    EXPECT_EQ(k.attacker, expected[i].attacker) << i;
    EXPECT_EQ(k.victim, expected[i].victim) << i;
    EXPECT_EQ(k.weapon, expected[i].weapon) << i;
    EXPECT_EQ(k.round, expected[i].round) << i;
    EXPECT_EQ(k.attacker_team, expected[i].attacker_team) << i;
    EXPECT_EQ(k.victim_team, expected[i].victim_team) << i;
  }
  // Only the kill at 600 was forged with headshot true; the one at 610 leaves it at the default
  // false.
  EXPECT_TRUE(summary->kills[2].headshot);
  EXPECT_FALSE(summary->kills[3].headshot);
  EXPECT_EQ(summary->names.at(testing::kPartridge), "Partridge");
  EXPECT_EQ(summary->names.at(testing::kFerris), "Ferris");
  EXPECT_EQ(summary->slots.at(testing::kPartridge), 1u);
  EXPECT_EQ(summary->teams.at({testing::kPartridge, 2}), 3);
  EXPECT_GT(summary->damage.size(), 0u);
  // Every byte read after the demo was opened (its first buffer may be read while opening).
  EXPECT_GE(read.load(), forged.size() - 65536 - 16);
  EXPECT_LE(read.load(), forged.size());
}

TEST(ParseDemo, DamagedDemosAreUnreadableWithTheirDiagnostic) {
  const tickreel::Bytes good =
      testing::forge_demo(testing::shared_dir() / "demos/cs2_14090.dem", testing::two_round_events());
  ASSERT_TRUE(parse_bytes(good));
  struct Case {
    std::string what;
    tickreel::Bytes bytes;
    std::string diagnostic;
  };
  std::vector<Case> cases;
  // Empty bytes and plain text must fail at opening, with the "not a CS2 demo" prefix.
  cases.push_back({"empty", {}, "demo movie: not a CS2 demo: "});
  cases.push_back({"text", tickreel::Bytes{'h', 'e', 'l', 'l', 'o'}, "demo movie: not a CS2 demo: "});
  // Cuts at a quarter, at a half and 20 bytes short of the end must all carry the same opening
  // diagnostic, wherever the cut falls.
  for (std::size_t cut : {good.size() / 4, good.size() / 2, good.size() - 20}) {
    cases.push_back({"cut at " + std::to_string(cut), tickreel::Bytes(good.begin(), good.begin() + static_cast<long>(cut)),
                     "demo movie: not a CS2 demo: "});
  }
  {
    // The command kind of a packet in the middle made unknown (the kind varint's low bits).
    tickreel::Bytes b = good;
    // Walks commands after the 16-byte header the way stop_offset does, counting them up to the
    // 300th.
    std::size_t pos = 16, n = 0;
    while (pos < b.size()) {
      const std::size_t start = pos;
      std::uint64_t kind = 0, size = 0;
      // The null slot reads the tick varint and discards it, so only kind and size are kept.
      for (std::uint64_t* v : {&kind, static_cast<std::uint64_t*>(nullptr), &size}) {
        std::uint64_t x = 0;
        for (unsigned s = 0;; s += 7) {
          const std::uint8_t c = b[pos++];
          x |= std::uint64_t{c & 0x7Fu} << s;
          if (c < 0x80) break;
        }
        if (v) *v = x;
      }
      if (++n == 300) {
        // Only the kind's first byte changes, and the walk stops there, leaving that packet's size
        // and payload in place.
        b[start] = 0x3F;  // kind 63 without the compression flag
        break;
      }
      pos += size;
    }
    cases.push_back({"unknown command kind", b, "demo movie: could not read the demo: "});
  }
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto summary = parse_bytes(c.bytes);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(summary) << c.what;
    EXPECT_EQ(summary.error(), DemoError::demo_unreadable) << c.what;
    // rfind from position 0 matches only at the start, so the diagnostic must be a prefix of
    // stderr.
    EXPECT_EQ(err.rfind(c.diagnostic, 0), 0u) << c.what << ": " << err;
  }
}

TEST(ParseDemo, FlippedBytesNeverCrashTheRead) {
  const tickreel::Bytes good =
      testing::forge_demo(testing::shared_dir() / "demos/cs2_14090.dem", testing::two_round_events());
  // A fixed-seed linear congruential generator makes the 40 damaged variants the same on every
  // run; the top 24 bits of state are used.
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  int unreadable = 0;
  for (int variant = 0; variant < 40; ++variant) {
    tickreel::Bytes b = good;
    // Eight single-bit flips per variant, each in a random byte after the 16-byte header, so the
    // header bytes themselves stay intact.
    for (int k = 0; k < 8; ++k) b[16 + next() % (b.size() - 16)] ^= static_cast<std::uint8_t>(1u << (next() % 8));
    ::testing::internal::CaptureStderr();
    auto summary = parse_bytes(b);
    (void)::testing::internal::GetCapturedStderr();
    // A damaged variant may still parse; only failures are checked, and each must be
    // demo_unreadable.
    if (!summary) {
      EXPECT_EQ(summary.error(), DemoError::demo_unreadable);
      ++unreadable;
    }
  }
  EXPECT_GT(unreadable, 0);  // most damage is caught; none of it crashes (sanitizer build)
}

TEST(ParseDemo, FilesThatCannotBeOpenedAreUnreadableWithoutADiagnostic) {
  TempDir dir;
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> read{0};
  ::testing::internal::CaptureStderr();
  // A missing file and a directory both fail quietly: stderr must not name the file.
  EXPECT_EQ(parse_demo(dir.path() / "missing.dem", cancel, read).error(), DemoError::demo_unreadable);
  EXPECT_EQ(parse_demo(dir.path(), cancel, read).error(), DemoError::demo_unreadable);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("missing"), std::string::npos);
}

TEST(ParseDemo, CancelEndsTheReadAtTheNextTick) {
  const tickreel::Bytes good =
      testing::forge_demo(testing::shared_dir() / "demos/cs2_14090.dem", testing::two_round_events());
  std::atomic<bool> cancel{true};
  std::atomic<std::uint64_t> read{0};
  EXPECT_EQ(parse_demo_source(tickreel::make_memory_source(good), cancel, read).error(), DemoError::cancelled);

  // Raised while the read runs, once a third of the demo was read: the read stops there.
  cancel = false;
  read = 0;
  // The same flag goes both to the source, which raises it, and to the read, which polls it.
  auto summary = parse_demo_source(std::make_unique<RaisesCancel>(good, cancel), cancel, read);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), DemoError::cancelled);
  // Less than half read shows that the read stopped soon after the third, not at the end.
  EXPECT_LT(read.load(), good.size() / 2);
}


// A source that notes the progress counter each time it is read from.
class WatchesCounter final : public tickreel::ByteSource {
 public:
  WatchesCounter(const tickreel::Bytes& bytes, const std::atomic<std::uint64_t>& counter,
                 std::vector<std::uint64_t>& seen)
      : inner_(tickreel::make_memory_source(bytes)), counter_(counter), seen_(seen) {}
  // The counter is sampled before each underlying read, so seen holds its value each time a buffer
  // is requested.
  std::ptrdiff_t read(std::span<std::uint8_t> out, std::string* error) override {
    seen_.push_back(counter_.load());
    return inner_->read(out, error);
  }
  // Seeks pass through and are not recorded.
  bool seek(std::uint64_t offset) override { return inner_->seek(offset); }

 private:
  std::unique_ptr<tickreel::ByteSource> inner_;
  const std::atomic<std::uint64_t>& counter_;
  std::vector<std::uint64_t>& seen_;
};

// The progress counter only rises while a demo is read (the ticker turns it into progress
// events): what opening reads (the header, the file info at the end) is not counted.
TEST(DemoRead, ProgressCounterNeverGoesBack) {
  const tickreel::Bytes good =
      testing::forge_demo(testing::shared_dir() / "demos/cs2_14090.dem", testing::two_round_events());
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> read{0};
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(parse_demo_source(std::make_unique<WatchesCounter>(good, read, seen), cancel, read));
  // The final value is appended, so the step after the last read is checked too.
  seen.push_back(read.load());
  // More than two samples ensure that the check spans several reads.
  ASSERT_GT(seen.size(), 2u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << "read " << i;
  EXPECT_GE(read.load(), good.size() / 2);
  EXPECT_LE(read.load(), good.size());
}

}  // namespace
}  // namespace zentrova::demos
