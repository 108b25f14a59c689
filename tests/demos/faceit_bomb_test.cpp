// An archive that expands past the size limit is stopped at the limit and its part file removed.
#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>

#include "demos/demo_forge.h"
#include "demos/faceit.h"
#include "support/temp_home.h"

namespace zentrova::demos {
namespace {

namespace fs = std::filesystem;

// A Zstandard stream of the demo magic followed by zeros, `total` decoded bytes in all.
tickreel::Bytes zero_bomb(std::uint64_t total) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  std::vector<std::uint8_t> chunk(1 << 20, 0);
  const std::uint8_t magic[8] = {'P', 'B', 'D', 'E', 'M', 'S', '2', 0};
  std::copy(std::begin(magic), std::end(magic), chunk.begin());
  tickreel::Bytes out;
  std::vector<std::uint8_t> buf(ZSTD_CStreamOutSize());
  std::uint64_t left = total;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    left -= n;
    ZSTD_inBuffer in{chunk.data(), n, 0};
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      const std::size_t rc = ZSTD_compressStream2(c, &o, &in, mode);
      if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
      if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size) break;
    }
    std::fill(chunk.begin(), chunk.begin() + 8, 0);
  }
  ZSTD_freeCCtx(c);
  return out;
}

TEST(FaceitBomb, DefaultLimitIsTwoGibibytes) {
  EXPECT_EQ(UnpackLimits{}.max_decoded_bytes, std::uint64_t{2} << 30);
}

// The real limit is 2 GiB; the same code path is driven with a 4 MiB limit so that the test writes
// only a few megabytes. An archive exactly at the limit is accepted, one byte more is refused.
TEST(FaceitBomb, StopsOneBytePastTheLimit) {
  constexpr std::uint64_t limit = std::uint64_t{4} << 20;
  struct Case {
    std::uint64_t decoded;
    bool accepted;
  };
  for (const Case c : {Case{limit, true}, Case{limit + 1, false}}) {
    SCOPED_TRACE(c.decoded);
    testing::TempDir dir;
    const std::string key = "0123abcd-4567-89ab-cdef-0123456789ab-12-3";
    const fs::path archive = dir.path() / "bomb.dem.zst";
    testing::write_bytes(archive, zero_bomb(c.decoded));
    EXPECT_LT(fs::file_size(archive), 1u << 20);
    const fs::path demos = dir.path() / "demos";
    auto result = unpack_faceit_demo(archive, FaceitArchiveKind::zstd, key, demos, {}, UnpackLimits{limit});
    EXPECT_FALSE(fs::exists(demos / ("faceit-" + key + ".dem.part")));
    if (c.accepted) {
      ASSERT_TRUE(result);
      EXPECT_EQ(fs::file_size(*result), limit);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), DemoError::demo_unreadable);
      EXPECT_FALSE(fs::exists(demos / ("faceit-" + key + ".dem")));
    }
  }
}

}  // namespace
}  // namespace zentrova::demos
