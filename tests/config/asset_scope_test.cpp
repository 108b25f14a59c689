/*
 * Tests `AssetScope`: first its glob matcher on its own (`**` across folders, `*` and `?` within
 * one segment, backslash escapes, `escape_literal` round trips, long inputs), then scopes built
 * over real files. The file tests check directory, flat-directory, single-file and pattern
 * permissions, and show that paths are resolved through ".." and symbolic links before they are
 * matched. Each file test gets a fresh temporary tree from the `AssetScopeFiles` fixture.
 */
#include "host/asset_scope.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/temp_home.h"

namespace zentrova::host {
namespace {

TEST(GlobMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"/v/Zentrova/**", "/v/Zentrova/a.mp4", true},
      {"/v/Zentrova/**", "/v/Zentrova/x/y/z.jpg", true},
      {"/v/Zentrova/**", "/v/Zentrova", true},  // the folder itself
      {"/v/Zentrova/**", "/v/Zentrova2/a.mp4", false},
      {"/v/Zentrova/**", "/v/a.mp4", false},
      {"/v/Zentrova/*", "/v/Zentrova/a.mp4", true},
      {"/v/Zentrova/*", "/v/Zentrova/x/a.mp4", false},
      {"/v/*.mp4", "/v/a.mp4", true},
      {"/v/*.mp4", "/v/a.mp4.jpg", false},
      {"/v/*.mp4", "/v/x/a.mp4", false},
      {"/v/?.mp4", "/v/a.mp4", true},
      {"/v/?.mp4", "/v/ab.mp4", false},
      {"/v/?", "/v//", false},
      {"/a/**/b", "/a/b", true},  // "/**/" spans zero folders
      {"/a/**/b", "/a/x/y/b", true},
      {"/a/**/b", "/a/xb", false},
      // A "**" followed by a "*": the single star must not block the deep one.
      {"/a/**/b/*.txt", "/a/x/b/y/b/z.txt", true},
      {"/a/**/b/*.txt", "/a/x/b/y/z.txt", false},
      {"/a/*/**", "/a/x/y", true},
      {"/a/\\*/f", "/a/*/f", true},  // escaped star is literal
      {"/a/\\*/f", "/a/x/f", false},
      {"/a/\\?", "/a/?", true},
      {"/a/\\?", "/a/b", false},
      {"", "", true},
      {"", "/a", false},
      {"/a", "", false},
      {"**", "/anything/at/all", true},
      {"/exact/file.mp4", "/exact/file.mp4", true},
      {"/exact/file.mp4", "/exact/file.mp", false},
  };
  // The pattern and text are streamed into the failure message so a failing row of the table
  // identifies itself.
  for (const auto& c : cases) EXPECT_EQ(AssetScope::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(GlobMatch, EscapedLiteralMatchesOnlyItself) {
  for (const char* p : {"/v/we*ird/a?b\\c", "/plain/path", "/**/"}) {
    // Escaping any text, glob characters and backslashes included, must give a pattern that
    // matches exactly that text.
    EXPECT_TRUE(AssetScope::glob_match(AssetScope::escape_literal(p), p)) << p;
  }
  EXPECT_FALSE(AssetScope::glob_match(AssetScope::escape_literal("/v/*"), "/v/x"));
}

TEST(GlobMatch, LongPathsAndManyStarsStayFast) {
  const std::string text = "/" + std::string(3000, 'a') + "/b";
  // The text is 3000 'a's with no 'c', so this must fail. A matcher that retried every split point
  // for each of the ten stars would take far too long; the test relies on the run finishing.
  EXPECT_FALSE(AssetScope::glob_match("/*a*a*a*a*a*a*a*a*a*a*c", text));
  EXPECT_TRUE(AssetScope::glob_match("/**a**a**a**a**a/b", text));
}

class AssetScopeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path();
    ASSERT_TRUE(ensure_dir(root / "scope" / "sub").ok());
    ASSERT_TRUE(write_file(root / "scope" / "a.mp4", "a").ok());
    ASSERT_TRUE(write_file(root / "scope" / "sub" / "b.mp4", "b").ok());
    ASSERT_TRUE(write_file(root / "secret.txt", "s").ok());
    ASSERT_TRUE(write_file(root / "other.mp4", "o").ok());
  }
  testing::TempDir dir;
  std::filesystem::path root;
};

TEST_F(AssetScopeFiles, DirectoryRecursiveAndFlat) {
  AssetScope deep;
  deep.allow_directory(root / "scope", true);
  EXPECT_TRUE(deep.is_allowed(root / "scope" / "a.mp4"));
  EXPECT_TRUE(deep.is_allowed(root / "scope" / "sub" / "b.mp4"));
  EXPECT_FALSE(deep.is_allowed(root / "secret.txt"));

  AssetScope flat;
  // The empty last element leaves a trailing slash on the folder. A non-recursive directory allows
  // only its direct children.
  flat.allow_directory(root / "scope" / "", false);
  EXPECT_TRUE(flat.is_allowed(root / "scope" / "a.mp4"));
  EXPECT_FALSE(flat.is_allowed(root / "scope" / "sub" / "b.mp4"));
}

TEST_F(AssetScopeFiles, SingleFile) {
  AssetScope s;
  s.allow_file(root / "other.mp4");
  EXPECT_TRUE(s.is_allowed(root / "other.mp4"));
  // The ".." path resolves to the allowed file, so it is accepted like the plain path.
  EXPECT_TRUE(s.is_allowed(root / "scope" / ".." / "other.mp4"));
  EXPECT_FALSE(s.is_allowed(root / "secret.txt"));
}

TEST_F(AssetScopeFiles, DotDotAndSymlinksCannotLeaveTheScope) {
  AssetScope s;
  s.allow_pattern(root.string() + "/scope/**");
  std::filesystem::create_symlink(root / "secret.txt", root / "scope" / "link.txt");
  // This link points back up to the root, so paths through it can reach files outside the scope
  // unless they are resolved first.
  std::filesystem::create_directory_symlink(root, root / "scope" / "up");
  EXPECT_FALSE(s.is_allowed(root / "scope" / ".." / "secret.txt"));
  EXPECT_FALSE(s.is_allowed(root / "scope" / "link.txt"));
  EXPECT_FALSE(s.is_allowed(root / "scope" / "up" / "secret.txt"));
  // Through the link this path resolves to root/scope/a.mp4, which is inside the pattern, so it is
  // accepted.
  EXPECT_TRUE(s.is_allowed(root / "scope" / "up" / "scope" / "a.mp4"));  // resolves back inside
  EXPECT_FALSE(s.is_allowed(root / "scope" / "missing.mp4"));
}

TEST_F(AssetScopeFiles, PatternUnderALinkedFolderMatchesCanonicalPaths) {
  std::filesystem::create_directory_symlink(root / "scope", root / "linked");
  AssetScope s;
  s.allow_pattern(root.string() + "/linked/**");
  EXPECT_TRUE(s.is_allowed(root / "linked" / "a.mp4"));
  EXPECT_TRUE(s.is_allowed(root / "scope" / "sub" / "b.mp4"));
  EXPECT_FALSE(s.is_allowed(root / "secret.txt"));
  const auto patterns = s.patterns();
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_EQ(patterns[0], AssetScope::escape_literal(std::filesystem::canonical(root / "scope").string()) + "/**");
}

}  // namespace
}  // namespace zentrova::host
