// Names as people say them, game ids from process names, Unicode trimming, and the KeyValues
// reader with Steam's real files.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "gsi/detection.h"
#include "gsi/dota2_handler.h"
#include "gsi/steam.h"
#include "gsi/text.h"
#include "gsi/vdf.h"
#include "platform/processes.h"
#include "support/temp_home.h"

namespace zentrova::gsi {
namespace {

// Known mode prefixes are dropped, a few short names map to fixed titles (dust2 becomes Dust II),
// and the rest is split at underscores with empty pieces skipped and each word capitalised; an
// unknown prefix such as xyz stays as a word.
TEST(MapDisplayName, Table) {
  std::pair<const char*, const char*> rows[] = {
      {"de_dust2", "Dust II"}, {"dust2", "Dust II"},        {"de_vertigo", "Vertigo"},
      {"cs_office", "Office"}, {"xyz_de_map", "Xyz De Map"}, {"de__x", "X"},
      {"workshop_map", "Workshop Map"}, {"ar_baggage", "Baggage"}, {"de_ancient", "Ancient"},
      {"gd_rialto", "Rialto"}, {"dz_blacksite", "Blacksite"}, {"", ""}, {"___", ""},
      {"de_\xC3\x9F" "ad", "SSad"},  // full upper-casing: one character becomes two
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(map_display_name(in), out) << in;
}

TEST(HeroDisplayName, Table) {
  // The npc_dota_hero_ prefix is stripped even when it repeats, and each underscore-separated word
  // is capitalised without splitting joined names.
  EXPECT_EQ(hero_display_name("npc_dota_hero_antimage"), "Antimage");
  EXPECT_EQ(hero_display_name("npc_dota_hero_skeleton_king"), "Skeleton King");
  EXPECT_EQ(hero_display_name("npc_dota_hero_queenofpain"), "Queenofpain");
  EXPECT_EQ(hero_display_name("npc_dota_hero_npc_dota_hero_lina"), "Lina");
  // A streak of 1 has no label, and 9 is shown as RAMPAGE.
  EXPECT_EQ(streak_label(1), std::nullopt);
  EXPECT_EQ(streak_label(4), "ULTRA KILL");
  EXPECT_EQ(streak_label(9), "RAMPAGE");
}

TEST(GameIdForExe, Table) {
  // Matching ignores case and trims Unicode blanks, but needs the whole name: no extra suffix, no
  // path, and no missing .exe.
  std::pair<const char*, std::optional<std::string>> rows[] = {
      {"CS2.EXE", "cs2"},
      {"Cs2.Exe", "cs2"},
      {" cs2.exe ", "cs2"},
      {"\xC2\xA0" "cs2.exe\xE3\x80\x80", "cs2"},  // Unicode blanks
      {"cs2", std::nullopt},
      {"cs2.exe.bak", std::nullopt},
      {"R5Apex_DX12.exe", "apex"},
      {"League of Legends.exe", "lol"},
      {"\xE2\x84\xAA" "ocketleague.exe", std::nullopt},
      {"roc\xE2\x84\xAA" "etleague.exe", "rocketleague"},  // the Kelvin sign lower-cases to k
      {"C:\\Games\\cs2.exe", std::nullopt},                 // no path stripping here
      {"", std::nullopt},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(game_id_for_exe(in), out) << in;
  // Native Linux process names match without an extension, but a shell script's name does not.
  EXPECT_EQ(game_id_for_process("cs2"), "cs2");  // the native Linux build
  EXPECT_EQ(game_id_for_process("dota2"), "dota2");
  EXPECT_EQ(game_id_for_process("cs2.sh"), std::nullopt);
}

TEST(ProcessNames, TakeTheBaseNameAfterEitherSeparator) {
  // Either a backslash or a slash ends the folder part; a bare name is returned unchanged.
  EXPECT_EQ(platform::command_base_name("Z:\\steam\\bin\\win64\\dota2.exe"), "dota2.exe");
  EXPECT_EQ(platform::command_base_name("C:/Games/bin/win64/dota2.exe"), "dota2.exe");
  EXPECT_EQ(platform::command_base_name("/opt/game/cs2"), "cs2");
  EXPECT_EQ(platform::command_base_name("cs2.exe"), "cs2.exe");
}

TEST(Text, TrimLossyAndHex) {
  // The multi-byte blanks at both ends are trimmed along with ASCII ones, while the inner space
  // stays.
  EXPECT_EQ(trim_unicode("\xE2\x80\xA8 x y\t\xC2\x85"), "x y");
  EXPECT_TRUE(is_blank("  \t\n"));
  EXPECT_FALSE(is_blank(" a "));
  // Each invalid byte and each truncated sequence becomes one replacement character.
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // The string is built with an explicit length, so the zero byte counts; each byte gives two
  // lowercase digits.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Vdf, ReadsSteamsRealFiles) {
  auto text = read_file(zentrova::testing::shared_dir() / "realdata/steam/registry_linux_with_apps_no_steampath.vdf");
  ASSERT_TRUE(text);
  auto tree = parse_vdf(*text);
  ASSERT_TRUE(tree) << tree.error();
  const VdfNode* lang = tree->path({"Registry", "HKCU", "Software", "Valve", "Steam", "language"});
  ASSERT_TRUE(lang);
  EXPECT_EQ(lang->value, "english");
  // Path lookups match keys without regard to case.
  const VdfNode* mods = tree->path({"registry", "hkcu", "software", "valve", "steam", "SourceModInstallPath"});
  ASSERT_TRUE(mods);
  EXPECT_EQ(mods->value, "/home/user/.local/share/Steam/steamapps\\sourcemods");  // a lone backslash stays
  EXPECT_FALSE(tree->path({"Registry", "HKCU", "Software", "Valve", "Steam", "SteamPath"}));

  auto libs = read_file(zentrova::testing::shared_dir() / "realdata/steam/libraryfolders_windows_two_libs.vdf");
  ASSERT_TRUE(libs);
  // Library paths come back in file order.
  auto paths = steam_library_paths(*libs);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].string(), "C:\\Program Files (x86)\\Steam");
  EXPECT_EQ(paths[1].string(), "E:\\SteamLibrary");
}

TEST(Vdf, RejectsMalformedText) {
  const char* rows[] = {
      "\"a\" {",            // unclosed block
      "\"a\" \"b",          // unterminated string
      "}",                  // stray close
      "\"a\"",              // key without value
      "\"a\" { \"b\" }",    // key without value inside
  };
  // Each row has an unclosed block, an unterminated string, a stray close, or a key without a
  // value.
  for (const char* r : rows) EXPECT_FALSE(parse_vdf(r)) << r;
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "\"k\" { ";
  for (int i = 0; i < 100; ++i) deep += "} ";
  // A hundred nested blocks are refused as too deep even though they are balanced.
  EXPECT_FALSE(parse_vdf(deep));
  // A malformed library file gives an empty list rather than an error.
  EXPECT_TRUE(steam_library_paths("\"libraryfolders\" {").empty());
  auto ok = parse_vdf("// comment\n\"a\" { b c [$WIN32] \"d\" \"e \\\"q\\\" \\\\\" }");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->path({"a", "b"})->value, "c");
  EXPECT_EQ(ok->path({"a", "d"})->value, "e \"q\" \\");
}

}  // namespace
}  // namespace zentrova::gsi
