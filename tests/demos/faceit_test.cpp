// FACEIT demos: the Downloads listing with its header cache, and the opening that unpacks an
// archive once (gzip and Zstandard made from the real demos) within the window and size limits.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "demos/archives.h"
#include "demos/demo_forge.h"
#include "demos/faceit.h"
#include "support/temp_home.h"

namespace zentrova::demos {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::TempDir;

const std::string kKey = "0123abcd-4567-89ab-cdef-0123456789ab-12-3";
// Gives distinct keys per n: the last hex digit is n % 10 and the last number is n itself, so
// key_n(12) ends in "a2-1-12".
std::string key_n(int n) { return "0123abcd-4567-89ab-cdef-0123456789a" + std::to_string(n % 10) + "-1-" + std::to_string(n); }

Bytes demo(const std::string& name) { return testing::read_bytes(testing::shared_dir() / "demos" / name); }

// A fixed now in epoch seconds, so mtimes and the thirty-day window come out exact.
constexpr std::int64_t kNow = 1'750'000'000;
std::chrono::system_clock::time_point now() { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }

struct Downloads {
  TempDir dir;
  // Writes a file into the temporary Downloads folder and sets its mtime, by default a minute
  // before kNow.
  fs::path put(const std::string& name, const Bytes& bytes, std::int64_t mtime = kNow - 60) {
    const fs::path p = dir.path() / name;
    testing::write_bytes(p, bytes);
    testing::set_mtime(p, mtime);
    return p;
  }
  // Lists against the fixed now; the listing also fills the state in movie that find_faceit_demo
  // reads.
  std::vector<FaceitDemo> list(DemoMovie& movie) { return list_faceit_demos(movie, dir.path(), now()); }
};

std::vector<std::string> keys(const std::vector<FaceitDemo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.key);
  return out;
}

TEST(FaceitListing, PlainGzipAndZstdWithTheirMaps) {
  Downloads dl;
  dl.put("1-" + key_n(1) + ".dem", demo("cs2_14065.dem"), kNow - 30);
  dl.put("1-" + key_n(2) + ".dem.gz", testing::gzip_member(demo("cs2_14090.dem")), kNow - 20);
  dl.put("1-" + key_n(3) + ".DEM.ZST", testing::zstd_frame(demo("cs2_14150_ag2.dem")), kNow - 10);
  dl.put("notes.txt", Bytes{'x'});
  dl.put("1-" + key_n(4) + ".dem.bz2", Bytes{'x'});
  // A folder with a demo name, the text file and the .bz2 file are all left out of the three
  // listed.
  fs::create_directory(dl.dir.path() / ("1-" + key_n(5) + ".dem"));  // a folder
  DemoMovie movie;
  auto list = dl.list(movie);
  ASSERT_EQ(list.size(), 3u);
  // Newest first: the .DEM.ZST written at kNow - 10 leads, and sizeBytes is the archive's size on
  // disk, not the decoded demo's.
  EXPECT_EQ(list[0].to_json().dump(), R"({"key":")" + key_n(3) + R"(","time":)" + std::to_string(kNow - 10) +
                                          R"(,"sizeBytes":)" + std::to_string(fs::file_size(dl.dir.path() / ("1-" + key_n(3) + ".DEM.ZST"))) +
                                          R"(,"map":"de_train","packed":true})");
  EXPECT_EQ(list[1].map, "cs_italy");
  EXPECT_TRUE(list[1].packed);
  EXPECT_EQ(list[2].map, "de_nuke");
  EXPECT_FALSE(list[2].packed);
  EXPECT_EQ(list[2].size_bytes, demo("cs2_14065.dem").size());
  auto found = find_faceit_demo(movie, key_n(2));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, FaceitArchiveKind::gzip);
  EXPECT_EQ(found->path, dl.dir.path() / ("1-" + key_n(2) + ".dem.gz"));
  // Lookups need the exact lower-case key; an upper-case variant and an unlisted key both find
  // nothing.
  EXPECT_FALSE(find_faceit_demo(movie, "0123ABCD" + key_n(2).substr(8)));  // upper case: never a key
  EXPECT_FALSE(find_faceit_demo(movie, key_n(9)));
}

TEST(FaceitListing, DuplicatesOfOneKey) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::int64_t>> files;  // suffix, mtime offset
    std::string kept;
  };
  // Per these cases, a plain demo beats any archive whatever their times, and between two of one
  // kind the newer mtime wins; a " (1)" copy counts as plain.
  const std::vector<Case> cases{
      {"plain wins over a newer archive", {{".dem.gz", -5}, {".dem", -50}}, ".dem"},
      {"the newer archive of two", {{".dem.zst", -50}, {".dem.gz", -5}}, ".dem.gz"},
      {"the newer plain of two", {{" (1).dem", -5}, {".dem", -50}}, " (1).dem"},
  };
  for (const auto& c : cases) {
    Downloads dl;
    const Bytes bytes = demo("cs2_14155.dem");
    for (const auto& [suffix, offset] : c.files) {
      const std::string name = "1-" + kKey + suffix;
      Bytes content = bytes;
      if (suffix.ends_with(".gz")) content = testing::gzip_member(bytes);
      if (suffix.ends_with(".zst")) content = testing::zstd_frame(bytes);
      dl.put(name, content, kNow + offset);
    }
    DemoMovie movie;
    auto list = dl.list(movie);
    ASSERT_EQ(list.size(), 1u) << c.what;
    EXPECT_EQ(find_faceit_demo(movie, kKey)->path.filename(), "1-" + kKey + c.kept) << c.what;
  }
  // Equal times: the one met first in the directory stays.
  Downloads dl;
  dl.put("1-" + kKey + ".dem.gz", testing::gzip_member(demo("cs2_14155.dem")), kNow - 5);
  dl.put("1-" + kKey + ".dem.zst", testing::zstd_frame(demo("cs2_14155.dem")), kNow - 5);
  std::string first;
  // Takes the first name that directory_iterator yields, whose order the listing must keep when
  // times are equal.
  for (const auto& e : fs::directory_iterator(dl.dir.path())) {
    first = e.path().filename().string();
    break;
  }
  DemoMovie movie;
  dl.list(movie);
  EXPECT_EQ(find_faceit_demo(movie, kKey)->path.filename(), first);
}

TEST(FaceitListing, ThirtyDayWindowAndOrder) {
  Downloads dl;
  const Bytes bytes = demo("cs2_14155.dem");
  // 2'592'000 seconds is thirty days, and the cut-off is inclusive: the file at exactly that age
  // stays and the one a second older goes.
  dl.put("1-" + key_n(1) + ".dem", bytes, kNow - 2'592'000);      // exactly at the cut-off
  dl.put("1-" + key_n(2) + ".dem", bytes, kNow - 2'592'001);      // one second older
  dl.put("1-" + key_n(3) + ".dem", bytes, kNow - 100);
  dl.put("1-" + key_n(4) + ".dem", bytes, kNow - 100);            // same time: key order
  dl.put("1-" + key_n(5) + ".dem", bytes, kNow + 3600);           // in the future: newest
  DemoMovie movie;
  // Expected order: the future file first, then the two at kNow - 100 in key order, then the
  // oldest file that was kept.
  EXPECT_EQ(keys(dl.list(movie)), (std::vector<std::string>{key_n(5), key_n(3), key_n(4), key_n(1)}));
  // Just after the epoch the window reaches before it; a time before the epoch shows as 0.
  TempDir early_dir;
  testing::write_bytes(early_dir.path() / ("1-" + key_n(6) + ".dem"), bytes);
  testing::set_mtime(early_dir.path() / ("1-" + key_n(6) + ".dem"), -5);
  testing::write_bytes(early_dir.path() / ("1-" + key_n(7) + ".dem"), bytes);
  testing::set_mtime(early_dir.path() / ("1-" + key_n(7) + ".dem"), -2'592'000);
  // Now is 10 seconds after the epoch. The file at -5 is 15 seconds old and stays, with its time
  // shown as 0; the one at -2'592'000 is 2'592'010 seconds old and drops out.
  auto early = list_faceit_demos(movie, early_dir.path(), std::chrono::system_clock::time_point(std::chrono::seconds(10)));
  ASSERT_EQ(keys(early), std::vector<std::string>{key_n(6)});
  EXPECT_EQ(early[0].time, 0u);
}

TEST(FaceitListing, MapIsNullWhenTheFirstBytesDoNotGiveOne) {
  const Bytes real = demo("cs2_14065.dem");
  // The first command: its header varints at byte 16.
  std::size_t pos = 16;
  // Reads the first command's kind, tick and size varints to find where its payload starts.
  auto varint = [&](const Bytes& b, std::size_t& p) {
    std::uint64_t v = 0;
    for (unsigned s = 0;; s += 7) {
      const std::uint8_t c = b[p++];
      v |= std::uint64_t{c & 0x7Fu} << s;
      if (c < 0x80) return v;
    }
  };
  varint(real, pos);
  varint(real, pos);
  const std::uint64_t size = varint(real, pos);
  const std::size_t payload_at = pos;
  // The real demo's first command has kind 1, which the rebuilt headers below copy.
  ASSERT_EQ(real[16], 1);

  // A file header whose map name is replaced (the payload is rebuilt with tickreel's wire layout:
  // field 5 is the map name).
  auto with_map = [&](const std::string& map) {
    // Keeps the 16-byte header, then writes kind 1, tick 0 and a one-byte size. The payload is tag
    // 0x2A (field 5, length-delimited) and a one-byte length; one-byte lengths hold for the map
    // sizes used here, which are at most 65.
    Bytes b(real.begin(), real.begin() + 16);
    Bytes payload{0x2A, static_cast<std::uint8_t>(map.size())};
    payload.insert(payload.end(), map.begin(), map.end());
    b.insert(b.end(), {1, 0, static_cast<std::uint8_t>(payload.size())});
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  struct Case {
    std::string what;
    Bytes bytes;
    std::optional<std::string> map;
  };
  Bytes compressed = real;
  // 0x41 sets the 0x40 bit on kind 1, and the peek must give no map for such a header rather than
  // decompress it.
  compressed[16] = 0x41;  // kind 1 with the compression flag
  Bytes not_header = real;
  not_header[16] = 4;
  Bytes too_far = real;
  // Only ten payload bytes remain, fewer than the size claims.
  too_far.resize(payload_at + 10);  // the payload does not fit in what is there
  Bytes big(70000, 0);
  std::copy(real.begin(), real.begin() + 16, big.begin());
  big[16] = 1;
  big[17] = 0;
  // The size varint E8 81 04 decodes to 0x68 + (1 << 7) + (4 << 14) = 104 + 128 + 65536 = 65,768.
  big[18] = 0xE8;  // a payload of 65,768 bytes: beyond the first 64 KiB
  big[19] = 0x81;
  big[20] = 0x04;
  // A map name is accepted up to 64 bytes, with slashes, dots, dashes and underscores, but not
  // with a blank and not empty; any break in the first command's shape gives no map.
  const std::vector<Case> cases{
      {"real", real, "de_nuke"},
      {"slash and dots", with_map("workshop/123/de_x-y.z_1"), "workshop/123/de_x-y.z_1"},
      {"64 bytes", with_map(std::string(64, 'm')), std::string(64, 'm')},
      {"65 bytes", with_map(std::string(65, 'm')), std::nullopt},
      {"a blank", with_map("de dust"), std::nullopt},
      {"empty", with_map(""), std::nullopt},
      {"compressed header", compressed, std::nullopt},
      {"first command not the header", not_header, std::nullopt},
      {"payload cut", too_far, std::nullopt},
      {"payload past 64 KiB", big, std::nullopt},
      {"no magic", Bytes(real.begin() + 1, real.end()), std::nullopt},
      {"short", Bytes(real.begin(), real.begin() + 15), std::nullopt},
  };
  (void)size;
  for (const auto& c : cases) {
    TempDir dir;
    testing::write_bytes(dir.path() / "d.dem", c.bytes);
    // Each case is checked both as a plain file and wrapped in one gzip member.
    EXPECT_EQ(peek_demo_map(dir.path() / "d.dem", FaceitArchiveKind::plain), c.map) << c.what;
    testing::write_bytes(dir.path() / "d.dem.gz", testing::gzip_member(c.bytes));
    EXPECT_EQ(peek_demo_map(dir.path() / "d.dem.gz", FaceitArchiveKind::gzip), c.map) << c.what;
  }
  TempDir dir;
  // A missing file gives no map rather than an error.
  EXPECT_EQ(peek_demo_map(dir.path() / "missing.dem", FaceitArchiveKind::plain), std::nullopt);
}

TEST(FaceitListing, ZstdPeekWindowLimitAndFirstFrameOnly) {
  const Bytes real = demo("cs2_14065.dem");
  const Bytes head(real.begin(), real.begin() + 70000);
  const Bytes whole = testing::zstd_frame(real);
  struct Case {
    std::string what;
    Bytes archive;
    std::optional<std::string> map;
  };
  // The second argument is a Zstandard window descriptor: the exponent sits in the high five bits
  // and eighths in the low three, for a window of 1 << (10 + exponent). 17 << 3 gives 128 MiB and
  // adding 1 gives 144 MiB; the peek accepts 128 MiB and refuses the larger windows.
  const std::vector<Case> cases{
      {"window of exactly 128 MiB", testing::raw_zstd_frame(head, 17 << 3), "de_nuke"},
      {"window of 144 MiB", testing::raw_zstd_frame(head, 17 << 3 | 1), std::nullopt},
      {"window of 256 MiB", testing::raw_zstd_frame(head, 18 << 3), std::nullopt},
      {"first frame ends before the header does",
       testing::concat({testing::zstd_frame(Bytes(real.begin(), real.begin() + 20)),
                        testing::zstd_frame(Bytes(real.begin() + 20, real.end()))}),
       std::nullopt},
      {"garbage after a complete header", testing::concat({whole, Bytes{1, 2, 3}}), "de_nuke"},
      {"truncated frame", Bytes(whole.begin(), whole.begin() + 40), std::nullopt},
      {"not zstd", real, std::nullopt},
  };
  // Only the first zstd frame is read: a header split over two frames yields no map, while garbage
  // after a complete frame is ignored.
  for (const auto& c : cases) {
    TempDir dir;
    testing::write_bytes(dir.path() / "d.dem.zst", c.archive);
    EXPECT_EQ(peek_demo_map(dir.path() / "d.dem.zst", FaceitArchiveKind::zstd), c.map) << c.what;
  }
  // Gzip: members after the first are read on.
  TempDir dir;
  testing::write_bytes(dir.path() / "d.dem.gz",
                       testing::concat({testing::gzip_member(Bytes(real.begin(), real.begin() + 20)),
                                        testing::gzip_member(Bytes(real.begin() + 20, real.end()))}));
  // Unlike with zstd, a header split over two gzip members still yields the map.
  EXPECT_EQ(peek_demo_map(dir.path() / "d.dem.gz", FaceitArchiveKind::gzip), "de_nuke");
}

TEST(FaceitListing, TheHeaderCacheSparesUnchangedFilesAndFollowsChanges) {
  Downloads dl;
  const fs::path file = dl.put("1-" + kKey + ".dem", demo("cs2_14065.dem"), kNow - 60);
  DemoMovie movie;
  // From the steps below, the cached map is reused while size and mtime match.
  EXPECT_EQ(dl.list(movie)[0].map, "de_nuke");
  // Same size, same time, other bytes: the cached map is used, so the file was not read.
  Bytes other = demo("cs2_14065.dem");
  // Overwriting the 8-byte magic keeps the size, so only the content differs.
  std::fill(other.begin(), other.begin() + 8, 'x');
  testing::write_bytes(file, other);
  testing::set_mtime(file, kNow - 60);
  EXPECT_EQ(dl.list(movie)[0].map, "de_nuke");
  // A new time: read again.
  testing::set_mtime(file, kNow - 59);
  // With the magic gone, the fresh read finds no map, and the cache still holds a single entry for
  // the file.
  EXPECT_EQ(dl.list(movie)[0].map, std::nullopt);
  movie.faceit_headers.with([&](const auto& cache) { EXPECT_EQ(cache.size(), 1u); });
  // Deleted: dropped from the cache and from the listed keys.
  fs::remove(file);
  EXPECT_TRUE(dl.list(movie).empty());
  movie.faceit_headers.with([&](const auto& cache) { EXPECT_TRUE(cache.empty()); });
  EXPECT_FALSE(find_faceit_demo(movie, kKey));
  // No Downloads folder: an empty list and empty state.
  EXPECT_TRUE(list_faceit_demos(movie, std::nullopt, now()).empty());
  EXPECT_TRUE(list_faceit_demos(movie, dl.dir.path() / "missing", now()).empty());
}

TEST(IsDemoFile, MagicOfEightBytes) {
  TempDir dir;
  testing::write_bytes(dir.path() / "five", Bytes{'P', 'B', 'D', 'E', 'M'});
  testing::write_bytes(dir.path() / "eight", Bytes{'P', 'B', 'D', 'E', 'M', 'S', '2', 0});
  testing::write_bytes(dir.path() / "other", Bytes{'P', 'B', 'D', 'E', 'M', 'S', '2', 1});
  // Only the exact eight bytes pass: a 5-byte prefix, a different eighth byte, a missing file and
  // a directory all fail.
  EXPECT_FALSE(is_demo_file(dir.path() / "five"));
  EXPECT_TRUE(is_demo_file(dir.path() / "eight"));
  EXPECT_FALSE(is_demo_file(dir.path() / "other"));
  EXPECT_FALSE(is_demo_file(dir.path() / "missing"));
  EXPECT_FALSE(is_demo_file(dir.path()));
}

struct Unpack {
  TempDir downloads, data;
  fs::path demos_dir() const { return data.path() / "demos"; }
  fs::path target() const { return demos_dir() / ("faceit-" + kKey + ".dem"); }
  fs::path part() const { return demos_dir() / ("faceit-" + kKey + ".dem.part"); }
  // Fractions passed to the progress callback; run clears them, so each call's reports stand
  // alone.
  std::vector<double> progress;
  DemoResult<fs::path> run(const fs::path& archive, FaceitArchiveKind kind, UnpackLimits limits = {}) {
    progress.clear();
    return unpack_faceit_demo(archive, kind, kKey, demos_dir(), [this](double f) { progress.push_back(f); }, limits);
  }
  fs::path put(const std::string& name, const Bytes& bytes) {
    testing::write_bytes(downloads.path() / name, bytes);
    return downloads.path() / name;
  }
};

TEST(FaceitOpen, PlainDemosAreUsedWhereTheyLie) {
  Unpack u;
  const fs::path plain = u.put("1-" + kKey + ".dem", demo("cs2_14155.dem"));
  // A plain demo is returned where it lies, with no progress and no demos folder created.
  EXPECT_EQ(u.run(plain, FaceitArchiveKind::plain).value(), plain);
  EXPECT_TRUE(u.progress.empty());
  EXPECT_FALSE(fs::exists(u.demos_dir()));
  const fs::path bad = u.put("bad.dem", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'd', 'e', 'm', 'o'});
  // A plain file without the magic is unreadable, while a missing path or a directory is not
  // found.
  EXPECT_EQ(u.run(bad, FaceitArchiveKind::plain).error(), DemoError::demo_unreadable);
  EXPECT_EQ(u.run(u.downloads.path() / "gone.dem", FaceitArchiveKind::plain).error(), DemoError::demo_not_found);
  EXPECT_EQ(u.run(u.downloads.path(), FaceitArchiveKind::plain).error(), DemoError::demo_not_found);
}

TEST(FaceitOpen, ArchivesUnpackOnceAndAreReused) {
  for (auto kind : {FaceitArchiveKind::gzip, FaceitArchiveKind::zstd}) {
    Unpack u;
    const Bytes real = demo("cs2_14090.dem");
    const fs::path archive = u.put("a", kind == FaceitArchiveKind::gzip ? testing::gzip_member(real) : testing::zstd_frame(real));
    ASSERT_EQ(u.run(archive, kind).value(), u.target());
    EXPECT_EQ(testing::read_bytes(u.target()), real);
    EXPECT_FALSE(fs::exists(u.part()));
    // Progress rises in steps of at least a hundredth of the archive and ends at exactly 1.
    ASSERT_GE(u.progress.size(), 2u);
    EXPECT_EQ(u.progress.back(), 1.0);
    // The minimum step is floor(size / 100) / size: for a 250,050-byte archive, 2500 / 250050,
    // about 0.009998.
    const double step = static_cast<double>(fs::file_size(archive) / 100) / static_cast<double>(fs::file_size(archive));
    // Gaps are checked up to the one before the final 1.0, which may be smaller.
    for (std::size_t i = 1; i + 1 < u.progress.size(); ++i) EXPECT_GE(u.progress[i] - u.progress[i - 1], step - 1e-12);
    // Again: the unpacked demo is reused at once, with a single report, even if the archive changed.
    testing::write_bytes(archive, Bytes{'x'});
    // The archive now holds one byte, so success shows that the second run never reads it.
    ASSERT_EQ(u.run(archive, kind).value(), u.target());
    EXPECT_EQ(u.progress, std::vector<double>{1.0});
    EXPECT_EQ(testing::read_bytes(u.target()), real);
  }
}

TEST(FaceitOpen, JoinedFramesAndMembersAndALeftoverTarget) {
  const Bytes real = demo("cs2_14090.dem");
  const Bytes first(real.begin(), real.begin() + 300000), second(real.begin() + 300000, real.end());
  struct Case {
    FaceitArchiveKind kind;
    Bytes archive;
  };
  // A zstd archive of two joined frames, a single frame with window descriptor 19 << 3 (1 << 29
  // bytes) and a gzip archive of two joined members must all unpack to the whole demo.
  const std::vector<Case> cases{
      {FaceitArchiveKind::zstd, testing::concat({testing::zstd_frame(first), testing::zstd_frame(second)})},
      {FaceitArchiveKind::zstd, testing::raw_zstd_frame(real, 19 << 3)},  // a window of exactly 512 MiB
      {FaceitArchiveKind::gzip, testing::concat({testing::gzip_member(first), testing::gzip_member(second)})},
  };
  for (const auto& c : cases) {
    Unpack u;
    fs::create_directories(u.demos_dir());
    // A target that is no demo must be replaced by a fresh unpack rather than reused.
    testing::write_bytes(u.target(), Bytes{'o', 'l', 'd'});  // a leftover that is no demo
    ASSERT_EQ(u.run(u.put("a", c.archive), c.kind).value(), u.target());
    EXPECT_EQ(testing::read_bytes(u.target()), real);
  }
}

TEST(FaceitOpen, BrokenArchivesLeaveNothingBehind) {
  const Bytes real = demo("cs2_14155.dem");
  Bytes bad_checksum = testing::zstd_frame(real);
  // Flipping a bit of the last byte breaks the frame's trailing checksum.
  bad_checksum.back() ^= 0x01;
  const Bytes gz = testing::gzip_member(real);
  struct Case {
    std::string what;
    FaceitArchiveKind kind;
    Bytes archive;
  };
  const std::vector<Case> cases{
      {"checksum mismatch", FaceitArchiveKind::zstd, bad_checksum},
      {"window over 512 MiB", FaceitArchiveKind::zstd, testing::raw_zstd_frame(real, 19 << 3 | 1)},
      {"truncated zstd", FaceitArchiveKind::zstd, Bytes(bad_checksum.begin(), bad_checksum.begin() + 1000)},
      {"truncated gzip", FaceitArchiveKind::gzip, Bytes(gz.begin(), gz.begin() + 1000)},
      {"garbage after a gzip member", FaceitArchiveKind::gzip, testing::concat({gz, Bytes{'j', 'u', 'n', 'k'}})},
      {"not compressed", FaceitArchiveKind::gzip, real},
      {"decodes to no demo", FaceitArchiveKind::zstd, testing::zstd_frame(Bytes(1000, 'z'))},
      {"empty zstd file", FaceitArchiveKind::zstd, Bytes{}},
      {"empty gzip file", FaceitArchiveKind::gzip, Bytes{}},
  };
  for (const auto& c : cases) {
    Unpack u;
    EXPECT_EQ(u.run(u.put("a", c.archive), c.kind).error(), DemoError::demo_unreadable) << c.what;
    // Neither the .part file nor the target may remain after any of these failures.
    EXPECT_FALSE(fs::exists(u.part())) << c.what;
    EXPECT_FALSE(fs::exists(u.target())) << c.what;
  }
  // An earlier good target stays untouched by a failed unpacking of a changed archive... which
  // never happens, since a good target is reused; a bad leftover target stays as it was.
  Unpack u;
  fs::create_directories(u.demos_dir());
  testing::write_bytes(u.target(), Bytes{'o', 'l', 'd'});
  // A bad leftover target is neither reused nor replaced when the archive fails.
  EXPECT_EQ(u.run(u.put("a", bad_checksum), FaceitArchiveKind::zstd).error(), DemoError::demo_unreadable);
  EXPECT_EQ(testing::read_bytes(u.target()), (Bytes{'o', 'l', 'd'}));
}

TEST(FaceitOpen, DecodedSizeLimitIsInclusive) {
  const Bytes real = demo("cs2_14155.dem");
  for (auto kind : {FaceitArchiveKind::gzip, FaceitArchiveKind::zstd}) {
    const Bytes archive = kind == FaceitArchiveKind::gzip ? testing::gzip_member(real) : testing::zstd_frame(real);
    Unpack exact;
    // A limit equal to the decoded size passes; one byte less fails and leaves no .part file.
    EXPECT_TRUE(exact.run(exact.put("a", archive), kind, UnpackLimits{real.size()}));
    Unpack over;
    EXPECT_EQ(over.run(over.put("a", archive), kind, UnpackLimits{real.size() - 1}).error(), DemoError::demo_unreadable);
    EXPECT_FALSE(fs::exists(over.part()));
  }
}

TEST(FaceitOpen, AFullDiskIsDiskFullAndThePartFileGoes) {
  Unpack u;
  fs::create_directories(u.demos_dir());
  // The .part path is a symlink to /dev/full, where every write fails for lack of space, which
  // drives the disk_full path.
  fs::create_symlink("/dev/full", u.part());
  const fs::path archive = u.put("a", testing::zstd_frame(demo("cs2_14155.dem")));
  EXPECT_EQ(u.run(archive, FaceitArchiveKind::zstd).error(), DemoError::disk_full);
  // symlink_status checks the link itself; exists on the path would follow the link to /dev/full,
  // which is always there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(u.part())));
  EXPECT_FALSE(fs::exists(u.target()));
  EXPECT_EQ(error_code(DemoError::disk_full), "diskFull");
}

TEST(FaceitOpen, NetworkAndMissingArchivesAreNotFound) {
  Unpack u;
  // A path in the backslash network-share form counts as not found.
  EXPECT_EQ(u.run("\\\\server\\share\\a.dem.gz", FaceitArchiveKind::gzip).error(), DemoError::demo_not_found);
  EXPECT_EQ(u.run(u.downloads.path() / "gone.dem.gz", FaceitArchiveKind::gzip).error(), DemoError::demo_not_found);
}

}  // namespace
}  // namespace zentrova::demos
