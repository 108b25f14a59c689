// The bit writer and bit copy: layouts against the reader, every alignment of a copy, and refused ranges.
#include <gtest/gtest.h>

#include <random>

#include "stream/bit_writer.h"
#include "stream/copy.h"
#include "tickreel/stream/slice_reader.h"
#include "support/bit_text.h"

namespace tickreel {
namespace {

// The stream as '0'/'1' characters in stream order.
TEST(BitStreamWriter, BitsGoLeastSignificantFirstAndAlignPads) {
  Bytes out;
  BitStreamWriter w(out);
  w.write_bit(true);
  w.write_bit(false);
  w.write_bit(true);
  EXPECT_EQ(w.bit_position(), 3u);
  w.align();
  // The bits 1, 0, 1 go in least significant first, giving 0b101 = 0x05. The align pads the upper
  // five bits with zeros.
  EXPECT_EQ(out, (Bytes{0x05}));
  w.align();  // already aligned: nothing more
  EXPECT_EQ(out.size(), 1u);
}

TEST(BitStreamWriter, UbitvarWidthsAndLayout) {
  struct Case {
    std::uint32_t value;
    unsigned bits;
  };
  // The cases pin the width bands: 6 bits up to 15, 10 up to 255, 14 up to 4095, and 34 beyond
  // that, with each band's first and last value.
  const Case cases[] = {{0, 6}, {15, 6}, {16, 10}, {255, 10}, {256, 14}, {4095, 14}, {4096, 34}, {0xFFFFFFFFu, 34}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    BitStreamWriter w(out);
    w.write_ubitvar(c.value);
    EXPECT_EQ(w.bit_position(), c.bits);
    w.align();
    SliceReader r(out);
    EXPECT_EQ(r.read_ubitvar(), c.value);
    EXPECT_EQ(r.position_bits(), c.bits);
  }
  Bytes out;
  BitStreamWriter w(out);
  w.write_ubitvar(16);
  w.align();
  // The total is 6 + 4 = 10 bits. Printed in stream order, the first six bits read 0x10 least
  // significant first, and the next four read 1.
  EXPECT_EQ(bit_text(out, 10), "000010" "1000");  // 0x10 in 6 bits, then 1 in 4 bits
}

TEST(BitStreamWriter, VarintsContinueTheStreamUnaligned) {
  Bytes out;
  BitStreamWriter w(out);
  w.write_varint(0);
  w.write_varint(300);
  w.align();
  // 0 takes one byte. 300 is 0b100101100: the low seven bits 44 with the continuation bit give
  // 0xAC, and the remaining 2 gives 0x02.
  EXPECT_EQ(out, (Bytes{0x00, 0xAC, 0x02}));

  Bytes shifted;
  BitStreamWriter s(shifted);
  s.write_bits(0b101, 3);
  s.write_varint(300);
  // Three leading bits plus the two varint bytes give 3 + 16 = 19 bits. The align then pads to 24
  // bits, which is 3 bytes.
  EXPECT_EQ(s.bit_position(), 19u);
  s.align();  // five zero bits
  EXPECT_EQ(shifted.size(), 3u);
  SliceReader r(shifted);
  EXPECT_EQ(r.read_bits(3), 0b101u);
  EXPECT_EQ(r.read_varint32(), 300u);
  EXPECT_EQ(r.read_bits(5), 0u);

  Bytes big;
  BitStreamWriter b(big);
  b.write_varint(0xFFFFFFFFFFFFFFFFull);
  b.write_signed_varint(-3);
  b.align();
  SliceReader rb(big);
  EXPECT_EQ(rb.read_varint64(), 0xFFFFFFFFFFFFFFFFull);
  // -3 is zigzag-encoded as (-3 << 1) ^ -1 = 5, so reading it back as an unsigned varint yields 5.
  EXPECT_EQ(rb.read_varint32(), 5u);
}

TEST(BitStreamWriter, WideWritesAndByteRunsAtEveryOffset) {
  std::mt19937_64 rng(7);
  for (unsigned offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE(offset);
    Bytes run(37);
    for (auto& b : run) b = static_cast<std::uint8_t>(rng());
    const std::uint64_t word = rng();
    Bytes out;
    BitStreamWriter w(out);
    w.write_bits(0x55, offset);
    w.write_bits(word, 64);
    w.write_bytes(run);
    w.write_zero_bits(70);
    w.write_bits(0x3, 2);
    w.align();
    SliceReader r(out);
    // The mask keeps only the low `offset` bits of 0x55. At offset 0 the mask is 0, and zero bits
    // are read.
    EXPECT_EQ(r.read_bits(offset), 0x55u & ((1u << offset) - 1));
    EXPECT_EQ(r.read_bits(64), word);
    for (auto b : run) EXPECT_EQ(r.read_bits(8), b);
    // The 70 zero bits are read back as 64 and then 6, before the final two set bits.
    EXPECT_EQ(r.read_bits(64), 0u);
    EXPECT_EQ(r.read_bits(6), 0u);
    EXPECT_EQ(r.read_bits(2), 3u);
    // The bits total offset + 64 + 296 + 72, rounded up to whole bytes: 432 bits is 54 bytes at
    // offset 0, and 439 bits becomes 55 bytes at offset 7.
    EXPECT_EQ(out.size(), (offset + 64 + 37 * 8 + 72 + 7) / 8);
  }
}

TEST(BitStreamWriter, AppendBitsFromBytes) {
  const Bytes source{0xAB, 0xCD};
  Bytes out;
  BitStreamWriter w(out);
  // Twelve bits take all of 0xAB plus the low four bits of 0xCD, which is 0xD.
  ASSERT_TRUE(w.append_bits_from_bytes(source, 12).ok());
  EXPECT_EQ(w.bit_position(), 12u);
  ASSERT_TRUE(w.append_bits_from_bytes(source, 0).ok());
  EXPECT_EQ(w.bit_position(), 12u);
  // Nine bits need two source bytes but only one is given, so the call fails. The writer position
  // stays at 12, showing that a refused append writes nothing.
  const Status short_source = w.append_bits_from_bytes(Bytes{0xFF}, 9);
  ASSERT_FALSE(short_source.ok());
  EXPECT_EQ(short_source.error().message(), "IO error: not enough source bytes for requested bit count");
  EXPECT_EQ(w.bit_position(), 12u);  // nothing written
  w.align();
  EXPECT_EQ(out, (Bytes{0xAB, 0x0D}));  // the low 4 bits of the second byte
}

TEST(CopyBits, EveryStartCountAndWriterAlignmentEqualsTheBitByBitCopy) {
  std::mt19937 rng(11);
  Bytes source(24);
  for (auto& b : source) b = static_cast<std::uint8_t>(rng());
  const std::string all = bit_text(source, source.size() * 8);
  for (unsigned lead = 0; lead < 8; ++lead) {
    for (std::uint64_t start = 0; start < 40; ++start) {
      // The counts straddle byte and 64-bit word boundaries. With start below 40 and count at most
      // 100, every range ends by bit 139, inside the 192-bit source.
      for (std::uint64_t count : {0u, 1u, 2u, 5u, 7u, 8u, 9u, 16u, 63u, 64u, 65u, 100u}) {
        Bytes out;
        BitStreamWriter w(out);
        w.write_bits(0, lead);
        ASSERT_TRUE(copy_bits(source, start, count, w).ok());
        ASSERT_EQ(w.bit_position(), lead + count);
        w.align();
        // The comparison skips the `lead` padding bits and checks the copied bits against the same
        // slice of the source's bit text.
        ASSERT_EQ(bit_text(out, lead + count).substr(lead), all.substr(start, count))
            << "lead " << lead << " start " << start << " count " << count;
      }
    }
  }
}

TEST(CopyBits, AlignedWholeBytesEqualAPlainAppend) {
  const Bytes source{1, 2, 3, 4, 5};
  Bytes out;
  BitStreamWriter w(out);
  ASSERT_TRUE(copy_bits(source, 0, 40, w).ok());
  EXPECT_EQ(out, source);
}

// A range past the end of the source is refused instead of read: ranges come from outside data.
TEST(CopyBits, RangesOutsideTheSourceFailAndWriteNothing) {
  const Bytes source{0xFF, 0xFF};
  struct Case {
    std::uint64_t start, count;
  };
  // Of 16 source bits: 17 bits from 0, 1 bit at the end, a start past the end even with count 0,
  // and 9 + 8 = 17. The last case's start + count wraps past 2^64 to 0x10, which is within 16, and
  // it must still fail.
  const Case cases[] = {{0, 17}, {16, 1}, {17, 0}, {9, 8}, {0xFFFFFFFFFFFFFFF0ull, 0x20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Bytes out;
    BitStreamWriter w(out);
    const Status st = copy_bits(source, c.start, c.count, w);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Io);
    EXPECT_EQ(w.bit_position(), 0u);
  }
  Bytes out;
  BitStreamWriter w(out);
  EXPECT_TRUE(copy_bits(source, 16, 0, w).ok());  // the empty range at the very end is inside
}

}  // namespace
}  // namespace tickreel
