// The studio's access guard, the media list, the extension filter, the start-up scope and the
// audio request's ranges.
#include <gtest/gtest.h>

#include <fstream>

#include "core/folders.h"
#include "core/fs.h"
#include "studio/audio_extract.h"
#include "studio/media_access.h"
#include "support/temp_home.h"

namespace zentrova::studio {
namespace {

using zentrova::testing::TempHome;

// Creates any missing parent folders, then writes a one-byte file so the path exists as a regular
// file; the temporary stream closes at the end of the statement, before any check reads it.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Members are built in declaration order, so the temporary home exists before the clips root, the
// studio media folder and the media list file are looked up; each lookup is dereferenced and must
// succeed. The outside folder lies in the home but under none of those places.
struct Places {
  TempHome home;
  fs::path clips = *clips_root();
  fs::path media = *studio_media_dir();
  fs::path list = *studio_media_list_file();
  fs::path outside = home.root() / "outside";
};

TEST(StudioGuard, AcceptsFilesInTheThreePlacesOnly) {
  Places p;
  touch(p.clips / "a.mp4");
  touch(p.clips / "sub" / "b.mp4");
  touch(p.media / "intro.mp3");
  touch(p.outside / "listed.mp4");
  touch(p.outside / "unlisted.mp4");
  touch(p.home.root() / "clipsX" / "c.mp4");
  // One link outside points into the clips root, and the next link inside the clips root points
  // outside: the guard must judge each by its target.
  fs::create_symlink(p.clips / "a.mp4", p.outside / "link.mp4");
  fs::create_symlink(p.outside / "unlisted.mp4", p.clips / "escape.mp4");
  // The list names only listed.mp4, so unlisted.mp4 in the same folder stays outside.
  ASSERT_TRUE(write_file(p.list, "[\"" + (p.outside / "listed.mp4").string() + "\"]").ok());

  const struct {
    fs::path path;
    std::optional<fs::path> answer;  // nothing: "mediaNotFound"
  } rows[] = {
      {p.clips / "a.mp4", p.clips / "a.mp4"},
      {p.clips / "sub" / ".." / "sub" / "b.mp4", p.clips / "sub" / "b.mp4"},
      {p.media / "intro.mp3", p.media / "intro.mp3"},
      {p.outside / "listed.mp4", p.outside / "listed.mp4"},
      {p.outside / "link.mp4", p.clips / "a.mp4"},  // a link into the clips root: its target
      {p.clips / "escape.mp4", std::nullopt},      // a link out of it
      {p.outside / "unlisted.mp4", std::nullopt},
      {p.clips / "sub", std::nullopt},  // a folder
      {p.clips / "missing.mp4", std::nullopt},
      {p.home.root() / "clipsX" / "c.mp4", std::nullopt},
      {"", std::nullopt},
      {"relative.mp4", std::nullopt},
  };
  // The expected path also goes through fs::canonical, so the ".." step collapses and link.mp4
  // must answer clips/a.mp4.
  for (const auto& r : rows) {
    auto got = checked_studio_path(r.path.string());
    if (r.answer) {
      ASSERT_TRUE(got.ok()) << r.path;
      EXPECT_EQ(*got, fs::canonical(*r.answer)) << r.path;
    } else {
      ASSERT_FALSE(got.ok()) << r.path;
      EXPECT_EQ(got.error(), "mediaNotFound") << r.path;
    }
  }
}

// The folders b and bc share a text prefix, so a check on text alone would put bc/x.mp4 under b. A
// folder given as an error, or one that does not exist, contains nothing.
TEST(StudioGuard, PathUnderComparesWholeComponents) {
  TempHome home;
  fs::create_directories(home.root() / "a" / "b");
  fs::create_directories(home.root() / "a" / "bc");
  const fs::path root = fs::canonical(home.root());
  EXPECT_TRUE(path_under(root / "a" / "b" / "x.mp4", Result<fs::path>(home.root() / "a" / "b")));
  EXPECT_TRUE(path_under(root / "a" / "b", Result<fs::path>(home.root() / "a" / "b")));
  EXPECT_FALSE(path_under(root / "a" / "bc" / "x.mp4", Result<fs::path>(home.root() / "a" / "b")));
  EXPECT_FALSE(path_under(root / "a" / "b" / "x.mp4", Result<fs::path>(error("unknown path"))));
  EXPECT_FALSE(path_under(root / "a" / "b" / "x.mp4", Result<fs::path>(home.root() / "missing")));
}

// Only a JSON array of strings with nothing but whitespace around it parses. Trailing text, a
// second array, a number element, an object, a bare string and empty text all give no list, which
// differs from an empty array.
TEST(StudioGuard, MediaListIsReadStrictly) {
  const struct {
    const char* text;
    std::optional<std::vector<fs::path>> list;
  } rows[] = {
      {"[\"/a.mp4\", \"/b c.mp3\"]", std::vector<fs::path>{"/a.mp4", "/b c.mp3"}},
      {" \r\n\t[]\n ", std::vector<fs::path>{}},
      {"[\"/a.mp4\"] x", std::nullopt},
      {"[\"/a.mp4\"][]", std::nullopt},
      {"[\"/a.mp4\", 3]", std::nullopt},
      {"{\"a\": \"/a.mp4\"}", std::nullopt},
      {"\"/a.mp4\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_media_list(r.text), r.list) << r.text;
}

// Trailing text refuses the whole list instead of reading it up to the error, so the path it names
// is refused too.
TEST(StudioGuard, AnUnreadableListAcceptsNothing) {
  Places p;
  touch(p.outside / "listed.mp4");
  ASSERT_TRUE(write_file(p.list, "[\"" + (p.outside / "listed.mp4").string() + "\"] trailing").ok());
  EXPECT_TRUE(studio_media_list().empty());
  EXPECT_EQ(checked_studio_path((p.outside / "listed.mp4").string()).error(), "mediaNotFound");
}

// Only the last extension counts, compared in lower case: a.b.flac and a.Wav pass, a.mp3.txt does
// not. A name that is only an extension, a trailing dot, or a dot in a folder name all fail.
TEST(StudioMediaExtension, LowerCasedLastExtensionOfTheName) {
  const std::vector<std::string> audio = {"mp3", "m4a", "aac", "wav", "flac"};
  const struct {
    const char* path;
    bool ok;
  } rows[] = {
      {"/x/intro.mp3", true}, {"/x/INTRO.MP3", true},     {"/x/a.b.flac", true}, {"/x/a.mp3.txt", false},
      {"/x/mp3", false},      {"/x/.mp3", false},         {"/x/a.", false},      {"/x.mp3/a", false},
      {"/x/a.mp4", false},    {"/x/a.Wav", true},
  };
  for (const auto& r : rows) EXPECT_EQ(has_media_extension(r.path, audio), r.ok) << r.path;
}

// The media folder joins with its subfolders, each listed file joins alone. other.mp4 beside
// listed.mp4 stays out, and a listed path that does not exist does not stop the rest.
TEST(StudioStartup, MediaFolderAndListedFilesJoinTheScope) {
  Places p;
  touch(p.media / "sub" / "song.mp3");
  touch(p.outside / "listed.mp4");
  touch(p.outside / "other.mp4");
  ASSERT_TRUE(write_file(p.list, "[\"" + (p.outside / "listed.mp4").string() + "\", \"/no/such/file.mp4\"]").ok());
  host::App app = host::App::create(host::App::Options{1, 1});
  allow_studio_media(app);
  EXPECT_TRUE(app.asset_scope().is_allowed(p.media / "sub" / "song.mp3"));
  EXPECT_TRUE(app.asset_scope().is_allowed(p.outside / "listed.mp4"));
  EXPECT_FALSE(app.asset_scope().is_allowed(p.outside / "other.mp4"));
}

TEST(AudioRequest, AcceptedRanges) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double from, to;
    std::uint32_t rate, channels;
    bool ok;
  } rows[] = {
      {10, 70, 48000, 2, true},          {10, 70.000001, 48000, 2, false}, {5, 5, 48000, 1, false},
      {-0.001, 1, 48000, 1, false},      {0, inf, 48000, 1, false},        {nan, 1, 48000, 1, false},
      {0, 1, 7999, 1, false},            {0, 1, 8000, 1, true},            {0, 1, 192000, 2, true},
      {0, 1, 192001, 1, false},          {0, 1, 44100, 0, false},          {0, 1, 44100, 3, false},
      {2, 1, 44100, 1, false},
      // Spans written as zero would be no limit at all; the bound holds whatever the numbers.
      {0, 1e-9, 48000, 1, false},        {0, 4e-7, 48000, 1, false},       {5, 5.0000004, 48000, 1, false},
      {0, 1e-6, 48000, 1, true},         {0, 5e-324, 48000, 1, false},     {-inf, 1, 48000, 1, false},
      {nan, nan, 48000, 1, false},       {1, nan, 48000, 1, false},        {-5, -1, 48000, 1, false},
      {0, 1e308, 48000, 1, false},       {1e308, 1.7e308, 48000, 1, false}, {0, 60.0000001, 48000, 1, false},
      {1e15, 1e15 + 60, 48000, 1, true}, {1e15, 1e15 + 60.25, 48000, 1, false},
  };
  // The path "p" names no file, yet rows pass, so this check judges only the numbers.
  for (const auto& r : rows) {
    EXPECT_EQ(audio_request_in_range(AudioRequest{"p", r.from, r.to, r.rate, r.channels}), r.ok)
        << r.from << ".." << r.to << " " << r.rate << " " << r.channels;
  }
}

// The seek is the start, 1.5, and the length is 3.25 - 1.5 = 1.75, both printed with six decimals.
// The input is read only through the file protocol and the listed formats. The first audio stream
// goes to standard output as interleaved 32-bit little-endian floats, and the path with a space
// stays one argument.
TEST(AudioRequest, FfmpegArguments) {
  EXPECT_EQ(audio_extract_args("/v/a b.wav", 1.5, 3.25, 44100, 2),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-ss", "1.500000", "-t",
                                      "1.750000", "-protocol_whitelist", "file", "-format_whitelist",
                                      "mov,mp4,matroska,webm,mp3,aac,wav,flac", "-i", "file:/v/a b.wav", "-map",
                                      "0:a:0", "-vn", "-ac", "2", "-ar", "44100", "-f", "f32le", "pipe:1"}));
}

}  // namespace
}  // namespace zentrova::studio
