// Picking, dropping and demo links: the file name rule, the link grammar, the folder search and
// the pending link.
#include <gtest/gtest.h>

#include <fstream>

#include "demos/sources.h"
#include "demos/steam_tree.h"
#include "support/temp_home.h"

namespace zentrova::demos {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;

void write(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

TEST(DemoFileName, Rule) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases{
      {"match.dem", true},
      {"MATCH.DEM", true},
      {"a b (2) \u00e9t\u00e9.Dem", true},
      {std::string(196, 'a') + ".dem", true},   // 200 bytes
      {std::string(197, 'a') + ".dem", false},  // 201 bytes
      {"", false},
      {".dem", false},
      {".hidden.dem", false},
      {"a..b.dem", false},
      {"../x.dem", false},
      {"dir/x.dem", false},
      {"x.dem.gz", false},
      {"x.demo", false},
      {"c:x.dem", false},
      {"a\\b.dem", false},
      {"a|b.dem", false},
      {"a?.dem", false},
      {"a*.dem", false},
      {"a\"b.dem", false},
      {"a<b>.dem", false},
      {std::string("a\0b.dem", 7), false},
      {"tab\t.dem", false},
      {"del\x7f.dem", false},
      {"c1\xc2\x85.dem", false},   // U+0085
      {"nb\xc2\xa0.dem", true},    // U+00A0 is fine
      {"bad\xff.dem", false},      // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(is_demo_file_name(c.name), c.ok) << c.name;
}

TEST(DemoLink, Grammar) {
  const std::string player = "76561198000000001";
  const std::string ok = "zentrova://demo?name=match.dem&size=10&round=7&player=" + player;
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases{
      {ok, true},
      {"zentrova://demo/any/path?player=" + player + "&round=%2B7&size=+10&name=match.dem", false},  // '+' is a blank
      {"zentrova://demo/any/path?player=" + player + "&round=%2B7&size=%2B10&name=match.dem", true},
      {"ZENTROVA://demo?name=match.dem&size=10&round=7&player=" + player, true},  // schemes have no case
      {"zentrova://DEMO?name=match.dem&size=10&round=7&player=" + player, false},
      {"zentrova://other?name=match.dem&size=10&round=7&player=" + player, false},
      {"http://demo?name=match.dem&size=10&round=7&player=" + player, false},
      {"zentrova:demo?name=match.dem&size=10&round=7&player=" + player, false},
      {ok + "&round=0", false},
      {ok + "&round=201", false},
      {ok + "&round=200", true},
      {ok + "&round=4294967297", false},
      {ok + "&size=0", false},
      {ok + "&size=-5", false},
      {ok + "&size=18446744073709551616", false},
      {ok + "&size=18446744073709551615", true},
      {ok + "&player=7656119800000000", false},      // 16 digits
      {ok + "&player=765611980000000012", false},    // 18 digits
      {ok + "&player=7656119800000000x", false},
      {ok + "&player=" + player + "&player=bad", false},  // the last one counts
      {ok + "&player=bad&player=" + player, true},
      {ok + "&name=..%2Fescape.dem", false},
      {ok + "&name=a%2Fb.dem", false},
      {ok + "&name=.dem", false},
      {ok + "&extra=1&&", true},
      {"zentrova://demo?name=match.dem&size=10&round=7", false},
      {"zentrova://demo:abc?name=match.dem&size=10&round=7&player=" + player, false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_demo_link(c.text).has_value(), c.ok) << c.text;

  auto link = parse_demo_link("zentrova://demo?name=my+match%20%C3%A9.dem&size=%2B42&round=+9&player=" + player);
  ASSERT_FALSE(link);  // "round=+9": the '+' reads as a blank
  link = parse_demo_link("zentrova://demo?name=my+match%20%C3%A9.dem&size=%2B42&round=%2B9&player=" + player);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->name, "my match \u00e9.dem");
  EXPECT_EQ(link->size, 42u);
  EXPECT_EQ(link->round, 9u);
  EXPECT_EQ(link->player, player);
  // A '%' without two hexadecimal digits stays; invalid UTF-8 becomes U+FFFD.
  link = parse_demo_link("zentrova://demo?name=100%25%zz%FF.dem&size=1&round=1&player=" + player);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->name, "100%%zz\ufffd.dem");
}

// A link's name is shown to the user: one holding a character that is not seen (any
// default-ignorable code point: the bidirectional controls above all, which can make
// "evil\u202Emed.exe.dem" read otherwise, and the fillers that make "\u3164.dem" show as ".dem")
// is refused, while visible letters of any script pass.
TEST(DemoLink, NamesWithInvisibleCharactersAreRefused) {
  const std::string rest = "&size=10&round=7&player=76561198000000001";
  const std::pair<const char*, bool> rows[] = {
      {"evil%E2%80%AEgnp.dem", false},        // U+202E right-to-left override
      {"a%E2%80%AAb.dem", false},             // U+202A left-to-right embedding
      {"a%E2%80%ACb.dem", false},             // U+202C pop directional formatting
      {"a%E2%81%A7b.dem", false},             // U+2067 right-to-left isolate
      {"a%E2%81%A9b.dem", false},             // U+2069 pop directional isolate
      {"a%E2%80%8Fb.dem", false},             // U+200F right-to-left mark
      {"a%D8%9Cb.dem", false},                // U+061C Arabic letter mark
      {"a%E2%80%8Bb.dem", false},             // U+200B zero width space
      {"a%E2%81%A0b.dem", false},             // U+2060 word joiner
      {"%EF%BB%BFa.dem", false},              // U+FEFF byte order mark
      {"a%C2%ADb.dem", false},                // U+00AD soft hyphen
      {"a%F3%A0%81%81b.dem", false},          // U+E0041 tag letter
      {"a%E2%80%A8b.dem", false},             // U+2028 line separator
      {"a%E2%80%A9b.dem", false},             // U+2029 paragraph separator
      {"%E3%85%A4.dem", false},               // U+3164 Hangul filler: shows as ".dem"
      {"a%E1%85%9Fb.dem", false},             // U+115F Hangul choseong filler
      {"a%E1%85%A0b.dem", false},             // U+1160 Hangul jungseong filler
      {"a%EF%BE%A0b.dem", false},             // U+FFA0 halfwidth Hangul filler
      {"a%EF%B8%8Fb.dem", false},             // U+FE0F variation selector 16
      {"a%F3%A0%84%80b.dem", false},          // U+E0100 variation selector 17
      {"a%E1%A0%8Bb.dem", false},             // U+180B Mongolian free variation selector
      {"a%CD%8Fb.dem", false},                // U+034F combining grapheme joiner
      {"a%E2%81%A5b.dem", false},             // U+2065, reserved as default-ignorable
      {"%E3%85%A3%ED%95%9C.dem", true},       // Hangul letters that show
      {"gg%F0%9F%98%80.dem", true},           // an emoji without a selector
      {"%D9%85%D8%A8%D8%A7%D8%B1%D8%A7%D8%A9.dem", true},  // Arabic letters
      {"%E8%A9%A6%E5%90%88.dem", true},                     // CJK
      {"caf%C3%A9 final.dem", true},
  };
  for (const auto& [name, ok] : rows) {
    SCOPED_TRACE(name);
    const auto link = parse_demo_link(std::string("zentrova://demo?name=") + name + rest);
    EXPECT_EQ(link.has_value(), ok);
  }
}

TEST(DroppedDemo, FirstFolderWithTheExactSizeWins) {
  TempDir dir;
  const fs::path replays = dir.path() / "replays", downloads = dir.path() / "Downloads";
  write(replays / "m.dem", 100);
  write(downloads / "m.dem", 100);
  write(downloads / "only.dem", 50);
  write(downloads / "empty.dem", 0);
  const std::vector<fs::path> folders{replays, downloads};
  EXPECT_EQ(find_dropped_demo("m.dem", 100, folders), replays / "m.dem");
  EXPECT_EQ(find_dropped_demo("m.dem", 101, folders), std::nullopt);
  EXPECT_EQ(find_dropped_demo("only.dem", 50, folders), downloads / "only.dem");
  EXPECT_EQ(find_dropped_demo("empty.dem", 0, folders), std::nullopt);
  EXPECT_EQ(find_dropped_demo("m.dem", 100, {}), std::nullopt);
  fs::create_directories(dir.path() / "folder.dem");
  EXPECT_EQ(find_dropped_demo("folder.dem", 4096, folders), std::nullopt);
  // A name that would leave the folder is refused before any path is built.
  write(dir.path() / "outside.dem", 10);
  EXPECT_EQ(find_dropped_demo("../outside.dem", 10, folders), std::nullopt);

  DemoMovie movie;
  auto entry = open_dropped_demo(movie, "m.dem", 100, folders);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "m.dem");
  EXPECT_EQ(entry->size_bytes, 100u);
  EXPECT_EQ(find_demo(movie, entry->demo_id).value(), replays / "m.dem");
  EXPECT_EQ(open_dropped_demo(movie, "m.dem", 99, folders).error(), DemoError::dropped_not_found);
}

TEST(DroppedDemo, SearchesReplaysDownloadsAndDesktopOfTheHome) {
  TempHome home;
  auto tree = testing::make_steam_tree(home);
  tree.install_game(1);
  const fs::path replays = tree.content_dir(1) / "replays";
  fs::create_directories(replays);
  EXPECT_EQ(dropped_search_dirs(), (std::vector<fs::path>{replays, home.home() / "Downloads", home.home() / "Desktop"}));
  write(home.home() / "Desktop" / "d.dem", 3);
  DemoMovie movie;
  EXPECT_TRUE(open_dropped_demo(movie, "d.dem", 3, dropped_search_dirs()));
  // Links are not looked for on the Desktop.
  EXPECT_EQ(demo_search_dirs(cs2_replays_dir()), (std::vector<fs::path>{replays, home.home() / "Downloads"}));
  home.set_env("HOME", std::nullopt);
  EXPECT_EQ(downloads_dir(), std::nullopt);
}

TEST(PickedDemo, ExtensionAndFileChecks) {
  TempDir dir;
  DemoMovie movie;
  write(dir.path() / "UPPER.DEM", 7);
  write(dir.path() / "notademo.txt", 7);
  fs::create_directories(dir.path() / "folder.dem");
  auto entry = accept_picked_demo(movie, dir.path() / "UPPER.DEM");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "UPPER.DEM");
  EXPECT_EQ(entry->size_bytes, 7u);
  for (const fs::path& bad : {dir.path() / "notademo.txt", dir.path() / "folder.dem", dir.path() / "gone.dem",
                              fs::path("\\\\server\\share\\x.dem")}) {
    EXPECT_EQ(accept_picked_demo(movie, bad).error(), DemoError::demo_not_found) << bad;
  }
}

TEST(PendingLink, StoredFoundOrNotAndTakenOnce) {
  TempDir dir;
  write(dir.path() / "m.dem", 10);
  DemoMovie movie;
  EXPECT_EQ(take_demo_link(movie), nullptr);
  store_demo_link(movie, {"m.dem", "76561198000000001", 10, 3}, {dir.path()});
  store_demo_link(movie, {"m.dem", "76561198000000002", 10, 4}, {dir.path()});  // replaces the first
  Json taken = take_demo_link(movie);
  ASSERT_TRUE(taken.is_object());
  EXPECT_EQ(taken["player"], "76561198000000002");
  EXPECT_EQ(taken["round"], 4);
  EXPECT_EQ(find_demo(movie, taken["demoId"].get<std::string>()).value(), dir.path() / "m.dem");
  EXPECT_EQ(take_demo_link(movie), nullptr);

  store_demo_link(movie, {"m.dem", "76561198000000001", 11, 3}, {dir.path()});  // wrong size: not found
  EXPECT_EQ(take_demo_link(movie).dump(),
            R"({"demoId":null,"name":"m.dem","player":"76561198000000001","round":3})");
}

}  // namespace
}  // namespace zentrova::demos
