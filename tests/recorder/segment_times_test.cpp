// What a ring segment holds by its own time stamps: the origin in its service description, its
// first and last pictures, their grab times whatever the file's write time says, and the choice
// of segments for a clip by those times.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "recorder/clips.h"
#include "recorder/ts_times.h"
#include "stamped_segments.h"
#include "support/temp_home.h"

namespace zentrova::recorder {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::make_stamped_segment;
using testing::set_written;
using testing::TempDir;

constexpr std::uint64_t kOrigin = 1700000000000000;  // 2023-11-14T22:13:20Z
const WallTime kOriginTime{std::chrono::microseconds(kOrigin)};

WallTime at(double seconds) {
  return kOriginTime + std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(seconds));
}

// Within a millisecond (the file's ticks are 90 kHz; the conversion rounds to microseconds).
void expect_near(WallTime a, WallTime b) {
  EXPECT_LE(std::chrono::abs(a - b), std::chrono::milliseconds(1))
      << std::chrono::duration<double>(a - b).count() << " s apart";
}

TEST(TsTimes, OriginAndFirstAndLastPictures) {
  TempDir dir;
  const fs::path seg = dir.path() / "seg_000.ts";
  ASSERT_TRUE(make_stamped_segment(seg, kOrigin, 12.0));
  TsTimes whole = read_ts_times(seg);
  EXPECT_EQ(whole.origin_us, kOrigin);
  EXPECT_EQ(whole.first_pts, static_cast<std::uint64_t>((12.0 + 1.4) * 90000));
  EXPECT_EQ(whole.last_offset_ticks, static_cast<std::uint64_t>(1.9 * 90000));
  TsTimes head = read_ts_times(seg, TsRead::head);
  EXPECT_EQ(head.origin_us, kOrigin);
  EXPECT_EQ(head.first_pts, whole.first_pts);
  EXPECT_EQ(head.last_offset_ticks, std::nullopt);

  // Written eight seconds after its last picture: the content is what its stamps say.
  auto content = stamped_content(seg, at(21.9));
  ASSERT_TRUE(content);
  expect_near(content->first, at(12.0));
  expect_near(content->last, at(13.9));
  ASSERT_TRUE(set_written(seg, at(21.9)));
  EXPECT_EQ(stamped_content(seg), content);
  EXPECT_EQ(segment_content({seg, at(21.9)}), *content);
}

TEST(TsTimes, TheCounterWrapsAfterAbout26Hours) {
  // 30 hours into a capture the 33-bit counter has wrapped once: the write time tells how often.
  TempDir dir;
  const fs::path seg = dir.path() / "seg_000.ts";
  const double late = 30 * 3600.0;
  ASSERT_TRUE(make_stamped_segment(seg, kOrigin, late));
  TsTimes t = read_ts_times(seg);
  ASSERT_TRUE(t.first_pts);
  EXPECT_LT(*t.first_pts, static_cast<std::uint64_t>(late * 90000)) << "the file's counter has wrapped";
  auto content = stamped_content(seg, at(late + 5));
  ASSERT_TRUE(content);
  expect_near(content->first, at(late));
  expect_near(content->last, at(late + 1.9));
}

TEST(TsTimes, FilesWithoutStampsFallBackToTheirWriteTime) {
  TempDir dir;
  const fs::path unstamped = dir.path() / "unstamped.ts";
  ASSERT_TRUE(make_stamped_segment(unstamped, std::nullopt, 3.0));
  const fs::path cut = dir.path() / "cut.ts";  // the first 700 bytes: no picture yet
  {
    std::ifstream in(unstamped, std::ios::binary);
    std::string bytes(700, '\0');
    in.read(bytes.data(), 700);
    std::ofstream(cut, std::ios::binary) << bytes;
  }
  std::ofstream(dir.path() / "empty.ts").flush();
  std::ofstream(dir.path() / "text.ts") << std::string(2000, 'G');
  for (const char* name : {"unstamped.ts", "cut.ts", "empty.ts", "text.ts", "missing.ts"}) {
    SCOPED_TRACE(name);
    const fs::path p = dir.path() / name;
    EXPECT_EQ(stamped_content(p, at(50)), std::nullopt);
    EXPECT_EQ(segment_content({p, at(50)}), (SegmentContent{at(48), at(50)}));
  }
  EXPECT_EQ(read_ts_times(dir.path() / "cut.ts").origin_us, std::nullopt);
}

// One 188-byte packet: PID, unit start, optional adaptation field, payload.
std::vector<std::uint8_t> packet(std::uint16_t pid, bool unit_start, std::vector<std::uint8_t> payload,
                                 std::optional<std::uint8_t> adaptation_length = std::nullopt) {
  std::vector<std::uint8_t> p = {0x47, static_cast<std::uint8_t>((unit_start ? 0x40 : 0) | (pid >> 8)),
                                 static_cast<std::uint8_t>(pid & 0xFF),
                                 static_cast<std::uint8_t>(adaptation_length ? 0x30 : 0x10)};
  if (adaptation_length) {
    p.push_back(*adaptation_length);
    p.insert(p.end(), std::min<std::size_t>(*adaptation_length, 183), 0xFF);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  p.resize(kTsPacketBytes, 0xFF);
  return p;
}

// A service description section with one service and its descriptor loop (CRC not checked).
std::vector<std::uint8_t> sdt(const std::string& name, int section_adjust = 0, int loop_adjust = 0,
                              std::uint8_t table = 0x42) {
  std::vector<std::uint8_t> descriptor = {0x48, static_cast<std::uint8_t>(3 + 4 + name.size()), 0x01, 4,
                                          'Z', 'e', 'n', 't', static_cast<std::uint8_t>(name.size())};
  descriptor.insert(descriptor.end(), name.begin(), name.end());
  const std::size_t loop = descriptor.size() + loop_adjust;
  std::vector<std::uint8_t> service = {0x00, 0x01, 0xFC, static_cast<std::uint8_t>(0x80 | (loop >> 8)),
                                       static_cast<std::uint8_t>(loop & 0xFF)};
  service.insert(service.end(), descriptor.begin(), descriptor.end());
  const std::size_t length = 8 + service.size() + 4 + section_adjust;
  std::vector<std::uint8_t> s = {0x00, table, static_cast<std::uint8_t>(0xF0 | (length >> 8)),
                                 static_cast<std::uint8_t>(length & 0xFF), 0x00, 0x01, 0xC1, 0x00, 0x00,
                                 0xFF, 0x01, 0xFF};
  s.insert(s.end(), service.begin(), service.end());
  s.insert(s.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  return s;
}

// A PES header of stream `id` with a presentation time (or none).
std::vector<std::uint8_t> pes(std::uint8_t id, std::optional<std::uint64_t> pts) {
  std::vector<std::uint8_t> p = {0x00, 0x00, 0x01, id, 0x00, 0x00, 0x80, static_cast<std::uint8_t>(pts ? 0x80 : 0),
                                 static_cast<std::uint8_t>(pts ? 5 : 0)};
  if (pts) {
    p.push_back(static_cast<std::uint8_t>(0x21 | ((*pts >> 29) & 0x0E)));
    p.push_back(static_cast<std::uint8_t>(*pts >> 22));
    p.push_back(static_cast<std::uint8_t>(0x01 | ((*pts >> 14) & 0xFE)));
    p.push_back(static_cast<std::uint8_t>(*pts >> 7));
    p.push_back(static_cast<std::uint8_t>(0x01 | ((*pts << 1) & 0xFE)));
  }
  return p;
}

TEST(TsPackets, ServiceNamesFromWellFormedSectionsOnly) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    std::optional<std::string> name;
  };
  const std::string name = "zentrova-origin-42";
  const Case cases[] = {
      {"well formed", packet(0x11, true, sdt(name)), name},
      {"after an adaptation field", packet(0x11, true, sdt(name), 20), name},
      {"another PID", packet(0x12, true, sdt(name)), std::nullopt},
      {"no unit start", packet(0x11, false, sdt(name)), std::nullopt},
      {"another table", packet(0x11, true, sdt(name, 0, 0, 0x46)), std::nullopt},
      {"section longer than the packet", packet(0x11, true, sdt(name, 400)), std::nullopt},
      {"descriptor loop past the section", packet(0x11, true, sdt(name, 0, 60)), std::nullopt},
      {"adaptation field filling the packet", packet(0x11, true, sdt(name), 183), std::nullopt},
      {"adaptation field past the packet", packet(0x11, true, sdt(name), 250), std::nullopt},
      {"pointer past the payload", packet(0x11, true, {0xF0}), std::nullopt},
      {"short packet", std::vector<std::uint8_t>(100, 0x47), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ts_service_name(c.packet), c.name);
  }
}

TEST(TsPackets, VideoPresentationTimesOnly) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    std::optional<std::uint64_t> pts;
  };
  const std::uint64_t high = (1ull << 33) - 12345;  // the 33rd bit set
  const Case cases[] = {
      {"video", packet(0x100, true, pes(0xE0, 1206000)), 1206000},
      {"video, 33 bits", packet(0x100, true, pes(0xE1, high)), high},
      {"audio", packet(0x101, true, pes(0xC0, 1206000)), std::nullopt},
      {"no time", packet(0x100, true, pes(0xE0, std::nullopt)), std::nullopt},
      {"no unit start", packet(0x100, false, pes(0xE0, 1206000)), std::nullopt},
      {"no start code", packet(0x100, true, {0x00, 0x01, 0x01, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1}),
       std::nullopt},
      {"cut short by the adaptation field", packet(0x100, true, pes(0xE0, 1206000), 178), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ts_video_pts(c.packet), c.pts);
  }
}

// The muxer's delay is stated once, as the option's text; its offset in ticks follows from it.
TEST(TsTimes, SecondsTextsInTicks) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0.7", 63000},          {"2", 180000},       {"1.5", 135000},     {"0.25", 22500},
      {".5", 45000},           {"3.", 270000},      {"0.00001", std::nullopt},  // 0.9 of a tick
      {"0.7s", std::nullopt},  {"", std::nullopt},  {".", std::nullopt}, {"1.2.3", std::nullopt},
      {"-1", std::nullopt},    {"1234567890123", std::nullopt},
  };
  for (const auto& [text, ticks] : cases) EXPECT_EQ(pts_ticks_of_seconds_text(text), ticks) << text;
  EXPECT_EQ(kTsMuxOffsetTicks, 126000u);  // 1.4 s: twice "-muxdelay 0.7"
}

TEST(TsPackets, OriginsInServiceNames) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"zentrova-origin-1700000000123456", 1700000000123456},
      {"zentrova-origin-0", 0},
      {"zentrova-origin-", std::nullopt},
      {"zentrova-origin-12x", std::nullopt},
      {"zentrova-origin--1", std::nullopt},
      {"zentrova-origin-99999999999999999999999", std::nullopt},
      {"Service01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, origin] : cases) EXPECT_EQ(origin_of_service_name(name), origin) << name;
}

// A ring whose segments were closed eight seconds after their pictures (a capture that is
// behind): segment k holds pictures from 2k to 2k + 1.9 s after the origin.
class LateRing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k < 6; ++k) {
      fs::path seg = dir.path() / ("seg_00" + std::to_string(k) + ".ts");
      ASSERT_TRUE(make_stamped_segment(seg, kOrigin, 2.0 * k));
      ASSERT_TRUE(set_written(seg, at(2.0 * k + 1.9 + 8)));
    }
  }
  std::vector<std::string> names(const std::vector<TimedSegment>& chosen) {
    std::vector<std::string> out;
    for (const auto& c : chosen) out.push_back(c.path.filename().string());
    return out;
  }
  TempDir dir;
};

TEST_F(LateRing, ClipsAreChosenByWhatTheSegmentsHold) {
  auto ring = list_segments(dir.path());
  ASSERT_EQ(ring.size(), 6u);
  // The last 4 seconds up to 8.5 s: the segment holding 8.5 s and the one before; by write
  // times it would be those written before 8.5 s, that is none.
  auto last = select_last_seconds(ring, at(8.5), 4);
  EXPECT_EQ(names(last), (std::vector<std::string>{"seg_003.ts", "seg_004.ts"}));
  ASSERT_EQ(last.size(), 2u);
  expect_near(last.back().content.last, at(9.9));
  // At least one segment, however short the clip; nothing before the first picture.
  EXPECT_EQ(names(select_last_seconds(ring, at(8.5), 0)), std::vector<std::string>{"seg_004.ts"});
  EXPECT_TRUE(select_last_seconds(ring, at(0), 30).empty());
  EXPECT_EQ(select_last_seconds(ring, at(100), 30).size(), 6u);
  // A span overlaps the segments holding its pictures.
  EXPECT_EQ(names(select_span_segments(ring, at(5), at(9))),
            (std::vector<std::string>{"seg_002.ts", "seg_003.ts", "seg_004.ts"}));
  EXPECT_EQ(names(select_span_segments(ring, at(11.95), at(30))), std::vector<std::string>{});
  EXPECT_TRUE(select_span_segments(ring, at(-10), at(-1)).empty());
}

// The clock stepped between two runs of the capture (the second began 6 s into its new time):
// the clip holds what follows the step, in recorded order, never the footage recorded before a
// step back, whose pictures seem to come later (it would make the clip longer than asked).
TEST(SteppedClock, AClipNeverReachesBackAcrossAStepOfTheClock) {
  const struct {
    const char* what;
    double first_run_at;     // the first run's segments begin this far after the origin
    double second_run_at;    // the second run's origin, after the first's
    double instant;
    std::uint64_t clip_seconds;
    std::vector<std::string> chosen;
  } rows[] = {
      {"back an hour", 3600, 6, 12, 30, {"seg_003.ts", "seg_004.ts", "seg_005.ts"}},
      {"back an hour, a short clip", 3600, 6, 12, 4, {"seg_004.ts", "seg_005.ts"}},
      {"forward an hour", 0, 3606, 3612, 30, {"seg_003.ts", "seg_004.ts", "seg_005.ts"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    for (int k = 0; k < 6; ++k) {
      const bool second = k >= 3;
      const double origin_at = second ? r.second_run_at : 0;
      const double first = second ? 2.0 * (k - 3) : r.first_run_at + 2.0 * k;
      const fs::path seg = dir.path() / ("seg_00" + std::to_string(k) + ".ts");
      ASSERT_TRUE(make_stamped_segment(seg, kOrigin + static_cast<std::uint64_t>(origin_at * 1e6), first));
      ASSERT_TRUE(set_written(seg, at(origin_at + first + 2.5)));
    }
    std::vector<std::string> names;
    for (const auto& c : select_last_seconds(list_segments(dir.path()), at(r.instant), r.clip_seconds)) {
      names.push_back(c.path.filename().string());
    }
    EXPECT_EQ(names, r.chosen);
  }
}

TEST_F(LateRing, TheWaitEndsWhenTheFootageReachesTheInstant) {
  // Segments 0 to 4 are finished, 5 is being written (it began at 10 s).
  // A run that numbered the ring from 0 is writing: its newest segment is open.
  const auto running = [] { return std::optional<std::uint64_t>(0); };
  // Up to 9 s: held by segment 4 at once.
  Footage f = wait_for_footage(dir.path(), at(9), 60s, 10ms, running);
  EXPECT_TRUE(f.complete);
  EXPECT_EQ(f.finished.size(), 5u);
  ASSERT_TRUE(f.reaches);
  expect_near(*f.reaches, at(9.9));
  // Up to 10 s: segment 4 ends at 9.9 s, but the open one begins at 10 s: nothing to wait for.
  EXPECT_TRUE(wait_for_footage(dir.path(), at(10), 60s, 10ms, running).complete);
  // Up to 11 s: only the open segment holds it; the wait ends at its bound, short of it.
  f = wait_for_footage(dir.path(), at(11), 50ms, 10ms, running);
  EXPECT_FALSE(f.complete);
  EXPECT_EQ(f.finished.size(), 5u);
  // A capture that has ended has finished every segment: no wait.
  const auto ended = [] { return std::optional<std::uint64_t>(); };
  f = wait_for_footage(dir.path(), at(11), 60s, 10ms, ended);
  EXPECT_TRUE(f.complete);
  EXPECT_EQ(f.finished.size(), 6u);
  f = wait_for_footage(dir.path(), at(20), 60s, 10ms, ended);
  EXPECT_FALSE(f.complete);
  expect_near(*f.reaches, at(11.9));
}

}  // namespace
}  // namespace zentrova::recorder
