/*
 * Tests the file helpers: path_kind with its two predicates, atomic writes that replace the whole
 * file and leave no temporary, create_temporary, read_file, path_text's lossy UTF-8 conversion,
 * and the clock's local stamp format.
 */
#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "support/temp_home.h"

namespace zentrova {
namespace {

// The one "what is at this path" check: links followed, a dangling link or a missing path is
// nothing, and a pipe is neither a folder nor a regular file.
TEST(Fs, PathKindFollowsLinks) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "folder");
  ASSERT_TRUE(write_file(d / "file", "x").ok());
  // A FIFO gives a path that exists but is neither a folder nor a regular file.
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(d / "folder", d / "to-folder");
  fs::create_symlink(d / "file", d / "to-file");
  fs::create_symlink(d / "gone", d / "dangling");
  // "file/below" treats a regular file as a folder, so the lookup fails and the result is none.
  const std::pair<const char*, PathKind> rows[] = {
      {"folder", PathKind::folder},   {"file", PathKind::regular},   {"pipe", PathKind::other},
      {"to-folder", PathKind::folder}, {"to-file", PathKind::regular}, {"dangling", PathKind::none},
      {"missing", PathKind::none},    {"file/below", PathKind::none},
  };
  for (const auto& [name, kind] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(path_kind(d / name), kind);
    EXPECT_EQ(names_folder(d / name), kind == PathKind::folder);
    EXPECT_EQ(names_regular_file(d / name), kind == PathKind::regular);
  }
  // An empty path gives none, not an error.
  EXPECT_EQ(path_kind(fs::path()), PathKind::none);
}

TEST(Fs, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto p = dir.path() / "recorder.json";
  ASSERT_TRUE(write_file_atomic(p, "one").ok());
  // The third argument names the temporary; even so, nothing with that name is left behind, and
  // the folder holds only the target.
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

// Something planted where the temporary used to have a fixed name is never opened through:
// the victim a link points at keeps its bytes, and the target becomes a plain file.
TEST(Fs, AtomicWriteFollowsNoPlantedLink) {
  testing::TempDir dir;
  const struct {
    const char* planted;   // the name of the link
    std::string tmp_name;  // what the writer passes
  } rows[] = {
      {"a.json.tmp", ""},
      {"recorder.json.tmp", "recorder.json.tmp"},
      {"cs2-settings-backup.json.part", "cs2-settings-backup.json.part"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.planted);
    const fs::path victim = dir.path() / "victim.txt";
    const fs::path target = dir.path() / "a.json";
    ASSERT_TRUE(write_file(victim, "precious").ok());
    // Each row starts clean, with no target and a fresh link at the planted name that points at
    // the victim.
    fs::remove(target);
    fs::remove(dir.path() / r.planted);
    fs::create_symlink(victim, dir.path() / r.planted);
    // The first row passes no temporary name, and the other two pass the planted name itself; in
    // every row the link stays and the victim is unchanged.
    ASSERT_TRUE(write_file_atomic(target, "new", r.tmp_name).ok());
    EXPECT_EQ(*read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(*read_file(target), "new");
    EXPECT_TRUE(fs::is_symlink(dir.path() / r.planted));  // left alone
  }
}

// Many writers of one file at once: each write lands whole, none fails for another's
// temporary, and no temporary is left.
TEST(Fs, AtomicWritersOfOneFileNeverShareATemporary) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "clip.json";
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  // Eight writers each make 25 writes of 1000 copies of one letter, so a torn or interleaved write
  // would leave mixed letters in the final file.
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        if (!write_file_atomic(target, std::string(1000, static_cast<char>('a' + w))).ok()) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto text = read_file(target);
  ASSERT_TRUE(text.ok());
  ASSERT_EQ(text->size(), 1000u);
  // The final content comes from whichever write landed last, so only its uniformity is checked,
  // not which letter it holds.
  EXPECT_EQ(*text, std::string(1000, text->front()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Fs, TemporariesAreNewFilesOfTheirOwn) {
  testing::TempDir dir;
  auto a = create_temporary(dir.path() / "x.json.tmp");
  auto b = create_temporary(dir.path() / "x.json.tmp");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->second, b->second);
  for (const auto* t : {&*a, &*b}) {
    const std::string name = t->second.filename().string();
    EXPECT_EQ(name.rfind("x.json.", 0), 0u) << name;
    // The name is the given stem and a dot, then 16 more characters, then ".tmp": 11 + 16 = 27
    // characters here.
    EXPECT_EQ(name.size(), std::string("x.json..tmp").size() + 16) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
    ::close(t->first);
  }
  // A missing parent folder makes creation fail; the folder is not created.
  auto missing = create_temporary(dir.path() / "no" / "x.tmp");
  EXPECT_FALSE(missing.ok());
}

TEST(Fs, ReadMissingFileFails) {
  testing::TempDir dir;
  EXPECT_FALSE(read_file(dir.path() / "missing").ok());
}

TEST(Fs, PathTextReplacesInvalidSequences) {
  struct Case {
    std::string in, out;
  };
  // Each invalid sequence becomes the replacement character: once for a truncated sequence, and
  // once per byte for overlong and surrogate forms.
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
  // now_ms counts milliseconds, so it must exceed the seconds value 1700000000 times 1000.
  EXPECT_GT(now_ms(), 1700000000000LL);
}

}  // namespace
}  // namespace zentrova
