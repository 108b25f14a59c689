// The clip commands: titles, cloud ids, the Trash with the sidecars, and the reveal's checks.
#include "library/clip_commands.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <vector>

#include "core/folders.h"
#include "core/fs.h"
#include "library/clip_records.h"
#include "support/command_client.h"
#include "support/temp_home.h"

namespace zentrova::library {
namespace {

using testing::error_of;
using testing::invoke;

// Builds n copies of s; n at zero or below gives the empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit of 120 counts characters, not bytes: 121 four-byte characters keep 120. In "cut falls
// on a blank", 119 b's, two spaces and c cut to 120 leave 119 b's and a space, and trimming that
// space leaves 119 b's.
TEST(NormalizeTitle, TrimsAndCutsByCharacters) {
  const std::string astral = "\xF0\x9F\x8E\xAE";  // one character outside the Basic Multilingual Plane
  struct Case {
    std::string name;
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"null", std::nullopt, std::nullopt},
      {"blanks only", std::string(" \t\n\xC2\xA0\xE3\x80\x80 "), std::nullopt},
      {"trimmed", std::string("  Clutch 1v3 \t"), std::string("Clutch 1v3")},
      {"200 letters keep 120", repeat("a", 200), repeat("a", 120)},
      {"cut falls on a blank", repeat("b", 119) + "  c", repeat("b", 119)},
      {"120 astral characters stay whole", repeat(astral, 120), repeat(astral, 120)},
      {"121 astral characters lose one", repeat(astral, 121), repeat(astral, 120)},
      {"inner white space kept", std::string("a \xE2\x80\x83 b"), std::string("a \xE2\x80\x83 b")},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_title(c.in), c.out) << c.name;
}

// home is declared first, so the temporary home exists before app is made and is torn down after
// it.
class ClipCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = clips_root();
    ASSERT_TRUE(r);
    root = *r;
    clip = root / "Zentrova_Clip.mp4";
    ASSERT_TRUE(write_file(clip, "video"));
  }
  // Yields null when the details sidecar cannot be read.
  Json meta_file() {
    auto text = read_file(sidecar_path(clip, "json"));
    return text ? Json::parse(*text) : Json(nullptr);
  }

  testing::TempHome home;
  host::App app = host::App::create();
  fs::path root;
  fs::path clip;
};

// Marking a clip as uploaded with no details present creates a version-1 record with null
// duration, width and height.
TEST_F(ClipCommands, SetTitleAndMarkUploaded) {
  auto a = invoke(app, "recorder_mark_uploaded", Json{{"path", clip.string()}, {"clipId", "cloud-1"}});
  ASSERT_EQ(error_of(a), "");
  EXPECT_EQ(a.json["cloudClipId"], "cloud-1");
  EXPECT_EQ(meta_file(), Json::parse(R"({"version":1,"durationSeconds":null,"width":null,"height":null,"cloudClipId":"cloud-1"})"));

  // A leading blank and 130 x's trim to the first 120, and the answer carries the canonical path
  // and the cloud id already stored.
  auto t = invoke(app, "recorder_set_clip_title", Json{{"path", clip.string()}, {"title", "  " + repeat("x", 130)}});
  ASSERT_EQ(error_of(t), "");
  EXPECT_EQ(t.json["title"], repeat("x", 120));
  EXPECT_EQ(t.json["cloudClipId"], "cloud-1");
  EXPECT_EQ(t.json["path"], fs::canonical(clip).string());
  EXPECT_EQ(meta_file()["title"], repeat("x", 120));

  // Each round first sets "x" so that removal by a null or blank title is observable as a missing
  // key.
  for (Json title : {Json(nullptr), Json("   ")}) {
    ASSERT_EQ(error_of(invoke(app, "recorder_set_clip_title", Json{{"path", clip.string()}, {"title", "x"}})), "");
    auto removed = invoke(app, "recorder_set_clip_title", Json{{"path", clip.string()}, {"title", title}});
    ASSERT_EQ(error_of(removed), "");
    EXPECT_EQ(removed.json["title"], nullptr);
    EXPECT_FALSE(meta_file().contains("title")) << title.dump();
  }
  // An unreadable details file is replaced by a fresh record.
  ASSERT_TRUE(write_file(sidecar_path(clip, "json"), "{broken"));
  ASSERT_EQ(error_of(invoke(app, "recorder_set_clip_title", Json{{"path", clip.string()}, {"title", "T"}})), "");
  EXPECT_EQ(meta_file(), Json::parse(R"({"version":1,"durationSeconds":null,"width":null,"height":null,"title":"T"})"));
}

// Twenty title changes of one clip at once, beside cloud-id changes: each lands and is answered
// with its own value, and no change is lost to another (each round starts from a record without
// either, so a change lost to a stale read leaves its field missing).
TEST_F(ClipCommands, ConcurrentChangesOfOneClipAllLand) {
  // Sixteen workers let many of the forty changes per round overlap.
  host::App busy = host::App::create(host::App::Options{16, 64});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Each round starts without details, so a change lost to a stale read leaves its key missing
    // at the end.
    fs::remove(sidecar_path(clip, "json"));
    std::vector<std::future<host::Answer>> titles, ids;
    for (int i = 0; i < 20; ++i) {
      titles.push_back(testing::invoke_async(busy, "recorder_set_clip_title",
                                             Json{{"path", clip.string()}, {"title", "title " + std::to_string(i)}}));
      ids.push_back(testing::invoke_async(busy, "recorder_mark_uploaded",
                                          Json{{"path", clip.string()}, {"clipId", "cloud-" + std::to_string(i)}}));
    }
    std::set<std::string> answered;
    for (int i = 0; i < 20; ++i) {
      auto t = titles[static_cast<std::size_t>(i)].get();
      ASSERT_EQ(error_of(t), "") << i;
      EXPECT_EQ(t.json["title"], "title " + std::to_string(i));
      // Collecting the dumps shows that the twenty answers are distinct, not one value repeated.
      answered.insert(t.json["title"].dump());
      auto c = ids[static_cast<std::size_t>(i)].get();
      ASSERT_EQ(error_of(c), "") << i;
      EXPECT_EQ(c.json["cloudClipId"], "cloud-" + std::to_string(i));
    }
    EXPECT_EQ(answered.size(), 20u);
    Json file = meta_file();
    EXPECT_TRUE(file.contains("title") && file.contains("cloudClipId")) << file.dump();
  }
  // Nothing but the clip and its details.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);
}

// A change whose details cannot be written is answered as a failure, not with the old entry.
TEST_F(ClipCommands, AChangeThatCannotBeWrittenFails) {
  // Both the title change and the cloud-id change answer "saveFailed" when the write fails.
  fs::create_directory(sidecar_path(clip, "json"));  // the details' name taken by a folder
  EXPECT_EQ(error_of(invoke(app, "recorder_set_clip_title", Json{{"path", clip.string()}, {"title", "T"}})),
            "saveFailed");
  EXPECT_EQ(error_of(invoke(app, "recorder_mark_uploaded", Json{{"path", clip.string()}, {"clipId", "c"}})),
            "saveFailed");
}

// A clip's sidecar, a file outside the clips folder and a missing clip are all answered
// "clipNotFound" by each of the three commands. delete is also sent a title key, which it does not
// need.
TEST_F(ClipCommands, GuardRefusesPathsThatAreNotClips) {
  ASSERT_TRUE(write_file(sidecar_path(clip, "jpg"), "jpg"));
  auto outside = home.root() / "elsewhere.mp4";
  ASSERT_TRUE(write_file(outside, "x"));
  for (const std::string& p : {sidecar_path(clip, "jpg").string(), outside.string(), (root / "missing.mp4").string()}) {
    for (const char* cmd : {"recorder_set_clip_title", "recorder_delete_clip"}) {
      EXPECT_EQ(error_of(invoke(app, cmd, Json{{"path", p}, {"title", "t"}})), "clipNotFound") << cmd << " " << p;
    }
    EXPECT_EQ(error_of(invoke(app, "recorder_mark_uploaded", Json{{"path", p}, {"clipId", "c"}})), "clipNotFound");
  }
  // The refused delete left the sidecar in place.
  EXPECT_TRUE(fs::exists(sidecar_path(clip, "jpg")));
}

TEST_F(ClipCommands, DeleteMovesTheClipAndItsSidecarsToTheTrash) {
  ASSERT_TRUE(write_file(sidecar_path(clip, "jpg"), "poster"));
  ASSERT_TRUE(write_file(sidecar_path(clip, "events.json"), "{}"));
  fs::create_directory(sidecar_path(clip, "json"));  // a folder is not a sidecar
  // The sidecar list starts with the clip, holds only existing files, and skips the folder named
  // like the details sidecar.
  EXPECT_EQ(clip_sidecar_paths(fs::canonical(clip)),
            (std::vector<fs::path>{fs::canonical(clip), fs::canonical(root) / "Zentrova_Clip.jpg",
                                   fs::canonical(root) / "Zentrova_Clip.events.json"}));

  ASSERT_EQ(error_of(invoke(app, "recorder_delete_clip", Json{{"path", clip.string()}})), "");
  EXPECT_FALSE(fs::exists(clip));
  EXPECT_FALSE(fs::exists(sidecar_path(clip, "jpg")));
  EXPECT_FALSE(fs::exists(sidecar_path(clip, "events.json")));
  EXPECT_TRUE(fs::is_directory(sidecar_path(clip, "json")));

  // Each trashed file lands under Trash/files, with a matching .trashinfo under Trash/info.
  const fs::path trash = fs::path(g_get_user_data_dir()) / "Trash";
  for (const char* name : {"Zentrova_Clip.mp4", "Zentrova_Clip.jpg", "Zentrova_Clip.events.json"}) {
    EXPECT_TRUE(fs::is_regular_file(trash / "files" / name)) << name;
    auto info = read_file(trash / "info" / (std::string(name) + ".trashinfo"));
    ASSERT_TRUE(info) << name;
    EXPECT_NE(info->find("[Trash Info]"), std::string::npos);
    EXPECT_NE(info->find("Path="), std::string::npos);
  }
  EXPECT_EQ(*read_file(trash / "files" / "Zentrova_Clip.jpg"), "poster");
}

// With only a poster present, exactly two files are listed, the clip first.
TEST_F(ClipCommands, DeleteOfAClipWithOnlyAPosterSendsTwoFiles) {
  ASSERT_TRUE(write_file(sidecar_path(clip, "jpg"), "poster"));
  EXPECT_EQ(clip_sidecar_paths(clip), (std::vector<fs::path>{clip, sidecar_path(clip, "jpg")}));
}

// Whether a path outside the clips root exists is never told: the scope is checked first, and
// only a path whose resolution stopped inside the root answers the system's text.
TEST_F(ClipCommands, RevealTellsNothingOfPathsOutsideTheRoot) {
  // Both callbacks succeed, so every failure in this test comes from the path checks.
  Revealer r{[](const fs::path&) { return Status{}; }, [](const fs::path&) { return Status{}; }};
  const fs::path outside = home.root() / "elsewhere.mp4";
  ASSERT_TRUE(write_file(outside, "x"));
  const struct {
    fs::path path;
    const char* error;
  } rows[] = {
      {outside, "outsideClips"},
      {home.root() / "missing.mp4", "outsideClips"},
      {home.root() / "no folder" / "x.mp4", "outsideClips"},
      {outside / "x", "outsideClips"},  // a file taken for a folder
      {root / ".." / "missing.mp4", "outsideClips"},
      {root / "sub" / ".." / ".." / "missing.mp4", "outsideClips"},
      {root / "nothing.mp4", "No such file or directory"},
      {root / "no folder" / "x.mp4", "No such file or directory"},
      {clip / "x", "Not a directory"},
  };
  // The sub folder exists so that root/sub/../.. resolves through a real folder to a place outside
  // the root.
  fs::create_directories(root / "sub");
  for (const auto& row : rows) {
    auto st = reveal_in_root(root, row.path.string(), r);
    ASSERT_FALSE(st.ok()) << row.path;
    EXPECT_EQ(st.error(), row.error) << row.path;
  }
}

TEST_F(ClipCommands, RevealChecksTheClipsRoot) {
  std::vector<std::string> shown, opened;
  Revealer r{[&](const fs::path& p) {
               shown.push_back(p.string());
               return Status{};
             },
             [&](const fs::path& p) {
               opened.push_back(p.string());
               return Status{};
             }};
  // A folder beside the root whose name begins with the root's name.
  fs::path beside = root.parent_path() / "ZentrovaX";
  fs::create_directories(beside);
  ASSERT_TRUE(write_file(beside / "a.mp4", "x"));
  EXPECT_EQ(reveal_in_root(root, (beside / "a.mp4").string(), r).error(), "outsideClips");
  EXPECT_EQ(reveal_in_root(root, (root / ".." / "ZentrovaX" / "a.mp4").string(), r).error(), "outsideClips");
  EXPECT_EQ(reveal_in_root(root, (root / "nothing.mp4").string(), r).error(), "No such file or directory");
  // No refused path reached the show callback.
  EXPECT_TRUE(shown.empty());

  EXPECT_TRUE(reveal_in_root(root, clip.string(), r));
  EXPECT_TRUE(reveal_in_root(root, root.string(), r));  // the root itself
  EXPECT_TRUE(reveal_in_root(root, std::nullopt, r));
  // Paths that are shown are canonical, while a missing path opens the root as given.
  EXPECT_EQ(shown, (std::vector<std::string>{fs::canonical(clip).string(), fs::canonical(root).string()}));
  EXPECT_EQ(opened, std::vector<std::string>{root.string()});

  // Through the command: outside the root answers the code.
  EXPECT_EQ(error_of(invoke(app, "recorder_reveal", Json{{"path", (beside / "a.mp4").string()}})), "outsideClips");
}

}  // namespace
}  // namespace zentrova::library
