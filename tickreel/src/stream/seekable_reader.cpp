#include "tickreel/stream/seekable_reader.h"

#include <snappy.h>

#include <cstring>
#include <string>

namespace tickreel {

SeekableReader::SeekableReader(std::unique_ptr<ByteSource> source)
    : source_(std::move(source)), storage_(std::make_unique<std::array<std::uint8_t, kBufferBytes>>()) {
  storage_->fill(0);
  buffer_ = storage_->data();
}

Result<SeekableReader> SeekableReader::open(std::unique_ptr<ByteSource> source) {
  SeekableReader reader(std::move(source));
  std::string error;
  const auto n = reader.source_->read({reader.buffer_, kBufferBytes}, &error);
  if (n < 0) return TickreelError::io(error);
  reader.filled_ = static_cast<std::size_t>(n);
  return reader;
}

std::size_t SeekableReader::refill_reader_buffer() {
  const std::size_t remaining = filled_ - consumed_;
  if (remaining == kBufferBytes) return 0;
  if (remaining != 0 && consumed_ != 0) std::memmove(buffer_, buffer_ + consumed_, remaining);
  std::string ignored;
  const auto n = source_->read({buffer_ + remaining, kBufferBytes - remaining}, &ignored);
  // A read error is treated as the end of the data.
  const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
  filled_ = remaining + got;
  consumed_ = 0;
  return got;
}

void SeekableReader::seek_reader(std::uint64_t offset) {
  if (!source_->seek(offset)) return;
  consumed_ = filled_ = 0;
  std::string ignored;
  const auto n = source_->read({buffer_, kBufferBytes}, &ignored);
  filled_ = n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<std::uint32_t> SeekableReader::read_varint32() {
  std::uint32_t result = 0;
  for (unsigned i = 0; i < 5; ++i) {
    const int byte = read_byte();
    if (byte < 0) return std::nullopt;
    result |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  return result;
}

std::size_t SeekableReader::read_bytes(std::size_t n, Bytes& out) {
  std::size_t got = 0;
  while (got < n) {
    if (consumed_ == filled_ && refill_reader_buffer() == 0) break;
    const std::size_t run = std::min(n - got, filled_ - consumed_);
    out.insert(out.end(), buffer_ + consumed_, buffer_ + consumed_ + run);
    consumed_ += run;
    got += run;
  }
  return got;
}

Result<Bytes> snappy_inflate(ByteView compressed) {
  const char* input = reinterpret_cast<const char*>(compressed.data());
  std::size_t length = 0;
  if (!snappy::GetUncompressedLength(input, compressed.size(), &length)) {
    return TickreelError::snappy("snappy: corrupt input (bad length header)");
  }
  // A Snappy element of n bytes never yields more than 22n bytes, so a larger declared length is a lie.
  if (length > kMaxInflatedBytes || length > compressed.size() * 24 + 64) {
    return TickreelError::snappy("snappy: declared length " + std::to_string(length) + " is too large");
  }
  Bytes out(length);
  if (!snappy::RawUncompress(input, compressed.size(), reinterpret_cast<char*>(out.data()))) {
    return TickreelError::snappy("snappy: corrupt input");
  }
  return out;
}

Result<std::optional<DemoCommand>> read_demo_command(SeekableReader& reader) {
  if (reader.bytes_left() == 0) return std::optional<DemoCommand>{};
  const auto raw_kind = reader.read_varint32();
  const auto tick = reader.read_varint32();
  const auto size = reader.read_varint32();
  if (!raw_kind || !tick || !size) {
    return TickreelError::malformed("command header cut off by the end of the file");
  }
  const std::uint32_t kind = *raw_kind & ~kDemoCommandCompressed;
  if (kind > static_cast<std::uint32_t>(DemoCommandKind::Max)) {
    return TickreelError::invalid_enum_value(static_cast<std::int32_t>(kind));
  }
  DemoCommand command;
  command.kind = kind;
  command.tick = *tick;
  Bytes raw;
  if (reader.read_bytes(*size, raw) != *size) {
    return TickreelError::malformed("command payload cut off by the end of the file");
  }
  if (*raw_kind & kDemoCommandCompressed) {
    auto inflated = snappy_inflate(raw);
    if (!inflated) return inflated.take_error();
    command.payload = std::move(inflated.value());
    command.compressed = true;
  } else {
    command.payload = std::move(raw);
  }
  return std::optional<DemoCommand>(std::move(command));
}

}  // namespace tickreel
