// The demo registry: ids, the 16 most recent registrations, and lookups that check the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "demos/registry.h"
#include "support/temp_home.h"

namespace zentrova::demos {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes the given bytes in binary mode and returns the same path, so a call can sit inside
// register_demo; the default content is only a short non-empty byte string.
fs::path make_file(const fs::path& p, const std::string& bytes = "PBDEMS2") {
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// One path is registered sixteen times, which is as many as the registry keeps, so none of the ids
// is evicted before the lookups at the end.
TEST(Registry, IdsAreThirtyTwoLowerCaseHexDigitsAndNeverRepeat) {
  DemoMovie movie;
  TempDir dir;
  const fs::path demo = make_file(dir.path() / "a.dem");
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string id = register_demo(movie, demo);
    EXPECT_TRUE(is_demo_id(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 16u);  // the same path twice: two ids, both resolving
  for (const auto& id : seen) EXPECT_EQ(find_demo(movie, id).value(), demo);
}

// Seventeen distinct files are registered; only the oldest id should stop resolving, and each of
// the other sixteen must still lead to the file named by its index.
TEST(Registry, TheSeventeenthRegistrationEvictsTheFirst) {
  DemoMovie movie;
  TempDir dir;
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) ids.push_back(register_demo(movie, make_file(dir.path() / (std::to_string(i) + ".dem"))));
  EXPECT_EQ(find_demo(movie, ids[0]).error(), DemoError::demo_not_found);
  for (int i = 1; i < 17; ++i) EXPECT_EQ(find_demo(movie, ids[static_cast<std::size_t>(i)]).value().filename(),
                                         std::to_string(i) + ".dem");
}

TEST(Registry, MalformedIdsAreNotFoundEvenWithARegisteredTwin) {
  DemoMovie movie;
  TempDir dir;
  const std::string id = register_demo(movie, make_file(dir.path() / "a.dem"));
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The bad ids are: the id in upper case (or with 'A' as its first character if it has no
  // letters), one character short, one too long, empty, 32 characters that are not hex, and 31
  // characters plus a newline, which is also 32 bytes long.
  for (const std::string& bad : {upper == id ? std::string("A") + id.substr(1) : upper, id.substr(1), id + "0",
                                 std::string(), std::string(32, 'g'), id.substr(0, 31) + "\n"}) {
    EXPECT_EQ(find_demo(movie, bad).error(), DemoError::demo_not_found) << bad;
  }
  // Checks the text that callers receive for this error.
  EXPECT_EQ(error_code(DemoError::demo_not_found), "demoNotFound");
}

// find_demo checks the path again on every lookup, so the same id fails while the file is gone or
// is a folder, and resolves again once a regular file is back.
TEST(Registry, AFileThatGoesAwayIsNotFoundUntilItComesBack) {
  DemoMovie movie;
  TempDir dir;
  const fs::path demo = make_file(dir.path() / "a.dem");
  const std::string id = register_demo(movie, demo);
  fs::remove(demo);
  EXPECT_EQ(find_demo(movie, id).error(), DemoError::demo_not_found);
  fs::create_directory(demo);  // a folder of that name is no demo either
  EXPECT_EQ(find_demo(movie, id).error(), DemoError::demo_not_found);
  fs::remove(demo);
  make_file(demo);
  EXPECT_EQ(find_demo(movie, id).value(), demo);
  fs::create_symlink(demo, dir.path() / "link.dem");
  // The link is registered under its own path and resolves because the file it points to is a
  // regular file.
  EXPECT_TRUE(find_demo(movie, register_demo(movie, dir.path() / "link.dem")));  // links are followed
}

TEST(DemoEntry, MembersInTheirOrder) {
  // The dump is compared as exact text, so the keys must come out in this order: demoId, name,
  // sizeBytes.
  EXPECT_EQ((DemoEntry{"0123", "a.dem", 42}).to_json().dump(), R"({"demoId":"0123","name":"a.dem","sizeBytes":42})");
}

}  // namespace
}  // namespace zentrova::demos
