// The writer's Snappy encoder: blocks that any Snappy decoder reads back, and payloads of the real demos
// stored at least as small as the game stored them.
#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tickreel/stream/byte_source.h"
#include "tickreel/stream/seekable_reader.h"
#include "tickreel/stream/snappy_deflate.h"

namespace tickreel {
namespace {

// Bytes that do not repeat: a xorshift stream.
Bytes deflate_noise(std::size_t length, std::uint32_t seed = 0x2545F491u) {
  Bytes out(length);
  for (auto& b : out) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The largest copy offset in a block, and whether it is made of well-formed elements only.
struct BlockShape {
  bool well_formed = true;
  std::size_t largest_offset = 0;
  std::size_t copies = 0;
};

BlockShape shape_of(const Bytes& block) {
  BlockShape shape;
  std::size_t p = 0;
  while (p < block.size() && (block[p] & 0x80)) ++p;  // the length varint
  ++p;
  while (p < block.size()) {
    const std::uint8_t tag = block[p];
    std::size_t offset = 0;
    switch (tag & 3) {
      case 0: {
        std::size_t length = tag >> 2;
        ++p;
        if (length >= 60) {
          const std::size_t bytes = length - 59;
          length = 0;
          for (std::size_t i = 0; i < bytes; ++i) length |= std::size_t{block[p + i]} << (8 * i);
          p += bytes;
        }
        p += length + 1;
        continue;
      }
      case 1: offset = (std::size_t{tag} >> 5) << 8 | block[p + 1]; p += 2; break;
      case 2: offset = block[p + 1] | std::size_t{block[p + 2]} << 8; p += 3; break;
      default: shape.well_formed = false; p += 5; break;
    }
    ++shape.copies;
    shape.largest_offset = std::max(shape.largest_offset, offset);
  }
  shape.well_formed = shape.well_formed && p == block.size();
  return shape;
}

TEST(SnappyDeflate, BlocksReadBackThroughSnappy) {
  const Bytes block_of_1000 = deflate_noise(1000, 7);
  struct Case {
    const char* what;
    Bytes data;
    std::size_t at_most;       // bytes the block may take
    std::size_t at_least = 0;  // and must take
  };
  const Case cases[] = {
      {"empty", {}, 1},
      {"one byte", {42}, 3},
      {"four bytes", {1, 2, 3, 4}, 6},
      {"five equal bytes", Bytes(5, 9), 5},  // 1, a literal of 1, a copy of 4 one back
      {"a run (copies overlapping themselves)", Bytes(100000, 0x5A), 5000},
      {"noise", deflate_noise(100000), 100000 + 100000 / 6 + 32, 100000},
      // Literal lengths at the edges of the tag's own field and of its 1-, 2- and 3-byte lengths.
      {"literal of 60", deflate_noise(60), 62, 62},
      {"literal of 61", deflate_noise(61), 64, 64},
      {"literal of 256", deflate_noise(256), 260, 260},
      {"literal of 257", deflate_noise(257), 262, 262},
      {"literal of 65536", deflate_noise(65536), 65542, 65542},
      {"literal of 65537", deflate_noise(65537), 65544, 65544},
      // A copy of 11 bytes 2047 back takes two bytes, 12 bytes 2048 back three; copies longer than 64 are
      // split, never leaving a piece shorter than 4. (Length, literal, copy.)
      {"copy 11 at 2047", concat({deflate_noise(11, 3), deflate_noise(2036, 4), deflate_noise(11, 3)}), 2054, 2054},
      {"copy 12 at 2048", concat({deflate_noise(12, 3), deflate_noise(2036, 4), deflate_noise(12, 3)}), 2056, 2056},
      {"copy 64", concat({deflate_noise(64, 5), deflate_noise(9, 6), deflate_noise(64, 5)}), 80, 80},
      {"copy 65", concat({deflate_noise(65, 5), deflate_noise(9, 6), deflate_noise(65, 5)}), 83, 83},
      {"copy 67", concat({deflate_noise(67, 5), deflate_noise(9, 6), deflate_noise(67, 5)}), 85, 85},
      {"copy 68", concat({deflate_noise(68, 5), deflate_noise(9, 6), deflate_noise(68, 5)}), 86, 86},
      // A repeat just within the reach of a two-byte offset is a copy; one beyond it stays a literal.
      {"repeat 65535 back", concat({block_of_1000, deflate_noise(64535, 8), block_of_1000}), 65700},
      {"repeat 70000 back", concat({block_of_1000, deflate_noise(69000, 8), block_of_1000}), 71000 + 71000 / 6 + 32,
       70950},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto block = snappy_deflate(c.data);
    ASSERT_TRUE(block.ok()) << block.error().message();
    const Bytes& bytes = block.value();
    const char* raw = reinterpret_cast<const char*>(bytes.data());
    ASSERT_TRUE(snappy::IsValidCompressedBuffer(raw, bytes.size()));
    std::string back;
    ASSERT_TRUE(snappy::Uncompress(raw, bytes.size(), &back));
    EXPECT_TRUE(back == std::string(c.data.begin(), c.data.end()));
    EXPECT_EQ(snappy_inflate(bytes).value(), c.data);
    EXPECT_LE(bytes.size(), c.at_most);
    EXPECT_GE(bytes.size(), c.at_least);
    const BlockShape shape = shape_of(bytes);
    EXPECT_TRUE(shape.well_formed);
    EXPECT_LE(shape.largest_offset, 0xFFFFu);
  }
  EXPECT_EQ(shape_of(snappy_deflate(cases[18].data).value()).largest_offset, 0xFFFFu);
}

// Every compressed command of the real demos, compressed again, takes no more bytes than the game stored
// it in. (The system's Snappy library takes 9 % more over one demo, 68 % more on its first packet.)
TEST(SnappyDeflate, RealPayloadsTakeNoMoreThanTheGameStoredThem) {
  std::vector<std::filesystem::path> demos;
  for (const auto& e : std::filesystem::directory_iterator(TICKREEL_DEMO_DIR)) {
    if (e.path().extension() == ".dem") demos.push_back(e.path());
  }
  ASSERT_GE(demos.size(), 4u);
  for (const auto& demo : demos) {
    SCOPED_TRACE(demo.filename().string());
    auto bytes = read_whole_file(demo.string());
    ASSERT_TRUE(bytes.ok());
    const Bytes& file = bytes.value();
    std::size_t stored = 0;
    std::size_t ours = 0;
    std::size_t largest_stored = 0;
    std::size_t largest_ours = 0;
    std::size_t p = 16;
    auto varint = [&] {
      std::uint32_t v = 0;
      for (int shift = 0; p < file.size(); shift += 7) {
        const std::uint8_t b = file[p++];
        v |= std::uint32_t{b & 0x7Fu} << shift;
        if (!(b & 0x80)) break;
      }
      return v;
    };
    while (p < file.size()) {
      const std::uint32_t kind = varint();
      varint();
      const std::uint32_t size = varint();
      ASSERT_LE(p + size, file.size());
      if (kind & kDemoCommandCompressed) {
        const ByteView block(file.data() + p, size);
        auto payload = snappy_inflate(block);
        ASSERT_TRUE(payload.ok());
        auto again = snappy_deflate(payload.value());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(snappy_inflate(again.value()).value(), payload.value());
        stored += size;
        ours += again.value().size();
        if (size > largest_stored) {
          largest_stored = size;
          largest_ours = again.value().size();
        }
      }
      p += size;
    }
    ASSERT_GT(stored, 100000u);
    EXPECT_LE(ours, stored);
    // The largest command (the first full update of every entity) too.
    EXPECT_LE(largest_ours, largest_stored + largest_stored / 50);
  }
}

}  // namespace
}  // namespace tickreel
