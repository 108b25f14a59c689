// The game's configuration files: the snapshot, the raise of "cs2_video.txt" on the real
// files the game wrote, the restore byte for byte, and the restore's refusal of a backup that
// names anything outside an account's configuration folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/fs.h"
#include "demos/steam_tree.h"
#include "movie/video_raise.h"
#include "movie/video_settings.h"
#include "support/temp_home.h"

namespace zentrova::movie {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Steam's id base plus 12345, so this account's folder is userdata/12345, as the paths in the link
// tests spell out.
const std::uint64_t kAccount = kSteamId64Base + 12345;

using zentrova::testing::put_file;

// Throws, and so fails the test, when the file cannot be read.
std::string bytes_of(const fs::path& p) { return read_file(p).value(); }

// Real configuration files the game wrote, kept in the shared test data.
std::string real_video(const std::string& name) {
  return bytes_of(testing::shared_dir() / "realdata/cs2_video" / name);
}

// Every file directly in a folder, name -> bytes (folders as "<dir>").
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Links are recorded by their target, not followed. A file swapped for a link therefore shows
    // as a change even when the target holds the same bytes.
    if (e.is_symlink()) out[name] = "<link>" + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[name] = "<dir>";
    else out[name] = bytes_of(e.path());
  }
  return out;
}

// Members are built in declaration order. The Steam tree must exist before cs2_cfg_dir is asked:
// without it there is no folder and value() would throw. The configuration folder itself is not
// created here.
struct Account {
  TempHome home;
  testing::SteamTree tree = testing::make_steam_tree(home, 0);
  fs::path cfg = cs2_cfg_dir(kAccount).value();
  fs::path backup = settings_backup_path().value();
};

TEST(ConfigFolder, AccountIdsBelowAndAtTheBase) {
  TempHome home;
  // Without a Steam folder no configuration folder is found, even for a valid account.
  EXPECT_EQ(cs2_cfg_dir(kSteamId64Base), std::nullopt);  // no Steam folder
  auto tree = testing::make_steam_tree(home, 0);
  // The account number is the id minus the base: the base gives 0 and base + 1 gives 1. Below the
  // base there is no folder, and UINT64_MAX still maps to its plain difference.
  EXPECT_EQ(cs2_cfg_dir(kSteamId64Base), tree.steam / "userdata/0/730/local/cfg");
  EXPECT_EQ(cs2_cfg_dir(kSteamId64Base + 1), tree.steam / "userdata/1/730/local/cfg");
  EXPECT_EQ(cs2_cfg_dir(kSteamId64Base - 1), std::nullopt);
  EXPECT_EQ(cs2_cfg_dir(UINT64_MAX), tree.steam / ("userdata/" + std::to_string(UINT64_MAX - kSteamId64Base) + "/730/local/cfg"));

  // Only an absolute path to userdata/<n>/730/local/cfg under the Steam folder passes. n must be
  // digits with no leading zero, and a trailing slash is allowed. Any "." or ".." step, another
  // app's number, a deeper or shallower folder, or a path outside the Steam folder is refused.
  for (const auto& [dir, ok] : std::vector<std::pair<fs::path, bool>>{
           {tree.steam / "userdata/0/730/local/cfg", true},
           {tree.steam / "userdata/123/730/local/cfg/", true},
           {tree.steam / "userdata/0123/730/local/cfg", false},
           {tree.steam / "userdata/12a/730/local/cfg", false},
           {tree.steam / "userdata/1/570/local/cfg", false},
           {tree.steam / "userdata/1/730/local/cfg/sub", false},
           {tree.steam / "userdata/1/730/local", false},
           {tree.steam / "userdata/1/730/local/cfg/../cfg", false},
           {tree.steam / "userdata/./1/730/local/cfg", false},
           {home.root() / "userdata/1/730/local/cfg", false},
           {fs::path("userdata/1/730/local/cfg"), false},
       }) {
    EXPECT_EQ(is_game_cfg_dir(dir), ok) << dir;
  }
}

TEST(ConfigFolder, WhichEntriesAreConfigurationFiles) {
  testing::TempDir dir;
  // A configuration file's name must start with exactly "cs2_", and the bare prefix counts. Case
  // matters and the name must be valid UTF-8. The entry must exist as a regular file, not as a
  // folder or a link.
  put_file(dir.path() / "cs2_", "a");
  put_file(dir.path() / "cs2_video.txt", "b");
  put_file(dir.path() / "cs2", "c");
  put_file(dir.path() / "CS2_upper.txt", "d");
  put_file(dir.path() / "config.cfg", "e");
  put_file(dir.path() / "cs2_\xff.txt", "f");
  fs::create_directories(dir.path() / "cs2_folder");
  fs::create_symlink(dir.path() / "cs2_video.txt", dir.path() / "cs2_link");
  for (const auto& [name, yes] : std::vector<std::pair<std::string, bool>>{
           {"cs2_", true}, {"cs2_video.txt", true}, {"cs2", false}, {"CS2_upper.txt", false}, {"config.cfg", false},
           {"cs2_\xff.txt", false}, {"cs2_folder", false}, {"cs2_link", false}, {"cs2_missing", false}}) {
    EXPECT_EQ(is_cs2_cfg_file(dir.path() / name).has_value(), yes) << name;
  }
}

TEST(BackupFile, CompactJsonInNameOrderAndTheReaderForms) {
  Saved s;
  s.dir = "/steam/userdata/1/730/local/cfg";
  s.files["cs2_video.txt"] = std::string("\r\n\x00\xff", 4);
  s.files["cs2_b"] = "";
  s.files["cs2_a"] = "A";
  // Files are written in name order as arrays of byte values with no spaces, so bytes such as \0,
  // \r and \xff survive. Reading the text back gives the same folder and contents.
  const std::string text = serialize_saved(s).value();
  EXPECT_EQ(text, R"({"dir":"/steam/userdata/1/730/local/cfg","files":{"cs2_a":[65],"cs2_b":[],"cs2_video.txt":[13,10,0,255]}})");
  auto back = read_saved(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dir, s.dir);
  EXPECT_EQ(back->files, s.files);

  struct Case {
    std::string text;
    bool readable;
  };
  // The reader accepts keys in any order, extra keys, and a two-element array [dir, files]. It
  // refuses a missing or repeated key, wrong types, byte values outside 0–255 or not whole
  // numbers, file contents given as text, and anything that is not JSON.
  const std::vector<Case> cases{
      {R"({"files":{"cs2_a":[1]},"dir":"/d"})", true},
      {R"(["/d",{"cs2_a":[1]}])", true},
      {R"({"dir":"/d","files":{},"other":[1,2]})", true},
      {"{}", false},
      {R"({"dir":"/d"})", false},
      {R"({"dir":"/d","files":{},"dir":"/e"})", false},
      {R"({"dir":1,"files":{}})", false},
      {R"({"dir":"/d","files":[]})", false},
      {R"({"dir":"/d","files":{"cs2_a":[256]}})", false},
      {R"({"dir":"/d","files":{"cs2_a":[-1]}})", false},
      {R"({"dir":"/d","files":{"cs2_a":[1.5]}})", false},
      {R"({"dir":"/d","files":{"cs2_a":"text"}})", false},
      {R"(["/d"])", false},
      {"not json at all", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_saved(c.text).has_value(), c.readable) << c.text;
  // A folder name that is not valid UTF-8 cannot be written.
  EXPECT_FALSE(serialize_saved(Saved{fs::path("/steam/\xff/cfg"), {}}));
}

TEST(RaiseVideoSettings, ValuesRulesAndLineShapes) {
  struct Case {
    std::string line;
    std::string raised;
  };
  // msaa_samples below 8, or unusable (empty, not a number, "8.0", beyond 32 bits, "-"), becomes
  // 8, while 16 and "+8" stay. fsr_upsample becomes 0. shaderquality 0 becomes 1, and the rest of
  // that line, its comment included, is kept. Keys must match exactly and be quoted, and a line
  // without a value is left as it is.
  const std::vector<Case> cases{
      {"\t\"setting.msaa_samples\"\t\t\"4\"", "\t\"setting.msaa_samples\"\t\t\"8\""},
      {"\t\"setting.msaa_samples\"\t\t\"16\"", "\t\"setting.msaa_samples\"\t\t\"16\""},
      {"\t\"setting.msaa_samples\"\t\t\"+8\"", "\t\"setting.msaa_samples\"\t\t\"+8\""},
      {"\t\"setting.msaa_samples\"\t\t\"\"", "\t\"setting.msaa_samples\"\t\t\"8\""},
      {"\t\"setting.msaa_samples\"\t\t\"abc\"", "\t\"setting.msaa_samples\"\t\t\"8\""},
      {"\t\"setting.msaa_samples\"\t\t\"8.0\"", "\t\"setting.msaa_samples\"\t\t\"8\""},
      {"\t\"setting.msaa_samples\"\t\t\"4294967296\"", "\t\"setting.msaa_samples\"\t\t\"8\""},
      {"\t\"setting.msaa_samples\"\t\t\"-\"", "\t\"setting.msaa_samples\"\t\t\"8\""},
      {"\t\"setting.r_csgo_fsr_upsample\"\t\t\"1\"", "\t\"setting.r_csgo_fsr_upsample\"\t\t\"0\""},
      {"\t\"setting.r_csgo_fsr_upsample\"\t\t\"0\"", "\t\"setting.r_csgo_fsr_upsample\"\t\t\"0\""},
      {"  \"setting.shaderquality\" \"0\" // note \"0\"", "  \"setting.shaderquality\" \"1\" // note \"0\""},
      {"\t\"Setting.MSAA_samples\"\t\t\"2\"", "\t\"Setting.MSAA_samples\"\t\t\"2\""},  // keys are exact
      {"\t\"setting.msaa_samples\"", "\t\"setting.msaa_samples\""},                  // no value
      {"setting.msaa_samples \"2\"", "setting.msaa_samples \"2\""},                  // no quotes around the key
  };
  for (const auto& c : cases) {
    // Each case gets fresh flags, so a setting seen in one line does not affect the next.
    std::array<bool, kRaisedSettings.size()> seen{};
    EXPECT_EQ(raise_video_settings(c.line, seen), c.raised) << c.line;
  }
  std::array<bool, kRaisedSettings.size()> seen{};
  (void)raise_video_settings("\t\"setting.msaa_samples\"\t\t\"abc\"", seen);
  EXPECT_TRUE(seen[5]);  // an unusable value still counts as seen
}

TEST(RaiseVideoSettings, MissingSettingsGoBeforeTheLastClosingBrace) {
  const std::string lf = "\"video.cfg\"\n{\n\t\"setting.videocfg_texture_detail\"\t\t\"2\"\n"
                         "\t\"setting.videocfg_particle_detail\"\t\t\"2\"\n\t\"setting.videocfg_ao_detail\"\t\t\"2\"\n"
                         "\t\"setting.videocfg_shadow_quality\"\t\t\"2\"\n\t\"setting.r_texturefilteringquality\"\t\t\"5\"\n"
                         "\t\"setting.r_csgo_fsr_upsample\"\t\t\"0\"\n\t\"nested\"\n\t{\n\t}\n}\n";
  const std::string want = "\"video.cfg\"\n{\n\t\"setting.videocfg_texture_detail\"\t\t\"2\"\n"
                           "\t\"setting.videocfg_particle_detail\"\t\t\"2\"\n\t\"setting.videocfg_ao_detail\"\t\t\"2\"\n"
                           "\t\"setting.videocfg_shadow_quality\"\t\t\"2\"\n\t\"setting.r_texturefilteringquality\"\t\t\"5\"\n"
                           "\t\"setting.r_csgo_fsr_upsample\"\t\t\"0\"\n\t\"nested\"\n\t{\n\t}\n"
                           "\t\"setting.shaderquality\"\t\t\"1\"\n\t\"setting.msaa_samples\"\t\t\"8\"\n}\n";
  // Settings absent from the text, here shaderquality and msaa_samples, are added in that order as
  // tab-indented lines. They go before the text's last "}" line, not inside the nested block.
  EXPECT_EQ(raise_video_text(lf), want);
  EXPECT_EQ(raise_video_text("\"video.cfg\"\n{\n"), "\"video.cfg\"\n{\n");  // no "}" line: nothing added
  EXPECT_EQ(raise_video_text(want), want);                                 // satisfied: unchanged
}

TEST(RaiseVideoSettings, TheFileIsLeftAloneWhenMissingNotUtf8OrSatisfied) {
  Account a;
  EXPECT_TRUE(write_raised_video_config(a.cfg));  // no folder, no file
  const fs::path video = a.cfg / "cs2_video.txt";
  // A value that is not valid UTF-8 leaves the whole file unchanged, and the call still reports
  // success.
  put_file(video, "\"video.cfg\"\n{\n\t\"setting.msaa_samples\"\t\t\"2\xff\"\n}\n");
  EXPECT_TRUE(write_raised_video_config(a.cfg));
  EXPECT_EQ(bytes_of(video), "\"video.cfg\"\n{\n\t\"setting.msaa_samples\"\t\t\"2\xff\"\n}\n");

  const std::string satisfied = raise_video_text(real_video("cs2_video_v15_nvidia.txt"));
  put_file(video, satisfied);
  // The write time is set a day back, so any rewrite, even with identical bytes, would show a new
  // time.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(video, old_time);
  EXPECT_TRUE(write_raised_video_config(a.cfg));
  EXPECT_EQ(fs::last_write_time(video), old_time);  // not rewritten

  // A link in its place is no configuration file: neither followed nor replaced.
  const fs::path elsewhere = a.home.root() / "elsewhere.txt";
  put_file(elsewhere, real_video("cs2_video_v15_nvidia.txt"));
  fs::remove(video);
  fs::create_symlink(elsewhere, video);
  // Success is still reported, and the link's target keeps its bytes.
  EXPECT_TRUE(write_raised_video_config(a.cfg));
  EXPECT_EQ(bytes_of(elsewhere), real_video("cs2_video_v15_nvidia.txt"));
}

// The whole road on both real files: snapshot, raise, the game changing the folder meanwhile,
// restore byte for byte.
TEST(SettingsRoundTrip, RealVideoFilesComeBackByteForByte) {
  struct RealFile {
    std::string name;
    std::string line_end;
    std::vector<std::string> raised_lines;  // lines that must be present after the raise
  };
  // Two real files, one with CRLF and one with LF line ends, each with the lines that must appear
  // after the raise.
  const std::vector<RealFile> files{
      {"cs2_video_v15_nvidia.txt", "\r\n",
       {"\t\"setting.msaa_samples\"\t\t\"8\"", "\t\"setting.r_texturefilteringquality\"\t\t\"5\"",
        "\t\"setting.r_csgo_fsr_upsample\"\t\t\"0\""}},
      {"cs2_video_v13_nvidia_extended_keys.txt", "\n",
       {"\t\"setting.msaa_samples\"\t\t\"8\"", "\t\"setting.videocfg_texture_detail\"\t\t\"2\"",
        "\t\"setting.videocfg_shadow_quality\"\t\t\"2\""}},
  };
  for (const auto& real : files) {
    SCOPED_TRACE(real.name);
    Account a;
    const std::string original = real_video(real.name);
    put_file(a.cfg / "cs2_video.txt", original);
    put_file(a.cfg / "cs2_user_keys_0_slot0.vcfg", "\"config\"\r\n{\r\n}\r\n");
    put_file(a.cfg / "cs2_machine_convars.vcfg", std::string("binary\x00\x01\xfe", 9));
    put_file(a.cfg / "config.cfg", "not ours");
    put_file(a.cfg / "cs2_folder/inside.txt", "not ours either");
    // The binary file gets an old write time so the check after the restore can show it was
    // skipped as unchanged.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(a.cfg / "cs2_machine_convars.vcfg", old_time);
    const auto before = snapshot(a.cfg);

    ASSERT_TRUE(backup_cs2_settings(a.cfg, a.backup));
    // The backup is complete, with no ".json.part" file left beside it.
    EXPECT_FALSE(fs::exists(fs::path(a.backup).replace_extension("json.part")));
    const auto saved = read_saved(bytes_of(a.backup));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->dir, a.cfg);
    EXPECT_EQ(saved->files.size(), 3u);  // cs2_ files only

    ASSERT_TRUE(write_raised_video_config(a.cfg));
    const std::string raised = bytes_of(a.cfg / "cs2_video.txt");
    EXPECT_NE(raised, original);
    for (const auto& line : real.raised_lines) EXPECT_NE(raised.find(line + real.line_end), std::string::npos) << line;
    // Every line keeps the file's line end, the final one included.
    std::size_t lf = 0, crlf = 0;
    for (std::size_t i = 0; i < raised.size(); ++i) {
      // Counts every LF, and those preceded by CR. In a CRLF file every LF must be part of a CRLF;
      // in an LF file none may be.
      if (raised[i] == '\n') ++lf, crlf += (i > 0 && raised[i - 1] == '\r') ? 1 : 0;
    }
    EXPECT_EQ(crlf, real.line_end == "\r\n" ? lf : 0u);
    // The raised text must still end with "}" followed by the file's line end.
    EXPECT_EQ(raised.substr(raised.size() - real.line_end.size() - 1), "}" + real.line_end);

    // Meanwhile the game writes a new file and deletes one.
    put_file(a.cfg / "cs2_new_during_filming.txt", "x");
    fs::remove(a.cfg / "cs2_user_keys_0_slot0.vcfg");

    // The restore writes back the deleted file and removes the one the game added. It leaves
    // config.cfg and the subfolder alone, so the folder equals the snapshot taken before the
    // backup.
    ASSERT_TRUE(restore_cs2_settings(a.backup));
    EXPECT_EQ(snapshot(a.cfg), before);
    EXPECT_EQ(fs::last_write_time(a.cfg / "cs2_machine_convars.vcfg"), old_time);  // unchanged, not rewritten
    EXPECT_FALSE(fs::exists(a.backup));
    EXPECT_TRUE(restore_cs2_settings(a.backup));  // nothing left to do
  }
}

TEST(SettingsRoundTrip, AFolderThatDidNotExistComesBackEmpty) {
  Account a;
  // A folder with no files gives a backup with no files. Restoring it removes the cs2_ files made
  // since and keeps other names.
  ASSERT_TRUE(backup_cs2_settings(a.cfg, a.backup));
  EXPECT_EQ(read_saved(bytes_of(a.backup))->files.size(), 0u);
  put_file(a.cfg / "cs2_video.txt", "new");
  put_file(a.cfg / "other.txt", "stays");
  ASSERT_TRUE(restore_cs2_settings(a.backup));
  EXPECT_EQ(snapshot(a.cfg), (std::map<std::string, std::string>{{"other.txt", "stays"}}));
}

TEST(SettingsRestore, UnreadableBackupsAreRemovedAndChangeNothing) {
  // Each text is unusable: an empty object, text that is not JSON, and a byte value above 255. The
  // restore still reports success, removes the backup and leaves the folder as it was.
  for (const std::string text : {"{}", "random text \x01\x02", R"({"dir":"x","files":{"cs2_a":[300]}})"}) {
    Account a;
    put_file(a.cfg / "cs2_video.txt", "current");
    put_file(a.backup, text);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(restore_cs2_settings(a.backup));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "demo movie: the settings backup is unreadable; removed\n");
    EXPECT_FALSE(fs::exists(a.backup));
    EXPECT_EQ(snapshot(a.cfg), (std::map<std::string, std::string>{{"cs2_video.txt", "current"}}));
  }
}

// A backup that names a folder other than an account's configuration folder, or a name that
// would leave the folder, is refused as a whole: nothing is written or deleted anywhere.
TEST(SettingsRestore, ATamperedBackupNamingAnythingOutsideTheConfigFolderTouchesNothing) {
  Account a;
  const fs::path outside = a.home.root() / "outside";
  const fs::path steam_cfg_of_other_game = a.tree.steam / "userdata/1/570/local/cfg";
  struct Case {
    std::string what;
    fs::path dir;
    std::string name;
  };
  const std::vector<Case> cases{
      {"a folder outside Steam", outside, "cs2_video.txt"},
      {"another game's folder", steam_cfg_of_other_game, "cs2_video.txt"},
      {"a dotted way out of the folder", a.cfg / "../../../../../../outside", "cs2_video.txt"},
      {"the home folder", a.home.home(), "cs2_video.txt"},
      {"a name with a way out", a.cfg, "cs2_x/../../../../../../../../outside/cs2_video.txt"},
      {"a name that is no configuration file", a.cfg, ".bashrc"},
  };
  // Every backup also lists cs2_video.txt for the real folder, so a partial apply would show as a
  // change in a.cfg. The whole backup is refused and removed, and all three folders and the other
  // game's file stay as they were.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The outside folder is rebuilt for each case, so an earlier case cannot leave changes behind.
    fs::remove_all(outside);
    put_file(outside / "cs2_video.txt", "victim");
    put_file(outside / "cs2_extra.txt", "victim too");
    put_file(steam_cfg_of_other_game / "cs2_video.txt", "other game");
    put_file(a.cfg / "cs2_video.txt", "current");
    const auto outside_before = snapshot(outside);
    const auto cfg_before = snapshot(a.cfg);
    const auto home_before = snapshot(a.home.home());

    Saved forged;
    forged.dir = c.dir;
    forged.files[c.name] = "attacker";
    forged.files["cs2_video.txt"] = "attacker";
    put_file(a.backup, serialize_saved(forged).value());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(restore_cs2_settings(a.backup));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "demo movie: the settings backup names files outside the game's configuration folder; removed\n");
    EXPECT_FALSE(fs::exists(a.backup));
    EXPECT_EQ(snapshot(outside), outside_before);
    EXPECT_EQ(snapshot(a.cfg), cfg_before);
    EXPECT_EQ(snapshot(a.home.home()), home_before);
    EXPECT_EQ(bytes_of(steam_cfg_of_other_game / "cs2_video.txt"), "other game");
  }
}

TEST(SettingsRestore, AWriteErrorStopsAndKeepsTheBackupAndLinksAreNotFollowed) {
  Account a;
  put_file(a.cfg / "cs2_a.txt", "a");
  put_file(a.cfg / "cs2_b.txt", "b");
  ASSERT_TRUE(backup_cs2_settings(a.cfg, a.backup));

  // A folder where a file was: the write fails, the backup stays for a later attempt.
  fs::remove(a.cfg / "cs2_a.txt");
  // A folder where the saved file belongs makes the write fail. The call returns false and keeps
  // the backup for a later try.
  fs::create_directories(a.cfg / "cs2_a.txt");
  EXPECT_FALSE(restore_cs2_settings(a.backup));
  EXPECT_TRUE(fs::exists(a.backup));

  // A link where a file was: not followed, its target unchanged.
  fs::remove_all(a.cfg / "cs2_a.txt");
  const fs::path target = a.home.root() / "linked.txt";
  put_file(target, "precious");
  fs::create_symlink(target, a.cfg / "cs2_a.txt");
  // A link in place of the file is also a failure and is not followed, so its target keeps its
  // bytes.
  EXPECT_FALSE(restore_cs2_settings(a.backup));
  EXPECT_EQ(bytes_of(target), "precious");
  EXPECT_TRUE(fs::exists(a.backup));

  fs::remove(a.cfg / "cs2_a.txt");
  // With the path free again the restore completes, and the backup goes.
  EXPECT_TRUE(restore_cs2_settings(a.backup));
  EXPECT_EQ(bytes_of(a.cfg / "cs2_a.txt"), "a");
  EXPECT_FALSE(fs::exists(a.backup));
}

// A backup whose folder is gone (the account removed, the game reinstalled) can never apply:
// kept, it would fail every later movie. It is logged and removed, and the next one works. A
// backup of a folder that held no settings is removed with a line of its own: no removal is silent.
TEST(SettingsRestore, ABackupWhoseFolderIsGoneIsRemoved) {
  // Removing any of these parts removes the configuration folder. Each part is tried with a backup
  // that saved a file and with one that saved none.
  const std::vector<std::string> gone{"userdata", "userdata/12345", "userdata/12345/730", "userdata/12345/730/local/cfg"};
  std::vector<std::pair<std::string, bool>> cases;  // the part removed, whether the snapshot was empty
  for (const bool empty : {false, true})
    for (const std::string& part : gone) cases.emplace_back(part, empty);
  for (const auto& [part, empty] : cases) {
    SCOPED_TRACE(part + (empty ? ", nothing saved" : ""));
    Account a;
    if (empty) {
      fs::create_directories(a.cfg);
    } else {
      put_file(a.cfg / "cs2_video.txt", "original");
    }
    ASSERT_TRUE(backup_cs2_settings(a.cfg, a.backup));
    fs::remove_all(a.tree.steam / part);
    ::testing::internal::CaptureStderr();
    // The backup can never apply, so it is removed with a line that says whether it held files.
    // The folder is not made again.
    EXPECT_TRUE(restore_cs2_settings(a.backup));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              empty ? "demo movie: the settings backup's folder does not exist (it saved no files); removed\n"
                    : "demo movie: the settings backup's folder no longer exists; removed\n");
    EXPECT_FALSE(fs::exists(a.backup));
    EXPECT_FALSE(fs::exists(a.cfg));  // nothing made again
    // The next movie's backup and restore work again.
    put_file(a.cfg / "cs2_video.txt", "new account");
    ASSERT_TRUE(backup_cs2_settings(a.cfg, a.backup));
    put_file(a.cfg / "cs2_video.txt", "raised");
    EXPECT_TRUE(restore_cs2_settings(a.backup));
    EXPECT_EQ(bytes_of(a.cfg / "cs2_video.txt"), "new account");
  }
}

// A link anywhere below the Steam folder on the way to the configuration folder: the restore
// refuses the backup (removed, nothing written or deleted through the link) and a new backup is
// refused before anything is changed. The Steam folder itself may be a link, as Steam makes it.
TEST(SettingsRestore, AFolderReachedThroughALinkIsRefused) {
  const std::vector<std::string> linked{"userdata", "userdata/12345", "userdata/12345/730", "userdata/12345/730/local",
                                        "userdata/12345/730/local/cfg"};
  for (const std::string& part : linked) {
    SCOPED_TRACE(part);
    Account a;
    put_file(a.cfg / "cs2_video.txt", "original");
    put_file(a.cfg / "cs2_keep.txt", "kept");
    ASSERT_TRUE(backup_cs2_settings(a.cfg, a.backup));
    // The part moves elsewhere and a link takes its place: the same files, seen through it.
    const fs::path elsewhere = a.home.root() / "elsewhere";
    // The part is moved, not copied, so the same files are reached through the link.
    fs::rename(a.tree.steam / part, elsewhere);
    fs::create_symlink(elsewhere, a.tree.steam / part);
    put_file(a.cfg / "cs2_video.txt", "victim");
    put_file(a.cfg / "cs2_new.txt", "victim too");
    const auto through_link = snapshot(a.cfg);

    ::testing::internal::CaptureStderr();
    // The restore finds the link on the way and refuses the whole backup.
    EXPECT_TRUE(restore_cs2_settings(a.backup));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "demo movie: the settings backup's folder is reached through a link; removed\n");
    EXPECT_FALSE(fs::exists(a.backup));
    EXPECT_EQ(snapshot(a.cfg), through_link);

    // A new backup is refused too, before any file is written, and the raise also fails. The
    // folder stays as it was seen through the link.
    auto refused = backup_cs2_settings(a.cfg, a.backup);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(": a link or no folder"), std::string::npos) << refused.error();
    EXPECT_FALSE(fs::exists(a.backup));
    EXPECT_FALSE(write_raised_video_config(a.cfg));
    EXPECT_EQ(snapshot(a.cfg), through_link);
  }

  // ~/.steam/steam as a link to the Steam folder: found first, and backups through it work.
  Account a;
  fs::create_directories(a.home.home() / ".steam");
  // A link at ~/.steam/steam is found ahead of the Steam folder it points to. A link at that spot
  // is allowed.
  fs::create_symlink(a.tree.steam, a.home.home() / ".steam/steam");
  const fs::path cfg = cs2_cfg_dir(kAccount).value();
  ASSERT_EQ(cfg, a.home.home() / ".steam/steam/userdata/12345/730/local/cfg");
  put_file(cfg / "cs2_video.txt", "original");
  ASSERT_TRUE(backup_cs2_settings(cfg, a.backup));
  put_file(cfg / "cs2_video.txt", "raised");
  EXPECT_TRUE(restore_cs2_settings(a.backup));
  EXPECT_EQ(bytes_of(cfg / "cs2_video.txt"), "original");
}

TEST(SettingsRestore, ALeftOverBackupWaitsWhileTheGameRuns) {
  Account a;
  put_file(a.cfg / "cs2_video.txt", "original");
  ASSERT_TRUE(backup_cs2_settings(a.cfg, a.backup));
  put_file(a.cfg / "cs2_video.txt", "raised");
  // While the game runs, which the callback reports as true, the backup waits and nothing changes.
  // Once the game has stopped, the files come back and the backup is removed.
  restore_left_over_settings(a.backup, [] { return true; });
  EXPECT_EQ(bytes_of(a.cfg / "cs2_video.txt"), "raised");
  EXPECT_TRUE(fs::exists(a.backup));
  restore_left_over_settings(a.backup, [] { return false; });
  EXPECT_EQ(bytes_of(a.cfg / "cs2_video.txt"), "original");
  EXPECT_FALSE(fs::exists(a.backup));
}

}  // namespace
}  // namespace zentrova::movie
