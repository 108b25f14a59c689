#include "core/fs.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "support/temp_home.h"

namespace zentrova {
namespace {

TEST(Fs, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto p = dir.path() / "recorder.json";
  ASSERT_TRUE(write_file_atomic(p, "one").ok());
  ASSERT_TRUE(write_file_atomic(p, "two", "recorder.json.tmp").ok());
  EXPECT_EQ(*read_file(p), "two");
  EXPECT_FALSE(fs::exists(dir.path() / "recorder.json.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Fs, AtomicWriteIntoMissingFolderFailsAndKeepsNothing) {
  testing::TempDir dir;
  auto st = write_file_atomic(dir.path() / "no" / "x.json", "data");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().empty());
}

TEST(Fs, ReadMissingFileFails) {
  testing::TempDir dir;
  EXPECT_FALSE(read_file(dir.path() / "missing").ok());
}

TEST(Fs, PathTextReplacesInvalidSequences) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain/ascii.mp4", "plain/ascii.mp4"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff" "end", "bad\xef\xbf\xbd" "end"},
      {"cut\xe2\x82", "cut\xef\xbf\xbd"},
      {"over\xc0\xaf", "over\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_text(fs::path(c.in)), c.out) << c.in;
}

TEST(Clock, LocalStampFormat) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(local_stamp(0), "1970-01-01_00-00-00");
  EXPECT_EQ(local_stamp(1700000000), "2023-11-14_22-13-20");
  EXPECT_GT(now_ms(), 1700000000000LL);
}

}  // namespace
}  // namespace zentrova
