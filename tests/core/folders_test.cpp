/*
 * Tests the folder helpers: the clips root under the user's Videos folder, the app's data and
 * config folders, lookups in user-dirs.dirs for Videos, Downloads and Desktop, the embedded
 * watermark PNG and where it is written, and copying media into a folder. Each test runs inside a
 * TempHome, and the helpers are expected to resolve against its home(), config() and data()
 * folders.
 */
#include "core/folders.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "support/temp_home.h"

namespace zentrova {
namespace {

using testing::TempHome;

// Writes the bytes as they are and replaces any existing file; errors are ignored, so callers rely
// on the checks that follow.
void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(Folders, ClipsRootDefaultsToVideosAndIsRecreated) {
  TempHome home;
  auto root = clips_root();
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(*root, home.home() / "Videos" / "Zentrova");
  EXPECT_TRUE(fs::is_directory(*root));
  // Removing the folder checks that clips_root creates it again on every call, not only the first
  // time.
  fs::remove_all(*root);
  auto again = clips_root();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *root);
  EXPECT_TRUE(fs::is_directory(*again));
}

TEST(Folders, VideosFolderFromUserDirs) {
  struct Case {
    std::string line;
    std::string expected;  // relative to home
  };
  const Case cases[] = {
      {"XDG_VIDEOS_DIR=\"$HOME/Filme\"", "Filme"},
      {"  XDG_VIDEOS_DIR=\"$HOME/My Videos\"", "My Videos"},
      {"XDG_VIDEOS_DIR=\"$HOME/\"", "Videos"},      // disabled entry: the default
      {"XDG_VIDEOS_DIR=\"relative/x\"", "Videos"},  // not absolute: the default
      {"# XDG_VIDEOS_DIR=\"$HOME/Nope\"", "Videos"},
  };
  for (const auto& c : cases) {
    TempHome home;
    // An unrelated MUSIC line comes first, so the parser has to find the VIDEOS key among other
    // keys.
    write(home.config() / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n" + c.line + "\n");
    auto v = videos_dir();
    ASSERT_TRUE(v.has_value()) << c.line;
    EXPECT_EQ(*v, home.home() / c.expected) << c.line;
  }
}

TEST(Folders, UserDirsLinesAsGlibReadsThem) {
  const fs::path home = "/home/u";
  struct Case {
    const char* text;
    std::optional<fs::path> folder;
  };
  // These cases pass the file text directly, with a fixed home and no environment. A value must be
  // quoted and must start with "$HOME/" or be absolute, and naming the home itself switches the
  // entry off.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n", "/home/u/T\u00e9l\u00e9chargements"},
      {"XDG_DOWNLOAD_DIR=\"/mnt/data/Downloads\"\n", "/mnt/data/Downloads"},  // another disk
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", std::nullopt},                  // the home itself: switched off
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/home/u/\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Dl/\"\n", "/home/u/Dl"},            // trailing '/' dropped
      {"XDG_DOWNLOAD_DIR=\"$HOME/My Files/x\"\r\n", "/home/u/My Files/x"},
      {" \tXDG_DOWNLOAD_DIR \t= \t\"$HOME/Spaced\"  # note\n", "/home/u/Spaced"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"b\"\n", "/home/u/a\"b"},         // up to the last quote
      {"# XDG_DOWNLOAD_DIR=\"$HOME/Commented\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/Unquoted\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Unclosed\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEx/y\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"~/Downloads\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"$HOME/Other\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", std::nullopt},         // another key
      {"XDG_DOWNLOAD_DIR \"$HOME/NoEquals\"\n", std::nullopt},
      {"", std::nullopt},
      // The last usable line wins; a broken later line leaves the earlier one.
      {"XDG_DOWNLOAD_DIR=\"$HOME/First\"\nXDG_DOWNLOAD_DIR=\"$HOME/Second\"\n", "/home/u/Second"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/First\"\nXDG_DOWNLOAD_DIR=broken\n", "/home/u/First"},
  };
  for (const auto& c : cases) {
    // The key is given without its XDG_ prefix and _DIR suffix, so XDG_DOWNLOAD_DIRS does not
    // match.
    EXPECT_EQ(user_dirs_value(c.text, "DOWNLOAD", home), c.folder) << c.text;
  }
}

TEST(Folders, DownloadsDesktopAndVideosFollowTheUserDirsFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // user-dirs.dirs, none: no file
    std::string downloads, desktop, videos;  // relative to home, or absolute
  };
  const Case cases[] = {
      {"localised",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\nXDG_VIDEOS_DIR=\"$HOME/Vid\u00e9os\"\n",
       "T\u00e9l\u00e9chargements", "Bureau", "Vid\u00e9os"},
      {"another disk", "XDG_DOWNLOAD_DIR=\"/mnt/disk2/dl\"\nXDG_DESKTOP_DIR=\"/mnt/disk2/desk\"\n", "/mnt/disk2/dl",
       "/mnt/disk2/desk", "Videos"},
      {"no file", std::nullopt, "Downloads", "Desktop", "Videos"},
      {"switched off", "XDG_DOWNLOAD_DIR=\"$HOME/\"\nXDG_DESKTOP_DIR=\"$HOME\"\n", "Downloads", "Desktop", "Videos"},
      {"malformed", "XDG_DOWNLOAD_DIR=Downloads2\nXDG_DESKTOP_DIR=\"Desk\nXDG_VIDEOS_DIR\n", "Downloads", "Desktop",
       "Videos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.file) write(home.config() / "user-dirs.dirs", *c.file);
    // Joining an absolute path replaces the left side, so home()/"/mnt/disk2/dl" compares against
    // /mnt/disk2/dl itself.
    EXPECT_EQ(user_downloads_dir(), home.home() / c.downloads);
    EXPECT_EQ(user_desktop_dir(), home.home() / c.desktop);
    EXPECT_EQ(videos_dir(), home.home() / c.videos);
  }
  // The file is looked for in $XDG_CONFIG_HOME, else in ~/.config.
  TempHome home;
  testing::put_file(home.root() / "elsewhere" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Moved\"\n");
  write(home.config() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Home config\"\n");
  // XDG_CONFIG_HOME takes precedence over ~/.config; clearing it falls back to ~/.config, and with
  // HOME unset no Downloads folder is known.
  home.set_env("XDG_CONFIG_HOME", (home.root() / "elsewhere").string());
  EXPECT_EQ(user_downloads_dir(), home.home() / "Moved");
  home.set_env("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(user_downloads_dir(), home.home() / "Home config");
  home.set_env("HOME", std::nullopt);
  EXPECT_EQ(user_downloads_dir(), std::nullopt);
}

TEST(Folders, NoHomeMeansUnknownPath) {
  TempHome home;
  home.set_env("HOME", std::nullopt);
  home.set_env("XDG_DATA_HOME", std::nullopt);
  auto root = clips_root();
  ASSERT_FALSE(root.ok());
  // Without HOME and XDG_DATA_HOME, both helpers fail with the same "unknown path" text.
  EXPECT_EQ(root.error(), "unknown path");
  auto sub = app_data_subdir("sessions");
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error(), "unknown path");
}

TEST(Folders, DataSubdirCreatesParentsInOneCall) {
  TempHome home;
  auto sub = app_data_subdir("sessions");
  ASSERT_TRUE(sub.ok()) << sub.error();
  // The path is the app identifier folder under data() plus the subfolder, and any missing parents
  // are created.
  EXPECT_EQ(*sub, home.data() / "com.quillbrook.zentrova" / "sessions");
  EXPECT_TRUE(fs::is_directory(*sub));
  auto cfg = app_config_dir();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(*cfg, home.config() / "com.quillbrook.zentrova");
}

TEST(Folders, WatermarkIsA420By124RgbaPng) {
  auto png = watermark_png_bytes();
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // Reads four bytes at an offset as a big-endian unsigned value, the byte order PNG uses for its
  // integer fields.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
  };
  // The 8-byte signature is followed by the IHDR chunk's 4-byte length and 4-byte type, so the
  // type is at 12, the width at 16, the height at 20, and the bit depth and colour type at 24 and
  // 25.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 420u);
  EXPECT_EQ(be32(20), 124u);
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // colour type: RGBA
}

TEST(Folders, WatermarkWrittenOnceAndRepairedWhenChanged) {
  testing::TempDir dir;
  auto p = watermark_png_path(dir.path());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*read_file(*p), watermark_png_bytes());

  // Already there byte for byte: not touched.
  auto old_time = fs::last_write_time(*p) - std::chrono::hours(1);
  fs::last_write_time(*p, old_time);
  ASSERT_TRUE(watermark_png_path(dir.path()).has_value());
  EXPECT_EQ(fs::last_write_time(*p), old_time);

  // Same length, one byte changed: rewritten.
  std::string changed(watermark_png_bytes());
  // The length stays the same, so the check has to compare content and not just size.
  changed[changed.size() / 2] ^= 0x5A;
  write(*p, changed);
  ASSERT_TRUE(watermark_png_path(dir.path()).has_value());
  EXPECT_EQ(*read_file(*p), watermark_png_bytes());
}

TEST(Folders, WatermarkUnwritableGivesNothing) {
  testing::TempDir dir;
  // A folder that does not exist is not created; the call gives no path.
  EXPECT_FALSE(watermark_png_path(dir.path() / "missing" / "folder").has_value());
}

TEST(Folders, ImportPicksFreeNamesAndReusesTheSameFile) {
  testing::TempDir src, media;
  write(src.path() / "clip.mp4", "source-bytes");
  // Another file of another size under the same name: the copy becomes "clip 2.mp4".
  write(media.path() / "clip.mp4", "other");
  auto first = import_one_media_file(src.path() / "clip.mp4", media.path());
  ASSERT_TRUE(first.ok()) << first.error();
  // The existing file differs, so the copy gets the next free name, with " 2" added before the
  // extension; name keeps the source file's name and size_bytes its length, 12 here.
  EXPECT_EQ(first->path, (media.path() / "clip 2.mp4").string());
  EXPECT_EQ(first->name, "clip.mp4");
  EXPECT_EQ(first->size_bytes, 12u);
  // The same file again: its earlier copy is answered, nothing new is made.
  auto again = import_one_media_file(src.path() / "clip.mp4", media.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->path, first->path);
  EXPECT_FALSE(fs::exists(media.path() / "clip 3.mp4"));
  EXPECT_FALSE(fs::exists(media.path() / "clip 2.part"));
}

TEST(Folders, ImportDoesNotTakeADifferentFileOfTheSameSizeForTheSame) {
  testing::TempDir src, media;
  write(src.path() / "clip.mp4", "AAAA");
  write(media.path() / "clip.mp4", "BBBB");
  // Equal sizes are not enough to treat two files as the same; the contents must match, so "AAAA"
  // is copied beside "BBBB".
  auto r = import_one_media_file(src.path() / "clip.mp4", media.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, (media.path() / "clip 2.mp4").string());
  EXPECT_EQ(*read_file(r->path), "AAAA");
  EXPECT_EQ(*read_file(media.path() / "clip.mp4"), "BBBB");
}

TEST(Folders, ImportOfAMissingSourceFails) {
  testing::TempDir media;
  auto r = import_one_media_file(media.path() / "nope.mp4", media.path());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  // The JSON form uses the field name sizeBytes and writes the fields in the order path, name,
  // sizeBytes.
  EXPECT_EQ((ImportedMedia{"p", "n", 3}.to_json().dump()), R"({"path":"p","name":"n","sizeBytes":3})");
}

}  // namespace
}  // namespace zentrova
