/*
 * Checks the bit-level SliceReader and the framing of demo commands read through a SeekableReader.
 * Inputs come from BitWriter (bits least significant first, ubitvars, C strings, unaligned byte
 * runs) and Wire (byte-aligned varints and raw bytes), so each expectation is a hand-traced
 * layout. The SliceReader cases pin bit order, the varint byte limits, the string limits and the
 * zero-filled behaviour past the end. The framing cases pin the kind, tick and size header, the
 * 0x40 compression bit, error messages, the end of data, buffer refills and I/O failures from a
 * source that fails at a chosen byte.
 */
#include <gtest/gtest.h>

#include "support/failing_source.h"
#include "support/wire_builder.h"
#include "tickreel/stream/byte_source.h"
#include "tickreel/stream/seekable_reader.h"
#include "tickreel/stream/slice_reader.h"
#include "tickreel/string_table.h"

namespace tickreel {
namespace {

using test::BitWriter;
using test::hex;
using test::Wire;

// Bits come from the low end of each byte. B5 is 10110101, so the first 3 bits give 101 = 5. The
// next 7 are B5 >> 3 = 10110 (22) with the low 2 bits of 0F (11) above them: 22 + 96 = 118. Then
// 0F >> 2 = 3, with F0's low 2 bits (00) above it, gives 3.
TEST(SliceReader, ReadsBitsLeastSignificantFirstAcrossBytes) {
  const Bytes r_bytes = hex("B5 0F F0 01 02 03 04 05 06 07 08");
  SliceReader r(r_bytes);
  // A zero-width read returns 0 and consumes nothing, as the position of 10 after 3 + 7 bits
  // confirms.
  EXPECT_EQ(r.read_bits(0), 0u);
  EXPECT_EQ(r.read_bits(3), 0b101u);
  EXPECT_EQ(r.read_bits(7), 0b1110110u);  // 5 bits of B5 then 2 of 0F
  EXPECT_EQ(r.position_bits(), 10u);
  EXPECT_EQ(r.read_bits(8), 0x03u);  // 6 bits of 0F, 2 of F0
}

// Each width is read four times in a row, so every read after the first starts off a byte
// boundary. 4 x 64 = 256 bits stays inside the 320 bits of data, so no read runs past the end.
TEST(SliceReader, ReadBitsMatchesABitByBitReading) {
  Bytes data;
  for (int i = 0; i < 40; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  for (unsigned width : {1u, 3u, 7u, 8u, 13u, 31u, 32u, 33u, 56u, 63u, 64u}) {
    SliceReader fast(data), slow(data);
    for (int round = 0; round < 4; ++round) {
      std::uint64_t expected = 0;
      // The k-th bit read becomes bit k of the value, the order read_bits must match.
      for (unsigned k = 0; k < width; ++k) expected |= std::uint64_t{slow.read_bit()} << k;
      EXPECT_EQ(fast.read_bits(width), expected) << "width " << width << " round " << round;
    }
  }
}

TEST(SliceReader, UbitvarSelectorPicksExtraBits) {
  // 6 bits 0b010011 (low part 3, selector 1), then 4 bits 0b1010.
  BitWriter w;
  w.bits(0b010011, 6).bits(0b1010, 4);
  SliceReader r(w.bytes);
  // The low 4 bits 0011 give 3, and selector 1 adds 4 more bits above them: 0b1010 << 4 | 3 =
  // 0xA3.
  EXPECT_EQ(r.read_ubitvar(), 0xA3u);
  // Values on each side of 16, 256 and 4096, and the largest uint32, round-trip through
  // BitWriter::ubitvar. The trailing 3 bits prove the reader took exactly as many bits as were
  // written.
  for (std::uint32_t v : {0u, 15u, 16u, 255u, 256u, 4095u, 4096u, 0xFFFFFFFFu}) {
    BitWriter b;
    b.ubitvar(v).bits(0b101, 3);
    SliceReader rr(b.bytes);
    EXPECT_EQ(rr.read_ubitvar(), v);
    EXPECT_EQ(rr.read_bits(3), 0b101u) << v;
  }
}

// A 32-bit varint is read from at most five bytes; FF FF FF FF 0F sets every one of the 32 bits.
TEST(SliceReader, Varint32StopsAfterTheFifthByte) {
  const Bytes max_bytes = hex("FF FF FF FF 0F");
  SliceReader max(max_bytes);
  EXPECT_EQ(max.read_varint32(), 4294967295u);
  const Bytes five_bytes = hex("80 80 80 80 FF 05");
  SliceReader five(five_bytes);
  // The fifth byte, FF, still has its continuation bit set, yet reading stops after it.
  five.read_varint32();
  EXPECT_EQ(five.read_varint32(), 5u);  // the byte after the fifth begins the next field
}

// Ten bytes, nine FF and a final 01, fill all 64 bits. The 07 after them shows the reader stopped
// right after the terminating byte.
TEST(SliceReader, Varint64HasNoByteLimit) {
  const Bytes r_bytes = hex("FF FF FF FF FF FF FF FF FF 01 07");
  SliceReader r(r_bytes);
  EXPECT_EQ(r.read_varint64(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(r.read_bits(8), 7u);
}

TEST(SliceReader, ReadsPastTheEndGiveZerosAndMarkOverrun) {
  const Bytes r_bytes = hex("FF");
  SliceReader r(r_bytes);
  // One byte of FF: these 4 bits are real, and the next 8-bit read gets the remaining 4 ones plus
  // 4 zero bits.
  EXPECT_EQ(r.read_bits(4), 0xFu);
  EXPECT_FALSE(r.overrun());
  EXPECT_EQ(r.read_bits(8), 0xFu);  // 4 real bits, 4 zero bits
  EXPECT_TRUE(r.overrun());
  EXPECT_EQ(r.bits_left(), 0u);
  EXPECT_EQ(r.bytes_left(), 0u);
  // Once the reader has overrun, further reads keep returning zero rather than failing.
  EXPECT_EQ(r.read_varint32(), 0u);
  EXPECT_FALSE(r.read_bit());
}

TEST(SliceReader, StringsStopAtNulAndKeepAtMost512Bytes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The last case shows that a byte that is not valid UTF-8 comes back as the three bytes EF BF
  // BD.
  const Case cases[] = {
      {"", ""},
      {"ak47", "ak47"},
      {std::string(512, 'x'), std::string(512, 'x')},
      {std::string(600, 'y'), std::string(512, 'y')},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    BitWriter w;
    // Each string is written after 3 bits, so it is read off a byte boundary. The 0x5A byte after
    // it checks that the whole string up to its NUL is consumed, even when only the first 512
    // bytes are kept.
    w.bits(1, 3).cstring(c.text).bits(0x5A, 8);
    SliceReader r(w.bytes);
    r.read_bits(3);
    EXPECT_EQ(r.read_string(), c.expected);
    EXPECT_EQ(r.read_bits(8), 0x5Au) << "the byte after the NUL is next";
  }
  // Without a NUL, the read returns the bytes present and marks the reader overrun.
  const Bytes unterminated_bytes = test::bytes_of("abc");
  SliceReader unterminated(unterminated_bytes);
  EXPECT_EQ(unterminated.read_string(), "abc");
  EXPECT_TRUE(unterminated.overrun());
}

TEST(SliceReader, MessageBytesNeedAllBytesPresent) {
  const Bytes nine = hex("01 02 03 04 05 06 07 08 09");
  SliceReader r(nine);
  // Asking for more bytes than remain yields no value and leaves the position where it was, so the
  // same nine bytes can still be read whole.
  EXPECT_FALSE(r.read_message_bytes(10).has_value());
  EXPECT_EQ(r.position_bits(), 0u);
  EXPECT_EQ(r.read_message_bytes(9), nine);

  BitWriter w;
  // The 3 leading bits push the ten bytes off byte alignment. The single 1-bit after them checks
  // that exactly 80 bits were taken.
  w.bits(0b101, 3).byte_run(hex("DE AD BE EF 01 02 03 04 05 06")).bits(1, 1);
  SliceReader unaligned(w.bytes);
  unaligned.read_bits(3);
  EXPECT_EQ(unaligned.read_message_bytes(10), hex("DE AD BE EF 01 02 03 04 05 06"));
  EXPECT_EQ(unaligned.read_bits(1), 1u);
}

TEST(SliceReader, UserDataBitsFillTheLastByteLow) {
  BitWriter w;
  w.bits(0xAB, 8).bits(0b10, 2).bits(0b111, 3);
  SliceReader r(w.bytes);
  // Ten bits give two bytes. The first 8 bits make AB, and the remaining 2 bits (10) sit at the
  // low end of the second byte, giving 02; the 3 bits after them are left for the next read.
  EXPECT_EQ(read_user_data_bits(r, 10), hex("AB 02"));
  EXPECT_EQ(r.read_bits(3), 0b111u);
}

// ---- seekable reader and command framing ----

Result<std::optional<DemoCommand>> first_command(const Bytes& stream) {
  // Each call opens a fresh reader over an in-memory copy of the stream and reads one command from
  // its start.
  auto reader = SeekableReader::open(make_memory_source(stream));
  EXPECT_TRUE(reader.ok());
  return read_demo_command(reader.value());
}

TEST(DemoCommandFraming, ReadsKindTickAndPayload) {
  // The header is three varints, kind 7, tick 300 (two bytes) and size 3, followed by the 3
  // payload bytes.
  const Bytes stream = Wire{}.varint(7).varint(300).varint(3).raw({1, 2, 3}).bytes;
  auto command = first_command(stream);
  ASSERT_TRUE(command.ok());
  ASSERT_TRUE(command.value().has_value());
  EXPECT_EQ(command.value()->kind, 7u);
  EXPECT_EQ(command.value()->tick, 300u);
  EXPECT_FALSE(command.value()->compressed);
  EXPECT_EQ(command.value()->payload, hex("01 02 03"));
}

TEST(DemoCommandFraming, CompressionBitInflatesTheSnappyPayload) {
  const Bytes payload = test::bytes_of(std::string(300, 'q') + "tail");
  // Bit 0x40 of the kind marks a Snappy payload. It is stripped from the reported kind (0x47 gives
  // 7, 0x40 gives 0), and the payload comes back inflated.
  for (std::uint32_t raw_kind : {0x47u, 0x40u}) {
    const Bytes block = test::snappy_block(payload);
    const Bytes stream = Wire{}.varint(raw_kind).varint(1).varint(block.size()).raw(block).bytes;
    auto command = first_command(stream);
    ASSERT_TRUE(command.ok()) << command.error().message();
    EXPECT_EQ(command.value()->kind, raw_kind & ~0x40u);
    EXPECT_TRUE(command.value()->compressed);
    EXPECT_EQ(command.value()->payload, payload);
  }
}

TEST(DemoCommandFraming, ErrorsOfMalformedFrames) {
  struct Case {
    const char* name;
    Bytes stream;
    std::string message;
  };
  // Unknown kinds are errors that name the number, 0x80 included. A declared size of 0xFFFFFFFF
  // with one byte present gives the same cut-off error as a short payload. The last two cases put
  // malformed blocks behind the 0x40 bit, so their errors come from inflating them.
  const Case cases[] = {
      {"kind 20", Wire{}.varint(20).varint(0).varint(0).bytes, "unknown enumeration value 20"},
      {"kind 63", Wire{}.varint(63).varint(0).varint(0).bytes, "unknown enumeration value 63"},
      {"kind 0x80", Wire{}.varint(0x80).varint(0).varint(0).bytes, "unknown enumeration value 128"},
      {"header cut after kind", hex("07"), "Malformed demo data: command header cut off by the end of the file"},
      {"header cut inside tick", hex("07 80"), "Malformed demo data: command header cut off by the end of the file"},
      {"payload cut", Wire{}.varint(7).varint(0).varint(10).raw({1, 2}).bytes,
       "Malformed demo data: command payload cut off by the end of the file"},
      {"huge payload declared", Wire{}.varint(7).varint(0).varint(0xFFFFFFFF).raw({1}).bytes,
       "Malformed demo data: command payload cut off by the end of the file"},
      {"corrupt snappy", Wire{}.varint(0x47).varint(0).varint(3).raw({0x05, 0xFF, 0xFF}).bytes,
       "snappy: corrupt input"},
      {"snappy length lie", Wire{}.varint(0x47).varint(0).varint(5).raw({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}).bytes,
       "snappy: declared length 4294967295 is too large"},
  };
  for (const auto& c : cases) {
    auto command = first_command(c.stream);
    ASSERT_FALSE(command.ok()) << c.name;
    EXPECT_EQ(command.error().message(), c.message) << c.name;
  }
}

TEST(DemoCommandFraming, EndOfDataAndSeekPastTheEndGiveNone) {
  // An empty stream, and a reader sought past its data, both give an ok result holding no command;
  // that is how the end of the data is told apart from an error.
  auto empty = first_command({});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value().has_value());

  auto reader = SeekableReader::open(make_memory_source(Wire{}.varint(1).varint(0).varint(0).bytes));
  ASSERT_TRUE(reader.ok());
  reader.value().seek_reader(1000);
  auto command = read_demo_command(reader.value());
  ASSERT_TRUE(command.ok());
  EXPECT_FALSE(command.value().has_value());
}

TEST(DemoCommandFraming, PayloadsCrossTheReaderBufferBoundary) {
  // Commands laid out so that several straddle the 64 KiB buffer refills.
  Wire stream;
  std::vector<Bytes> payloads;
  // Forty payloads of 5000 + 97 i bytes, about 275 KB in all, so several headers and payloads fall
  // across refills.
  for (int i = 0; i < 40; ++i) {
    Bytes p(5000 + static_cast<std::size_t>(i) * 97);
    // The pattern depends on i, so a payload returned from the wrong place in the stream would not
    // match.
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(k * 7 + static_cast<std::size_t>(i));
    stream.varint(8).varint(static_cast<std::uint64_t>(i)).varint(p.size()).raw(p);
    payloads.push_back(std::move(p));
  }
  auto reader = SeekableReader::open(make_memory_source(stream.bytes));
  ASSERT_TRUE(reader.ok());
  for (int i = 0; i < 40; ++i) {
    auto command = read_demo_command(reader.value());
    ASSERT_TRUE(command.ok() && command.value().has_value()) << i;
    EXPECT_EQ(command.value()->tick, static_cast<std::uint32_t>(i));
    EXPECT_EQ(command.value()->payload, payloads[static_cast<std::size_t>(i)]) << i;
  }
  auto end = read_demo_command(reader.value());
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());
}

TEST(DemoCommandFraming, ReadErrorsAreIoErrorsWhereverTheyHappen) {
  // Two commands of 6 and 9 bytes (3 header bytes each); the second starts at byte 6.
  const Bytes stream = Wire{}.varint(7).varint(1).varint(3).raw({1, 2, 3}).varint(8).varint(2).varint(6).raw(
      {4, 5, 6, 7, 8, 9}).bytes;
  ASSERT_EQ(stream.size(), 15u);
  const struct {
    const char* name;
    // The byte offset at which failing_source makes a read fail.
    std::uint64_t fail_at;
    int commands_before;  // read whole before the failing read
  } cases[] = {
      {"at the start", 0, 0},
      {"inside the first header", 1, 0},
      {"inside the first payload", 4, 0},
      {"at the boundary between the commands", 6, 1},
      {"inside the second payload", 12, 1},
      {"where the file ends", 15, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = SeekableReader::open(test::failing_source(stream, c.fail_at));
    // With the failure at byte 0, opening the reader already fails, so no command is read.
    if (c.fail_at == 0) {
      ASSERT_FALSE(reader.ok());
      EXPECT_EQ(reader.error().message(), "IO error: Input/output error");
      continue;
    }
    ASSERT_TRUE(reader.ok());
    // The whole commands before the failing byte still read back. 15 is the end of the stream, so
    // there the failure comes where the end of data would otherwise be reported.
    for (int i = 0; i < c.commands_before; ++i) {
      auto command = read_demo_command(reader.value());
      ASSERT_TRUE(command.ok() && command.value().has_value()) << i;
    }
    auto failed = read_demo_command(reader.value());
    ASSERT_FALSE(failed.ok());
    // The failure surfaces as an Io error, whether it hits a header, a payload or the end.
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(failed.error().message(), "IO error: Input/output error");
    ASSERT_TRUE(reader.value().io_error().has_value());
    // The failure stays: the reader never reports the end of the data after it.
    auto again = read_demo_command_view(reader.value());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::Io);
  }
}

TEST(DemoCommandFraming, ViewsBorrowTheBufferAndLargeCommandsGrowIt) {
  // Commands of 100 KiB and 300 KiB cannot sit in the 64 KiB buffer; the small ones around them are views.
  Wire stream;
  std::vector<Bytes> payloads;
  for (const std::size_t size : {10u, 100u << 10, 20u, 300u << 10, 30u}) {
    Bytes p(size);
    for (std::size_t k = 0; k < size; ++k) p[k] = static_cast<std::uint8_t>(k * 31 + size);
    // The tick is the command's position, 0 to 4.
    stream.varint(7).varint(payloads.size()).varint(size).raw(p);
    payloads.push_back(std::move(p));
  }
  auto reader = SeekableReader::open(make_memory_source(stream.bytes));
  ASSERT_TRUE(reader.ok());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto command = read_demo_command_view(reader.value());
    ASSERT_TRUE(command.ok() && command.value().has_value()) << i;
    EXPECT_EQ(command.value()->tick, i);
    const ByteView got = command.value()->payload;
    // The payload is a ByteView, so it is compared element by element against the expected bytes.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), payloads[i].begin(), payloads[i].end())) << i;
  }
  auto end = read_demo_command_view(reader.value());
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());
}

TEST(ByteSource, MissingFileIsAnIoError) {
  // A path that does not exist fails when the source is opened, with the system's error text after
  // the IO prefix.
  auto source = open_file_source("/nonexistent/tickreel/demo.dem");
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().message(), "IO error: No such file or directory");
}

}  // namespace
}  // namespace tickreel
