#pragma once
// Buffered reader over a seekable byte source (the demo file), and the demo command framing.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "tickreel/bytes.h"
#include "tickreel/error.h"
#include "tickreel/stream/byte_source.h"

namespace tickreel {

class SeekableReader {
 public:
  static constexpr std::size_t kBufferBytes = 65536;

  // Makes the first read of the source; its failure is "IO error: {}".
  static Result<SeekableReader> open(std::unique_ptr<ByteSource> source);

  // Absolute seek; a failing seek leaves the reader unchanged. Read errors later read as the end of data.
  void seek_reader(std::uint64_t offset);

  // Next byte, or -1 at the end of the data.
  int read_byte() {
    if (consumed_ == filled_ && refill_reader_buffer() == 0) return -1;
    return buffer_[consumed_++];
  }

  // Five-byte varint (the fifth byte ends it). nullopt when the data ends inside it.
  std::optional<std::uint32_t> read_varint32();

  // Reads up to n bytes into out (appended); returns the number read, fewer only at the end of data.
  std::size_t read_bytes(std::size_t n, Bytes& out);

  // Whole bytes left in the buffer after a top-up; 0 means the end of the data.
  std::size_t bytes_left() {
    if (consumed_ == filled_) refill_reader_buffer();
    return filled_ - consumed_;
  }

  // Moves unread bytes to the front and reads more; returns the bytes read (0: end or error).
  std::size_t refill_reader_buffer();

 private:
  explicit SeekableReader(std::unique_ptr<ByteSource> source);
  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<std::array<std::uint8_t, kBufferBytes>> storage_;
  std::uint8_t* buffer_ = nullptr;
  std::size_t consumed_ = 0;
  std::size_t filled_ = 0;
};

// Command kinds of the demo stream.
enum class DemoCommandKind : std::uint32_t {
  Stop = 0,
  FileHeader = 1,
  FileInfo = 2,
  SyncTick = 3,
  SendTables = 4,
  ClassInfo = 5,
  StringTables = 6,
  Packet = 7,
  SignonPacket = 8,
  ConsoleCmd = 9,
  CustomData = 10,
  CustomDataCallbacks = 11,
  UserCmd = 12,
  FullPacket = 13,
  SaveGame = 14,
  SpawnGroups = 15,
  AnimationData = 16,
  AnimationHeader = 17,
  Recovery = 18,
  Max = 19,
};

inline constexpr std::uint32_t kDemoCommandCompressed = 0x40;

struct DemoCommand {
  std::uint32_t kind = 0;  // compression bit already cleared, 0..19
  std::uint32_t tick = 0;
  bool compressed = false;
  Bytes payload;           // after inflation
};

// Largest payload accepted after inflation; a declared length above it is refused before allocating.
inline constexpr std::size_t kMaxInflatedBytes = 256u << 20;

// One raw Snappy block (leading varint length, no framing) inflated; "Snappy" errors on bad input.
Result<Bytes> snappy_inflate(ByteView compressed);

// Reads the next command. nullopt at the end of the data; an error for an invalid kind, a header or
// payload cut off by the end of the file, or a payload that does not inflate.
Result<std::optional<DemoCommand>> read_demo_command(SeekableReader& reader);

}  // namespace tickreel
