#pragma once
// Buffered reader over a seekable byte source (the demo file), and the demo command framing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tickreel/bytes.h"
#include "tickreel/error.h"
#include "tickreel/stream/byte_source.h"

namespace tickreel {

struct DemoCommandView;
class SeekableReader;
inline constexpr std::uint32_t kEveryCommandKind = 0xFFFFFFFFu;
Result<std::optional<DemoCommandView>> read_demo_command_view(SeekableReader& reader,
                                                              std::uint32_t payload_kinds = kEveryCommandKind);

class SeekableReader {
 public:
  // Size of the buffer the file is read through; it grows only to hold a command larger than it.
  static constexpr std::size_t kBufferBytes = 65536;

  // Makes the first read of the source; its failure is "IO error: {}".
  static Result<SeekableReader> open(std::unique_ptr<ByteSource> source);

  // Absolute seek. A failing seek leaves the position unchanged and is kept as the reader's I/O error.
  void seek_reader(std::uint64_t offset);

  // Next byte, or -1 at the end of the data (or after a read error).
  int read_byte() {
    if (consumed_ == filled_ && refill_reader_buffer() == 0) return -1;
    return buffer_[consumed_++];
  }

  // Five-byte varint (the fifth byte ends it). nullopt when the data ends inside it.
  std::optional<std::uint32_t> read_varint32();

  // Reads up to n bytes into out (appended); returns the number read, fewer only at the end of data.
  std::size_t read_bytes(std::size_t n, Bytes& out);

  // Borrows the next n bytes, straight from the buffer (grown as the data arrives when n exceeds it).
  // The view stays valid until the next read or seek. nullopt when the data ends or fails first.
  std::optional<ByteView> read_view(std::size_t n);

  // Whole bytes left in the buffer after a top-up; 0 means the end of the data or a read error.
  std::size_t bytes_left() {
    if (consumed_ == filled_) refill_reader_buffer();
    return filled_ - consumed_;
  }

  // Moves unread bytes to the front and reads more; returns the bytes read (0: end, full buffer or error).
  std::size_t refill_reader_buffer();

  // The system's text of the first failed read or seek after opening. The reader delivers nothing after it,
  // so callers that see the data end ask here whether it really ended.
  const std::optional<std::string>& io_error() const { return io_error_; }

 private:
  friend Result<std::optional<DemoCommandView>> read_demo_command_view(SeekableReader& reader,
                                                                       std::uint32_t payload_kinds);
  explicit SeekableReader(std::unique_ptr<ByteSource> source);
  // One read call into the free end of the buffer; the bytes read, 0 at the end or on an error.
  std::size_t fill_once();
  void compact();

  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = kBufferBytes;
  std::uint8_t* buffer_ = nullptr;
  std::size_t consumed_ = 0;
  std::size_t filled_ = 0;
  std::optional<std::string> io_error_;
  // Inflated payload of the last compressed command; grows, never shrinks, so it is not cleared again.
  Bytes inflated_;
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

// A command whose payload is borrowed from its reader: valid until the reader's next read or seek.
struct DemoCommandView {
  std::uint32_t kind = 0;
  std::uint32_t tick = 0;
  bool compressed = false;
  ByteView payload;  // after inflation
};

// Largest payload accepted after inflation; a declared length above it is refused before allocating.
inline constexpr std::size_t kMaxInflatedBytes = 256u << 20;

// One raw Snappy block (leading varint length, no framing) inflated; "Snappy" errors on bad input.
Result<Bytes> snappy_inflate(ByteView compressed);
// The bytes as one raw Snappy block, by the Snappy library's encoder.
Bytes snappy_deflate(ByteView data);

// Reads the next command. nullopt at the end of the data; an error for an invalid kind, a header or
// payload cut off by the end of the file, a payload that does not inflate, or a failed read ("IO error").
Result<std::optional<DemoCommand>> read_demo_command(SeekableReader& reader);

// The same without copying: the payload is a view into the reader's buffer, or into its inflation
// buffer for a compressed command. Only kinds whose bit (1 << kind) is set in payload_kinds get their
// payload: the others are passed over without being inflated and come with an empty one.
Result<std::optional<DemoCommandView>> read_demo_command_view(SeekableReader& reader, std::uint32_t payload_kinds);

}  // namespace tickreel
