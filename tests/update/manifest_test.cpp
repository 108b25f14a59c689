// The update manifest: the entry of this platform, the flat form, refusals; semantic-version
// precedence.
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace zentrova::update {
namespace {

TEST(SemVer, PrecedenceFollowsSemanticVersioning) {
  // Each version ranks below the next.
  const char* ordered[] = {"0.8.0",       "0.8.1-alpha", "0.8.1-alpha.1", "0.8.1-alpha.beta", "0.8.1-beta",
                           "0.8.1-beta.2", "0.8.1-beta.11", "0.8.1-rc.1",    "0.8.1",            "0.9.0",
                           "0.10.0",      "1.0.0"};
  // Checks each neighbouring pair in both directions; the list covers numeric pre-release parts
  // ranking numerically (beta.2 before beta.11), numeric before alphanumeric (alpha.1 before
  // alpha.beta), any pre-release below its release, and 0.9.0 below 0.10.0.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
    auto a = SemVer::parse(ordered[i]);
    auto b = SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(a->compare(*b), 0);
    EXPECT_GT(b->compare(*a), 0);
  }
  // A leading v is accepted, and build metadata after + does not count in comparison.
  EXPECT_EQ(SemVer::parse("v1.2.3+build.7")->compare(*SemVer::parse("1.2.3")), 0);
  // text() drops an uppercase V prefix as well and keeps the pre-release.
  EXPECT_EQ(SemVer::parse("V1.2.3-rc.1")->text(), "1.2.3-rc.1");
  // Refused: too few or too many parts, a leading zero in a number or in a numeric pre-release
  // part, an empty pre-release or build, a non-numeric part, and a leading minus.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "1.2.3+", "-1.2.3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SemVer::parse(bad).has_value());
  }
}

TEST(Manifest, PicksThisPlatformsEntry) {
  const std::string text = R"({"version":"v0.9.0","notes":"Fixes","pub_date":"2025-01-02T03:04:05Z",
    "platforms":{"linux-x86_64":{"url":"https://d.example/x64.tar.gz","signature":"S1"},
                 "linux-aarch64":{"url":"https://d.example/arm.tar.gz","signature":"S2"}}})";
  // The aarch64 entry is chosen although x86_64 comes first, and the version loses its v prefix.
  auto e = parse_manifest(text, "linux-aarch64");
  ASSERT_TRUE(e) << e.error().text;
  EXPECT_EQ(e->version, "0.9.0");
  EXPECT_EQ(e->notes, "Fixes");
  EXPECT_EQ(e->pub_date, "2025-01-02T03:04:05Z");
  EXPECT_EQ(e->url, "https://d.example/arm.tar.gz");
  EXPECT_EQ(e->signature, "S2");
  // raw keeps the whole parsed document, not only the chosen entry.
  EXPECT_EQ(e->raw["platforms"].size(), 2u);

  // Without a platforms object, the top-level url and signature serve any platform key, and a
  // missing notes field stays empty rather than defaulting.
  auto flat = parse_manifest(R"({"version":"1.0.0","url":"https://d.example/a","signature":"S"})", "linux-x86_64");
  ASSERT_TRUE(flat) << flat.error().text;
  EXPECT_EQ(flat->url, "https://d.example/a");
  EXPECT_FALSE(flat->notes.has_value());
  // On this build the platform key begins with linux-.
  EXPECT_EQ(platform_key().rfind("linux-", 0), 0u);
}

TEST(Manifest, Refusals) {
  struct Case {
    const char* text;
    UpdateErrorKind kind;
  } cases[] = {
      {"[]", UpdateErrorKind::manifest},
      {"{", UpdateErrorKind::manifest},
      {R"({"platforms":{}})", UpdateErrorKind::manifest},
      {R"({"version":"nine","platforms":{}})", UpdateErrorKind::manifest},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       UpdateErrorKind::no_platform},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})", UpdateErrorKind::manifest},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":""}}})", UpdateErrorKind::manifest},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":"u"}})", UpdateErrorKind::manifest},
  };
  // Every case is parsed for linux-x86_64, so only an entry that is absent for that key gives
  // no_platform; a broken entry, an empty signature, a missing or invalid version, or a non-object
  // document gives manifest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = parse_manifest(c.text, "linux-x86_64");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, c.kind);
  }
}

}  // namespace
}  // namespace zentrova::update
