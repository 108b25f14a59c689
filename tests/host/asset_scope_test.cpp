/*
 * Checks AssetScope's glob matcher and its allow checks on a real temporary tree. A pattern must
 * match the whole path, with ** crossing folders and * staying within one. Allowed paths are
 * judged after resolution, so dot-dot steps, symlinks and missing files are decided by where they
 * really lead.
 */
#include "host/asset_scope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.h"

namespace zentrova::host {
namespace {

// A trailing ** matches any depth below the folder but not a sibling whose name merely begins the
// same way; a backslash makes the next star literal.
TEST(AssetScope, GlobMatching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/v/Zentrova/**", "/v/Zentrova/a.mp4", true},
      {"/v/Zentrova/**", "/v/Zentrova/sub/deep/a.mp4", true},
      {"/v/Zentrova/**", "/v/ZentrovaX/a.mp4", false},
      {"/v/Zentrova/**", "/v/other/a.mp4", false},
      {"/v/Zentrova/*", "/v/Zentrova/a.mp4", true},
      {"/v/Zentrova/*", "/v/Zentrova/sub/a.mp4", false},
      {"/v/*.mp4", "/v/a.mp4", true},
      {"/v/*.mp4", "/v/a.jpg", false},
      {"/v/a\\*b", "/v/a*b", true},
      {"/v/a\\*b", "/v/axb", false},
      {"/v/file.mp4", "/v/file.mp4", true},
      {"/v/file.mp4", "/v/file.mp4x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssetScope::glob_match(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

TEST(AssetScope, ChecksCanonicalPaths) {
  testing::TempDir dir;
  auto allowed = dir.path() / "clips";
  auto secret = dir.path() / "secret";
  std::filesystem::create_directories(allowed / "sub");
  std::filesystem::create_directories(secret);
  std::ofstream(allowed / "a.mp4") << "x";
  std::ofstream(allowed / "sub" / "b.mp4") << "x";
  std::ofstream(secret / "key") << "x";
  // The link sits inside the allowed folder but points at the file in secret.
  std::filesystem::create_symlink(secret / "key", allowed / "link");

  AssetScope scope;
  scope.allow_directory(allowed, /*recursive=*/true);
  EXPECT_TRUE(scope.is_allowed(allowed / "a.mp4"));
  EXPECT_TRUE(scope.is_allowed(allowed / "sub" / "b.mp4"));
  EXPECT_FALSE(scope.is_allowed(allowed / ".." / "secret" / "key"));  // dot-dot escapes
  EXPECT_FALSE(scope.is_allowed(allowed / "link"));                   // a link out of the scope
  // A missing file is refused.
  EXPECT_FALSE(scope.is_allowed(allowed / "missing.mp4"));

  AssetScope flat;
  flat.allow_directory(allowed, /*recursive=*/false);
  EXPECT_TRUE(flat.is_allowed(allowed / "a.mp4"));
  // A non-recursive folder admits its own files but not files in its subfolders.
  EXPECT_FALSE(flat.is_allowed(allowed / "sub" / "b.mp4"));

  AssetScope one;
  one.allow_file(secret / "key");
  EXPECT_TRUE(one.is_allowed(secret / "key"));
  // allow_file admits this link because the link resolves to the allowed file.
  EXPECT_TRUE(one.is_allowed(allowed / "link"));  // resolves to the allowed file
  EXPECT_FALSE(one.is_allowed(allowed / "a.mp4"));
}

}  // namespace
}  // namespace zentrova::host
