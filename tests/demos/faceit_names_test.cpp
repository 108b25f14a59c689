// FACEIT match keys and the naming rule of downloaded demos.
#include <gtest/gtest.h>

#include "demos/faceit.h"

namespace zentrova::demos {
namespace {

// A lowercase 8-4-4-4-12 hex text; the cases below append a two-number suffix to it.
const std::string kU = "0123abcd-4567-89ab-cdef-0123456789ab";

TEST(FaceitKey, Grammar) {
  struct Case {
    std::string text;
    bool ok;
  };
  // From these cases, a key is that text followed by two dash-separated numbers of one to four
  // digits each. Upper-case hex, a wrong group length, a non-hex letter, an extra group or a
  // missing dash all fail.
  const std::vector<Case> cases{
      {kU + "-12-3", true},
      {kU + "-1234-5678", true},
      {kU + "-12345-3", false},
      {kU + "-1-12345", false},
      {kU + "--3", false},
      {kU + "-3", false},
      {kU + "-1a-3", false},
      {"0123ABCD-4567-89ab-cdef-0123456789ab-1-2", false},  // upper case
      {"0123abc-4567-89ab-cdef-0123456789ab-1-2", false},   // 7 digits
      {"0123abcd-4567-89ab-cdef-0123456789abc-1-2", false},
      {"0123abcg-4567-89ab-cdef-0123456789ab-1-2", false},
      {"0123abcd-4567-89ab-cdef-0123-456789ab-1-2", false},  // six parts
      {"0123abcd4567-89ab-cdef-0123456789ab-1-2", false},
      {"", false},
      {"-1-2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_faceit_key(c.text), c.ok) << c.text;
}

TEST(FaceitFileName, KindKeyAndCopyCounter) {
  struct Case {
    std::string name;
    std::optional<std::string> key;
    FaceitArchiveKind kind = FaceitArchiveKind::plain;
  };
  const std::string key = kU + "-12-3";
  // Names need the "1-" prefix and a .dem, .dem.gz or .dem.zst ending in any case. Unlike
  // is_faceit_key, the key here is lowered. One " (n)" copy counter of one to four digits, with
  // its blank, may sit before the extension.
  const std::vector<Case> cases{
      {"1-" + key + ".dem.gz", key, FaceitArchiveKind::gzip},
      {"1-" + key + ".DEM.ZST", key, FaceitArchiveKind::zstd},
      {"1-" + key + ".dem", key, FaceitArchiveKind::plain},
      {"1-0123ABCD-4567-89AB-CDEF-0123456789AB-12-3.dem", key, FaceitArchiveKind::plain},  // key lowered
      {"1-" + key + " (1).dem", key, FaceitArchiveKind::plain},
      {"1-" + key + " (1234).dem.zst", key, FaceitArchiveKind::zstd},
      {"1-" + key + " (12345).dem", std::nullopt},
      {"1-" + key + "(1).dem", std::nullopt},
      {"1-" + key + " (1) (2).dem", std::nullopt},  // only one counter comes off
      {"1-" + key + " ().dem", std::nullopt},
      {"1-" + kU + "-12345-3.dem", std::nullopt},
      {key + ".dem", std::nullopt},  // no "1-"
      {"2-" + key + ".dem", std::nullopt},
      {"1-" + key + ".dem.bz2", std::nullopt},
      {".dem", std::nullopt},
      {".dem.gz", std::nullopt},
      {"1-" + key + "\xff.dem", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto parsed = faceit_file_name(c.name);
    // Whether a name parses must match first; key and kind are compared only for names that do.
    ASSERT_EQ(parsed.has_value(), c.key.has_value()) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->key, *c.key) << c.name;
    EXPECT_EQ(parsed->kind, c.kind) << c.name;
  }
}

}  // namespace
}  // namespace zentrova::demos
