// The settings record: reading, sanitising, hotkeys, and the store's file handling.
#include "recorder/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "core/fs.h"
#include "support/temp_home.h"

namespace zentrova::recorder {
namespace {

using testing::TempDir;
using testing::TempHome;

// Parses the text and, when parsing fails, records a test failure that shows both the text and the
// error. It then returns a default-constructed record so the caller's comparison still runs and
// fails visibly instead of dereferencing a failed result.
RecorderSettings read_ok(std::string_view text) {
  auto r = RecorderSettings::from_text(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : RecorderSettings{};
}

// Unknown keys are skipped rather than rejected, even unknown keys nested inside a known record
// such as webcam. So an empty object and an object of unknown keys both equal default_settings().
TEST(SettingsRead, EmptyObjectAndUnknownKeysGiveDefaults) {
  EXPECT_EQ(read_ok("{}"), default_settings());
  EXPECT_EQ(read_ok(R"({"theme": {"dark": [1,2]}, "webcam": {"color": "red"}})"), default_settings());
}

// Every text here must fail to read. The cases are wrong types (null, a fraction, a negative, a
// string for a number), a count one past the largest 32-bit unsigned value, enum names in the
// wrong case or unknown, and duplicate keys at any depth. Also rejected are text after the value,
// a non-object or doubled top value, a mode given as an object or as a three-element array, a
// quality object whose value is not null or that has two keys, and a comment.
TEST(SettingsRead, RejectsBadInputs) {
  const char* bad[] = {
      R"({"clipSeconds": null})",      R"({"clipSeconds": 30.5})",     R"({"clipSeconds": -1})",
      R"({"clipSeconds": 4294967296})", R"({"fps": "60"})",             R"({"quality": "High"})",
      R"({"watermarkPlace": "left"})", R"({"gameAudio": 1})",          R"({"saveHotkey": null})",
      R"({"webcam": null})",           R"({"clipSeconds": 5, "clipSeconds": 6})",
      R"({"webcam": {"x": 1, "x": 2}})", R"({} x)",                     R"({"clipSeconds": 5)",
      "[][]",                          R"(5)",                          R"("settings")",
      R"({"webcam": {"mode": {"width": 1, "height": 2, "fps": 30}}})",
      R"({"webcam": {"mode": [1, 2, 30]}})",
      R"({"quality": {"high": 1}})",   R"({"quality": {"high": null, "low": null}})",
      "{} // comment",
  };
  // Only the failure is checked here; what the error says is checked in
  // NamesTheRecordTypesInErrors.
  for (const char* text : bad) {
    auto r = RecorderSettings::from_text(text);
    EXPECT_FALSE(r.ok()) << text;
  }
}

// The error names the record that could not be read. A non-object top value names
// RecorderSettings, and a non-object webcam names WebcamSettings. A mode array of the wrong length
// names WebcamMode together with its expected four elements.
TEST(SettingsRead, NamesTheRecordTypesInErrors) {
  auto r = RecorderSettings::from_text("7");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("struct RecorderSettings"), std::string::npos) << r.error();
  auto w = RecorderSettings::from_text(R"({"webcam": true})");
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().find("struct WebcamSettings"), std::string::npos) << w.error();
  auto m = RecorderSettings::from_text(R"({"webcam": {"mode": [1, 2, 3]}})");
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().find("struct WebcamMode with 4 elements"), std::string::npos) << m.error();
}

// Null stands for "none" in an optional field such as monitor or mode. Quality may be a one-key
// object whose value is null. Whitespace including CR, LF and tab may follow the value.
TEST(SettingsRead, AcceptsTheLooserForms) {
  auto s = read_ok(R"({"monitor": null, "webcam": {"x": 1, "mode": null}, "quality": {"ultra": null}} )"
                   "\r\n\t ");
  EXPECT_FALSE(s.monitor);
  EXPECT_EQ(s.webcam.x, 1.0);
  EXPECT_EQ(s.quality, CaptureQuality::ultra);

  // Fields left out of the webcam object keep their defaults: x 0.73, y 0.71, width 0.25, no
  // device, no mode, no mirror.
  auto cam = read_ok(R"({"webcam": {"enabled": true}})");
  EXPECT_TRUE(cam.webcam.enabled);
  EXPECT_FALSE(cam.webcam.device);
  EXPECT_FALSE(cam.webcam.mode);
  EXPECT_EQ(cam.webcam.x, 0.73);
  EXPECT_EQ(cam.webcam.y, 0.71);
  EXPECT_EQ(cam.webcam.width, 0.25);
  EXPECT_FALSE(cam.webcam.mirror);

  // A mode may be written as a four-element array in width, height, fps, format order.
  auto mode = read_ok(R"({"webcam": {"mode": [1280, 720, 30, "mjpeg"]}})");
  ASSERT_TRUE(mode.webcam.mode);
  EXPECT_EQ(*mode.webcam.mode, (WebcamMode{1280, 720, 30.0, "mjpeg"}));
}

// A corner reads either from its string name or from a one-key object whose value is null. A
// non-null value, a different case, an empty object, a number or an unknown name all fail.
TEST(SettingsRead, CornerForms) {
  EXPECT_EQ(*deserialize_corner(Json::parse(R"({"top-right": null})")), Corner::top_right);
  EXPECT_EQ(*deserialize_corner(Json("bottom-left")), Corner::bottom_left);
  for (const char* bad : {R"({"top-right": 1})", R"({"Top-Right": null})", R"({})", "3", R"("left")"}) {
    EXPECT_FALSE(deserialize_corner(Json::parse(bad)).ok()) << bad;
  }
}

// An array fills fields by position in the record's key order, starting with clipSeconds, monitor,
// gameAudio. Fields past the end of a short array keep their defaults, as capture_cursor and the
// F8 save hotkey show.
TEST(SettingsRead, ArrayForm) {
  auto s = read_ok(R"([12, "DP-1", false, true, false, true, false, true, 30, 720, "low"])");
  EXPECT_EQ(s.clip_seconds, 12u);
  EXPECT_EQ(s.monitor, "DP-1");
  EXPECT_FALSE(s.game_audio);
  EXPECT_FALSE(s.auto_clip);
  EXPECT_EQ(s.fps, 30u);
  EXPECT_EQ(s.height, 720u);
  EXPECT_EQ(s.quality, CaptureQuality::low);
  EXPECT_TRUE(s.capture_cursor);  // the rest keeps its defaults
  EXPECT_EQ(s.save_hotkey, "F8");

  // The values of default_settings().to_json(), taken in key order, read back as the defaults.
  // This ties the positional order to the written key order. One extra element makes the array too
  // long, and reading fails.
  Json full = default_settings().to_json();
  Json arr = Json::array();
  for (auto& [k, v] : full.items()) arr.push_back(v);
  EXPECT_EQ(read_ok(arr.dump()), default_settings());
  arr.push_back(true);
  EXPECT_FALSE(RecorderSettings::from_text(arr.dump()).ok());

  // The webcam record also takes the array form: enabled, device, mode (null here), then x. y,
  // which is not given, keeps 0.71.
  auto cam = read_ok(R"({"webcam": [true, "cam0", null, 0.1]})");
  EXPECT_TRUE(cam.webcam.enabled);
  EXPECT_EQ(cam.webcam.device, "cam0");
  EXPECT_EQ(cam.webcam.x, 0.1);
  EXPECT_EQ(cam.webcam.y, 0.71);
}

// The compact form has no spaces, fixes the key order from clipSeconds on, and writes a mode as an
// object with fps as 30.0. The pretty form indents by two spaces and ends at the closing brace
// with no newline. Both forms read back to the same record.
TEST(SettingsWrite, KeysInOrderAndRoundTrip) {
  RecorderSettings s = default_settings();
  s.webcam.mode = WebcamMode{640, 480, 30.0, "yuyv422"};
  std::string compact = s.to_compact();
  EXPECT_EQ(compact.find(' '), std::string::npos);
  EXPECT_EQ(compact.rfind(R"({"clipSeconds":30,"monitor":null,"gameAudio":true,"microphone":true,)", 0), 0u) << compact;
  EXPECT_NE(compact.find(R"("mode":{"width":640,"height":480,"fps":30.0,"format":"yuyv422"})"), std::string::npos);
  EXPECT_NE(compact.find(R"("watermarkPlace":"middle-left","watermark":true})"), std::string::npos);
  std::string pretty = s.to_pretty();
  EXPECT_EQ(pretty.rfind("{\n  \"clipSeconds\": 30,\n", 0), 0u);
  EXPECT_EQ(pretty.back(), '}');
  EXPECT_EQ(read_ok(pretty), s);
  EXPECT_EQ(read_ok(compact), s);
}

// Sanitising leaves the defaults unchanged. A second pass over its own output changes nothing,
// even when every field needed fixing the first time.
TEST(SettingsSanitize, DefaultsUnchangedAndIdempotent) {
  EXPECT_EQ(sanitize_settings(default_settings()), default_settings());
  RecorderSettings odd;
  odd.clip_seconds = 1000;
  odd.fps = 45;
  odd.height = 800;
  odd.monitor = " ";
  odd.save_hotkey = "K";
  odd.session_hotkey = "f8";
  odd.webcam.width = NAN;
  auto once = sanitize_settings(odd);
  EXPECT_EQ(sanitize_settings(once), once);
}

// clip_seconds is clamped into 5..600.
TEST(SettingsSanitize, Counts) {
  struct Row {
    std::uint32_t in, out;
  };
  for (Row r : {Row{0, 5}, Row{4, 5}, Row{5, 5}, Row{600, 600}, Row{601, 600}}) {
    RecorderSettings s;
    s.clip_seconds = r.in;
    EXPECT_EQ(sanitize_settings(s).clip_seconds, r.out) << r.in;
  }
  // fps snaps to the nearest of 30, 60, 120 and 144. Exact ties (45, 90, 132) go to the lower
  // rate, 0 gives 30, and 1000 gives 144.
  for (Row r : {Row{45, 30}, Row{75, 60}, Row{90, 60}, Row{100, 120}, Row{132, 120}, Row{0, 30}, Row{1000, 144},
                Row{144, 144}, Row{138, 144}}) {
    RecorderSettings s;
    s.fps = r.in;
    EXPECT_EQ(sanitize_settings(s).fps, r.out) << r.in;
  }
  // A height other than 720, 1440 or 2160 (such as 800 or 1) becomes 0, and 0 stays 0.
  for (Row r : {Row{800, 0}, Row{1440, 1440}, Row{720, 720}, Row{2160, 2160}, Row{0, 0}, Row{1, 0}}) {
    RecorderSettings s;
    s.height = r.in;
    EXPECT_EQ(sanitize_settings(s).height, r.out) << r.in;
  }
}

// x is clamped into [0, 1] and width into [0.1, 0.6]. An infinite or NaN value falls back to the
// field's default: 0.73 for x, 0.25 for width, 0.71 for y.
TEST(SettingsSanitize, WebcamGeometryAndBlankIds) {
  struct Row {
    double in, x, width;
  };
  for (Row r : {Row{-0.2, 0.0, 0.1}, Row{1.5, 1.0, 0.6}, Row{0.05, 0.05, 0.1}, Row{0.9, 0.9, 0.6},
                Row{INFINITY, 0.73, 0.25}, Row{NAN, 0.73, 0.25}}) {
    RecorderSettings s;
    s.webcam.x = r.in;
    s.webcam.width = r.in;
    auto out = sanitize_settings(s);
    EXPECT_EQ(out.webcam.x, r.x) << r.in;
    EXPECT_EQ(out.webcam.width, r.width) << r.in;
  }
  RecorderSettings y;
  y.webcam.y = NAN;
  EXPECT_EQ(sanitize_settings(y).webcam.y, 0.71);

  // A blank string, including one of non-ASCII spaces only, turns an optional id into none. A
  // non-blank id is kept exactly, surrounding spaces included.
  for (const char* blank : {"", "   ", "\t\n", "\u3000\u00a0"}) {
    RecorderSettings s;
    s.monitor = blank;
    s.webcam.device = blank;
    auto out = sanitize_settings(s);
    EXPECT_FALSE(out.monitor) << blank;
    EXPECT_FALSE(out.webcam.device) << blank;
  }
  RecorderSettings kept;
  kept.monitor = " DP-1 ";
  EXPECT_EQ(sanitize_settings(kept).monitor, " DP-1 ");
}

// The save key needs a modifier or a function key: "K", "Shift+K", "Q", "Ctrl+Bogus" fall back to
// F8, while "Ctrl+K", "Alt+1", "F13" are kept. An invalid session key, or one that names the same
// key as the save key in any case or modifier order, becomes F9. When F9 is the save key it
// becomes F8 instead, so the two keys never match.
TEST(SettingsSanitize, Hotkeys) {
  struct Row {
    const char *save, *session, *save_out, *session_out;
  };
  const Row rows[] = {
      {"K", "F9", "F8", "F9"},           {"Shift+K", "F9", "F8", "F9"},      {"Ctrl+Bogus", "F9", "F8", "F9"},
      {"Ctrl+K", "F9", "Ctrl+K", "F9"}, {"Alt+1", "F9", "Alt+1", "F9"},     {"F13", "F9", "F13", "F9"},
      {"F8", "f8", "F8", "F9"},           {"F9", "F9", "F9", "F8"},          {"Q", "F8", "F8", "F9"},
      {"F8", "Super+K", "F8", "F9"},      {"F8", "ctrl+shift+s", "F8", "ctrl+shift+s"},
      {"Shift+Control+S", "ctrl+shift+s", "Shift+Control+S", "F9"},
  };
  for (const Row& r : rows) {
    RecorderSettings s;
    s.save_hotkey = r.save;
    s.session_hotkey = r.session;
    auto out = sanitize_settings(s);
    EXPECT_EQ(out.save_hotkey, r.save_out) << r.save << " / " << r.session;
    EXPECT_EQ(out.session_hotkey, r.session_out) << r.save << " / " << r.session;
  }
  // Parsed hotkeys compare without regard to case, modifier order or spelling (Control vs ctrl).
  // Text that does not parse still matches its uppercase form but not a different string.
  EXPECT_TRUE(same_hotkey("ctrl+shift+s", "Shift+Control+S"));
  EXPECT_FALSE(same_hotkey("ctrl+s", "alt+s"));
  EXPECT_TRUE(same_hotkey("nonsense++", "NONSENSE++"));
  EXPECT_FALSE(same_hotkey("nonsense++", "nonsense+"));
}

// ---- the store ------------------------------------------------------------------------------------

class StoreTest : public ::testing::Test {
 protected:
  // A fresh temporary home per test points settings_path() into an empty configuration folder.
  TempHome home;
  fs::path file() { return *settings_path(); }
  // Writes raw text straight to the settings file, creating its folder, so a store loads exactly
  // these bytes.
  void put(std::string_view text) {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(write_file(file(), text).ok());
  }
};

// Computing the path creates nothing; the folder appears only on a save.
TEST_F(StoreTest, PathIsInTheConfigurationFolder) {
  EXPECT_EQ(file(), home.config() / "com.quillbrook.zentrova" / "recorder.json");
  EXPECT_FALSE(fs::exists(file().parent_path()));
}

// A missing file loads as defaults, and loading does not create the file.
TEST_F(StoreTest, MissingFileGivesDefaultsAndWritesNothing) {
  SettingsStore store;
  EXPECT_EQ(store.load(), default_settings());
  EXPECT_FALSE(fs::exists(file()));
}

// Loaded values are sanitised: clipSeconds 2 loads as 5, fps 25 as 30, and [20] sets clipSeconds.
// A file that fails to read as a whole loads the full defaults, with no partial values kept. This
// covers a wrong type, a duplicate key, truncated JSON, empty text and two stray bytes; the "60"
// row loses its clipSeconds 10 too.
TEST_F(StoreTest, FileContentsLoadAsTheyShould) {
  struct Row {
    const char* text;
    RecorderSettings expected;
  };
  RecorderSettings five;
  five.clip_seconds = 5;
  RecorderSettings partial;
  partial.fps = 30;
  partial.monitor = "HDMI-1";
  RecorderSettings arr;
  arr.clip_seconds = 20;
  const Row rows[] = {
      {"{}", default_settings()},
      {R"({"theme": "dark"})", default_settings()},
      {R"({"clipSeconds": 2})", five},
      {R"({"fps": 25, "monitor": "HDMI-1"})", partial},
      {R"([20])", arr},
      {R"({"fps": "60", "clipSeconds": 10})", default_settings()},
      {R"({"clipSeconds": 10, "clipSeconds": 12})", default_settings()},
      {R"({"clipSeconds": 10)", default_settings()},
      {"", default_settings()},
      {"\xff\xfe", default_settings()},
  };
  // Each row writes the file anew and uses a new store, because one store reads its file only
  // once.
  for (const Row& r : rows) {
    put(r.text);
    SettingsStore store;
    EXPECT_EQ(store.load(), r.expected) << r.text;
    auto on_disk = read_file(file());
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(*on_disk, r.text);  // loading never rewrites the file
  }
}

// The first load caches the record; later changes to the file are not seen by the same store.
TEST_F(StoreTest, CacheIsReadOnce) {
  put(R"({"clipSeconds": 40})");
  SettingsStore store;
  EXPECT_EQ(store.load().clip_seconds, 40u);
  put(R"({"clipSeconds": 50})");
  EXPECT_EQ(store.load().clip_seconds, 40u);
}

// Save writes exactly to_pretty(), leaves no temporary file beside it, and updates the cache. A
// new store reads the same record back from disk.
TEST_F(StoreTest, SaveCreatesTheFolderAndWritesPrettyJson) {
  SettingsStore store;
  RecorderSettings s;
  s.clip_seconds = 45;
  ASSERT_TRUE(store.save(s).ok());
  auto on_disk = read_file(file());
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(*on_disk, s.to_pretty());
  EXPECT_FALSE(fs::exists(file().parent_path() / "recorder.json.tmp"));
  EXPECT_EQ(store.load(), s);
  SettingsStore fresh;
  EXPECT_EQ(fresh.load(), s);
}

// The hard link keeps the old file reachable under a second name. After a save the settings name
// points at a different inode, while the link still holds the old bytes. So save writes a new file
// and renames it over the name instead of rewriting in place.
TEST_F(StoreTest, SaveReplacesTheFileByRename) {
  put(R"({"clipSeconds": 40})");
  fs::path old_link = home.root() / "old-recorder.json";
  fs::create_hard_link(file(), old_link);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);

  SettingsStore store;
  RecorderSettings s;
  s.clip_seconds = 90;
  ASSERT_TRUE(store.save(s).ok());
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // A new file took the old name; the old file's bytes were never truncated in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(*read_file(old_link), R"({"clipSeconds": 40})");
  EXPECT_EQ(*read_file(file()), s.to_pretty());
}

// A directory at the file's path makes the save fail with a non-empty error. The cache still holds
// the defaults loaded before, not the record that was not saved.
TEST_F(StoreTest, FailedSaveKeepsCacheAndFile) {
  SettingsStore store;
  EXPECT_EQ(store.load(), default_settings());
  fs::create_directories(file());  // a folder where the file should be: the rename fails
  RecorderSettings s;
  s.clip_seconds = 90;
  Status st = store.save(s);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.error().empty());
  EXPECT_EQ(store.load(), default_settings());
}

// With neither HOME nor XDG_CONFIG_HOME set there is no settings path. Load still gives defaults,
// but save fails with "noConfigDir".
TEST(SettingsStoreNoHome, NoConfigDir) {
  TempHome home;
  home.set_env("HOME", std::nullopt);
  home.set_env("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_FALSE(settings_path());
  SettingsStore store;
  EXPECT_EQ(store.load(), default_settings());
  Status st = store.save(default_settings());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "noConfigDir");
}

}  // namespace
}  // namespace zentrova::recorder
