// Clip records: the details sidecar's form, its strict reading, the context from the events
// sidecar, and the entry built from a clip's files.
#include "library/clip_records.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <fstream>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "support/file_size_limit.h"
#include "support/temp_home.h"

namespace zentrova::library {
namespace {

using testing::TempDir;

// An ASSERT in this void helper fails the test but returns only from the helper, so the caller
// carries on.
void put(const fs::path& p, std::string_view text) { ASSERT_TRUE(write_file(p, text).ok()); }

// An empty record still writes version 1 and the three media fields as null. The text and
// watermark fields appear only once they are set, in the order shown below.
TEST(ClipMetaForm, EmptyRecordWritesFourKeys) {
  EXPECT_EQ(ClipMeta{}.to_json().dump(2),
            "{\n  \"version\": 1,\n  \"durationSeconds\": null,\n  \"width\": null,\n  \"height\": null\n}");
  ClipMeta m;
  m.duration_seconds = 12.5;
  m.width = 1280;
  m.height = 720;
  m.title = "ace";
  m.game = "cs2";
  m.watermark = true;
  m.watermark_corner = "top-left";
  EXPECT_EQ(m.to_json().dump(),
            R"({"version":1,"durationSeconds":12.5,"width":1280,"height":720,"title":"ace","game":"cs2","watermark":true,"watermarkCorner":"top-left"})");
}

TEST(ClipMetaForm, Reading) {
  struct Row {
    const char* text;
    bool readable;
  };
  // Accepted are any version such as 7, unknown keys like theme, nulls for optional fields, and
  // the array form with four or more values. Refused are a missing version, a key given twice, a
  // negative or fractional size, a non-boolean watermark, an unknown corner, trailing text, a
  // three-value array and empty text.
  const Row rows[] = {
      {R"({"version": 7})", true},
      {R"({"width": 5, "version": 1, "theme": [1]})", true},
      {R"({"durationSeconds": null, "version": 1, "title": null})", true},
      {R"([1, 2.5, 10, 20])", true},
      {R"([1, 2.5, 10, 20, null, "t", "cs2", false, "top-right"])", true},
      {R"({"width": 5})", false},
      {R"({"version": 1, "version": 1})", false},
      {R"({"version": 1, "width": -1})", false},
      {R"({"version": 1, "width": 1.5})", false},
      {R"({"version": 1, "watermark": "yes"})", false},
      {R"({"version": 1, "watermarkCorner": "left"})", false},
      {R"({"version": 1} trailing)", false},
      {R"([1, 2.5, 10])", false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(ClipMeta::from_text(r.text).has_value(), r.readable) << r.text;
  // A later version is kept as written, and the fields it lacks stay empty.
  auto m = ClipMeta::from_text(R"({"version": 7})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 7u);
  EXPECT_FALSE(m->duration_seconds);
}

TEST(ClipMetaForm, RoundTripThroughTheSidecar) {
  TempDir dir;
  fs::path clip = dir.path() / "a.mp4";
  ClipMeta m;
  m.duration_seconds = 3.25;
  m.cloud_clip_id = "c-1";
  ASSERT_TRUE(store_clip_meta(clip, m).ok());
  // The details take the clip's name with .json in place of .mp4.
  EXPECT_TRUE(fs::exists(dir.path() / "a.json"));
  EXPECT_EQ(read_clip_meta(clip), m);
}

TEST(ClipMetaForm, AFullDiskLeavesTheOldSidecarWhole) {
  TempDir dir;
  fs::path clip = dir.path() / "a.mp4";
  ClipMeta old;
  old.duration_seconds = 1.5;
  ASSERT_TRUE(store_clip_meta(clip, old).ok());
  ClipMeta big;
  big.duration_seconds = 3.25;
  big.title = std::string(4096, 't');
  {
    // For this scope a write past 512 bytes fails, so the 4096-character title cannot be stored.
    // The limit is lifted when the block ends, before the old details are read back.
    testing::FileSizeLimit limit(512);
    ASSERT_TRUE(limit.ok());
    EXPECT_FALSE(store_clip_meta(clip, big).ok());
  }
  EXPECT_EQ(read_clip_meta(clip), old);
  // No temporary is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A link planted at the name the details' temporary once had is not written through.
TEST(ClipMetaForm, APlantedLinkIsNotFollowed) {
  TempDir dir;
  fs::path clip = dir.path() / "a.mp4";
  put(dir.path() / "other.txt", "keep me");
  // The link sits at a.json.tmp and points at other.txt. Storing must not write through it, and
  // must not leave a.json as a link.
  fs::create_symlink(dir.path() / "other.txt", dir.path() / "a.json.tmp");
  ClipMeta m;
  m.title = "t";
  ASSERT_TRUE(store_clip_meta(clip, m).ok());
  EXPECT_EQ(*read_file(dir.path() / "other.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "a.json"));
  EXPECT_EQ(read_clip_meta(clip), m);
}

// One lock for one clip's details, whichever path reaches them: the Videos folder through a link
// names the same clip as the real path does, before the clip exists and after.
TEST(ClipMetaLockTest, TwoPathsToOneClipShareOneLock) {
  TempDir dir;
  const fs::path root = dir.path() / "Videos" / "Zentrova";
  fs::create_directories(root);
  fs::create_directories(dir.path() / "Other");
  fs::create_directory_symlink(dir.path() / "Videos", dir.path() / "linked");
  const fs::path real = root / "a.mp4";
  const fs::path linked = dir.path() / "linked" / "Zentrova" / "a.mp4";
  // The key is taken before the clip file exists, so it must not depend on the file being there.
  const ClipMetaKey before = clip_meta_key(real);
  put(real, "video");
  const struct {
    fs::path path;
    bool same;
  } rows[] = {
      {real, true},
      {linked, true},
      {dir.path() / "Videos" / "." / "Zentrova" / "a.mp4", true},
      {dir.path() / "linked" / ".." / "Videos" / "Zentrova" / "a.mp4", true},
      {root / "b.mp4", false},
      {dir.path() / "Other" / "a.mp4", false},
  };
  // Each row takes the lock by its own path. The lock must then show as held through both the real
  // and the linked path exactly when the row names the same clip. It is dropped when held goes out
  // of scope at the end of the iteration.
  for (const auto& r : rows) {
    EXPECT_EQ(clip_meta_key(r.path) == before, r.same) << r.path;
    auto held = lock_clip_meta(r.path);
    EXPECT_TRUE(clip_meta_locked(real) == r.same && clip_meta_locked(linked) == r.same) << r.path;
  }
  EXPECT_FALSE(clip_meta_locked(real));  // gone with the last holder
  {
    auto held = lock_clip_meta(linked);
    auto again = lock_clip_meta(real);  // the same thread may take it again
    EXPECT_TRUE(clip_meta_locked(real));
  }
  EXPECT_FALSE(clip_meta_locked(linked));
  // The folder renamed: still the same clip.
  fs::rename(dir.path() / "Videos", dir.path() / "Films");
  // The key stays equal after a parent folder is renamed, so it is not the path as written.
  EXPECT_EQ(clip_meta_key(dir.path() / "Films" / "Zentrova" / "a.mp4"), before);
}

// Changes of one clip through its two paths at once all land.
TEST(ClipMetaLockTest, ChangesThroughTwoPathsAllLand) {
  TempDir dir;
  fs::create_directories(dir.path() / "Videos" / "Zentrova");
  fs::create_directory_symlink(dir.path() / "Videos", dir.path() / "linked");
  const fs::path paths[] = {dir.path() / "Videos" / "Zentrova" / "a.mp4", dir.path() / "linked" / "Zentrova" / "a.mp4"};
  // Four threads make 20 increments each. With one shared lock the width ends at 80, and any lost
  // read-modify-write would leave it lower.
  constexpr int kThreads = 4, kChanges = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        // (t + i) % 2 sends each thread through both paths in turn, and at any step neighbouring
        // threads use different paths, so the two names race each other.
        const fs::path& clip = paths[(t + i) % 2];
        auto lock = lock_clip_meta(clip);
        ClipMeta meta = read_clip_meta(clip).value_or(ClipMeta{});
        meta.width = meta.width.value_or(0) + 1;
        EXPECT_TRUE(store_clip_meta(clip, meta).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(read_clip_meta(paths[0]));
  EXPECT_EQ(read_clip_meta(paths[0])->width, static_cast<std::uint32_t>(kThreads * kChanges));
}

// The fixture writes the events sidecar c.events.json beside c.mp4 and reads the context back
// through the clip's path. The clip itself is never created.
class ContextTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path clip() { return dir.path() / "c.mp4"; }
  std::optional<std::pair<std::string, ClipContext>> context(std::string_view events) {
    put(dir.path() / "c.events.json", events);
    return clip_context(clip());
  }
};

// Here the rounds are 3 and 9, those of the headshot and the multiKill, so the kill in round 7
// adds none. multiKill is 4 even though a kill carries roundKills 5, and the weapon gives no hero
// for cs2.
TEST_F(ContextTest, Cs2Summary) {
  auto c = context(R"({"version":2,"game":"cs2","map":"de_dust2","match":{"id":"m1","startedAtMs":5},"events":[
    {"t":1,"kind":"kill","round":7,"roundKills":1},{"t":2,"kind":"headshot","round":3},
    {"t":3,"kind":"multiKill","round":9,"roundKills":2},{"t":4,"kind":"ace","roundKills":4},
    {"t":5,"kind":"kill","roundKills":5,"weapon":"ak47"}]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "cs2");
  EXPECT_EQ(c->second.to_json().dump(),
            R"({"map":"de_dust2","matchId":"m1","matchStartedAtMs":5,"rounds":[3,9],"kills":3,"multiKill":4,"hero":null})");
}

// A blank map and an empty match id come out as null. hero is lina, the weapon of the kill, not
// the rampage's axe. kills is 2, and multiKill is 5 though the rampage reports 6.
TEST_F(ContextTest, Dota2Summary) {
  auto c = context(R"({"game":"dota2","map":"  ","match":{"id":""},"events":[
    {"kind":"rampage","roundKills":6,"weapon":"axe","round":2},{"kind":"kill","weapon":"lina"},{"kind":"kill"}]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->second.to_json().dump(),
            R"({"map":null,"matchId":null,"matchStartedAtMs":null,"rounds":null,"kills":2,"multiKill":5,"hero":"lina"})");
}

TEST_F(ContextTest, NoContext) {
  // Each of these gives no context: a game in capitals, no game, an event without a kind, a key
  // given twice, and text that is not JSON. A clip with no events file gives none either.
  for (const char* text : {R"({"game":"CS2","events":[]})", R"({"events":[]})", R"({"game":"cs2","events":[{"t":1}]})",
                           R"({"game":"cs2","game":"cs2"})", "not json"}) {
    EXPECT_FALSE(context(text)) << text;
  }
  EXPECT_FALSE(clip_context(dir.path() / "none.mp4"));
}

TEST_F(ContextTest, SizeLimit) {
  std::string head = R"({"game":"cs2","events":[]})";
  // The head is padded with spaces to exactly 1048576 bytes, which is still read; one byte more is
  // refused.
  std::string exact = head + std::string(1048576 - head.size(), ' ');
  EXPECT_TRUE(context(exact));
  EXPECT_FALSE(context(exact + " "));
}

TEST(ClipEntryTest, FromTheFiles) {
  TempDir dir;
  fs::path clip = dir.path() / "Zentrova_Session_2024.mp4";
  put(clip, "0123456789");
  // 1700000000 s and 123456 µs make createdAtMs 1700000000123, since the part below a whole
  // millisecond is dropped.
  struct timeval tv[2] = {{1700000000, 123456}, {1700000000, 123456}};
  ::utimes(clip.c_str(), tv);
  auto bare = clip_entry(clip);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->to_json().dump(),
            R"({"name":"Zentrova_Session_2024.mp4","path":")" + clip.string() +
                R"(","sizeBytes":10,"createdAtMs":1700000000123,"posterPath":null,"durationSeconds":null,"width":null,"height":null,"session":true,"cloudClipId":null,"title":null,"game":null,"context":null,"watermark":null,"watermarkCorner":null})");

  put(dir.path() / "Zentrova_Session_2024.jpg", "jpg");
  put(dir.path() / "Zentrova_Session_2024.json", R"({"version":1,"durationSeconds":4.0,"game":"dota2","watermark":false})");
  put(dir.path() / "Zentrova_Session_2024.events.json", R"({"game":"cs2","events":[]})");
  auto full = clip_entry(clip);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->poster_path, (dir.path() / "Zentrova_Session_2024.jpg").string());
  EXPECT_EQ(full->duration_seconds, 4.0);
  EXPECT_EQ(full->game, "cs2");  // the events file's game wins
  EXPECT_EQ(full->watermark, false);
  ASSERT_TRUE(full->context);
  // An empty events list still gives a context, with zero kills.
  EXPECT_EQ(full->context->kills, 0u);

  fs::path lower = dir.path() / "zentrova_Session_x.mp4";
  put(lower, "x");
  // The same name in lowercase is not marked as a session.
  EXPECT_FALSE(clip_entry(lower)->session);
  fs::create_directory(dir.path() / "zentrova_Session_x.jpg");
  // A folder at the poster's name is not taken as a poster.
  EXPECT_FALSE(clip_entry(lower)->poster_path);
  EXPECT_FALSE(clip_entry(dir.path() / "missing.mp4"));
  EXPECT_EQ(clip_entry_or_not_found(std::nullopt).error(), "clipNotFound");
}

TEST(ClipEntryTest, BeforeTheEpochHasNoEntry) {
  TempDir dir;
  fs::path clip = dir.path() / "old.mp4";
  put(clip, "x");
  struct timeval tv[2] = {{-100, 0}, {-100, 0}};
  ::utimes(clip.c_str(), tv);
  // A modification time 100 s before the epoch gives no entry at all.
  EXPECT_FALSE(clip_entry(clip));
}

}  // namespace
}  // namespace zentrova::library
