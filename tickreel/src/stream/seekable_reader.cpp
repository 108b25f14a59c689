/*
 * Buffers a ByteSource for reading demo commands, taking varint headers a byte at a time and
 * payloads as views into a buffer that grows when a payload is larger than it. The bytes from
 * consumed_ to filled_ are unread; compact moves them to the front before more are read. A read
 * error is kept in io_error_ and stops all further reading. read_demo_command_view decodes one
 * command header and payload, inflating Snappy-compressed payloads into the reader's reusable
 * inflated_ buffer, and read_demo_command copies that result into an owned command.
 */
#include "tickreel/stream/seekable_reader.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tickreel {

SeekableReader::SeekableReader(std::unique_ptr<ByteSource> source)
    : source_(std::move(source)), storage_(std::make_unique<std::uint8_t[]>(kBufferBytes)) {
  // buffer_ points into storage_ and must be reset whenever storage_ is replaced, as read_view
  // does when it grows.
  buffer_ = storage_.get();
}

Result<SeekableReader> SeekableReader::open(std::unique_ptr<ByteSource> source) {
  SeekableReader reader(std::move(source));
  std::string error;
  // The first fill happens here, so a failing source is reported by open rather than by the first
  // read.
  const auto n = reader.source_->read({reader.buffer_, kBufferBytes}, &error);
  if (n < 0) return TickreelError::io(error);
  reader.filled_ = static_cast<std::size_t>(n);
  return reader;
}

std::size_t SeekableReader::fill_once() {
  // Returns 0 after an earlier failure, when the buffer has no free room, at the end of the source
  // and on a new failure, so callers treat 0 as no progress.
  if (io_error_ || filled_ == capacity_) return 0;
  std::string error;
  const auto n = source_->read({buffer_ + filled_, capacity_ - filled_}, &error);
  if (n < 0) {
    io_error_ = error.empty() ? std::string("read failed") : std::move(error);
    return 0;
  }
  filled_ += static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n);
}

void SeekableReader::compact() {
  if (consumed_ == 0) return;
  const std::size_t remaining = filled_ - consumed_;
  if (remaining != 0) std::memmove(buffer_, buffer_ + consumed_, remaining);
  filled_ = remaining;
  consumed_ = 0;
}

std::size_t SeekableReader::refill_reader_buffer() {
  compact();
  return fill_once();
}

void SeekableReader::seek_reader(std::uint64_t offset) {
  if (io_error_) return;
  // A successful seek discards everything buffered, since those bytes came from the old position,
  // and starts filling from the new one.
  if (!source_->seek(offset)) {
    io_error_ = "cannot seek to byte " + std::to_string(offset);
    return;
  }
  consumed_ = filled_ = 0;
  fill_once();
}

std::optional<std::uint32_t> SeekableReader::read_varint32() {
  std::uint32_t result = 0;
  // Little-endian base-128: each byte gives 7 bits and a set high bit means another byte follows,
  // so 0xAC 0x02 yields 44 + 2 * 128 = 300. At most five bytes are read, and the fifth contributes
  // from bit 28 up.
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
    // Returns fewer than n bytes only when the source ends or fails.
    if (consumed_ == filled_ && refill_reader_buffer() == 0) break;
    const std::size_t run = std::min(n - got, filled_ - consumed_);
    out.insert(out.end(), buffer_ + consumed_, buffer_ + consumed_ + run);
    consumed_ += run;
    got += run;
  }
  return got;
}

std::optional<ByteView> SeekableReader::read_view(std::size_t n) {
  // The returned view points into buffer_ and stays valid only until the next read, since
  // compacting and growing move the bytes.
  while (filled_ - consumed_ < n) {
    compact();
    if (filled_ == capacity_) {
      // A command larger than the buffer: grow it, at most doubling, so that the memory taken follows the
      // bytes that really arrive and not the length a damaged header claims.
      const std::size_t grown = std::min(n, capacity_ * 2);
      auto bigger = std::make_unique<std::uint8_t[]>(grown);
      std::memcpy(bigger.get(), buffer_, filled_);
      storage_ = std::move(bigger);
      buffer_ = storage_.get();
      capacity_ = grown;
    }
    if (fill_once() == 0) {
      // At the end, the partial payload is dropped so it is not returned as the start of another
      // command.
      consumed_ = filled_;
      return std::nullopt;
    }
  }
  const ByteView view(buffer_ + consumed_, n);
  consumed_ += n;
  return view;
}

namespace {

// Inflates into `out`, which only grows; returns the inflated length.
Result<std::size_t> inflate_into(ByteView compressed, Bytes& out) {
  const char* input = reinterpret_cast<const char*>(compressed.data());
  std::size_t length = 0;
  if (!snappy::GetUncompressedLength(input, compressed.size(), &length)) {
    return TickreelError::snappy("snappy: corrupt input (bad length header)");
  }
  // A Snappy element of n bytes never yields more than 22n bytes, so a larger declared length is a lie.
  if (length > kMaxInflatedBytes || length > compressed.size() * 24 + 64) {
    return TickreelError::snappy("snappy: declared length " + std::to_string(length) + " is too large");
  }
  // out never shrinks, so one buffer serves repeated calls; the returned length, not out.size(),
  // marks the inflated bytes.
  if (out.size() < length) out.resize(length);
  if (!snappy::RawUncompress(input, compressed.size(), reinterpret_cast<char*>(out.data()))) {
    return TickreelError::snappy("snappy: corrupt input");
  }
  return length;
}

}  // namespace

Result<Bytes> snappy_inflate(ByteView compressed) {
  Bytes out;
  auto length = inflate_into(compressed, out);
  if (!length) return length.take_error();
  return out;
}

Bytes snappy_deflate(ByteView data) {
  // Compresses into the largest size Snappy can need, then trims the vector to the length actually
  // written.
  Bytes out(snappy::MaxCompressedLength(data.size()));
  std::size_t length = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(data.data()), data.size(), reinterpret_cast<char*>(out.data()),
                      &length);
  out.resize(length);
  return out;
}

Result<std::optional<DemoCommandView>> read_demo_command_view(SeekableReader& reader, std::uint32_t payload_kinds) {
  const auto failed_read = [&reader]() -> std::optional<TickreelError> {
    if (reader.io_error()) return TickreelError::io(*reader.io_error());
    return std::nullopt;
  };
  // Zero bytes left before a header is the normal end of the data and yields an empty optional,
  // unlike a header that is cut off midway.
  if (reader.bytes_left() == 0) {
    // The end of the data, unless a read failed on the way to it.
    if (auto error = failed_read()) return std::move(*error);
    return std::optional<DemoCommandView>{};
  }
  const auto raw_kind = reader.read_varint32();
  const auto tick = reader.read_varint32();
  const auto size = reader.read_varint32();
  if (!raw_kind || !tick || !size) {
    if (auto error = failed_read()) return std::move(*error);
    return TickreelError::malformed("command header cut off by the end of the file");
  }
  // The compressed flag is masked out of the kind before the range check, and kind and flag are
  // returned separately.
  const std::uint32_t kind = *raw_kind & ~kDemoCommandCompressed;
  if (kind > static_cast<std::uint32_t>(DemoCommandKind::Max)) {
    return TickreelError::invalid_enum_value(static_cast<std::int32_t>(kind));
  }
  // The payload is read even for kinds whose payload is not wanted, so the reader always moves
  // past it to the next command.
  const auto raw = reader.read_view(*size);
  if (!raw) {
    if (auto error = failed_read()) return std::move(*error);
    return TickreelError::malformed("command payload cut off by the end of the file");
  }
  DemoCommandView command;
  command.kind = kind;
  command.tick = *tick;
  command.compressed = (*raw_kind & kDemoCommandCompressed) != 0;
  // Bit kind of payload_kinds selects the kinds whose payload is returned. With payload_kinds = 1
  // << 3, only kind 3 gets one, and other kinds come back with only kind, tick and the compressed
  // flag set.
  if ((payload_kinds >> kind & 1) == 0) return std::optional<DemoCommandView>(command);
  if (command.compressed) {
    auto length = inflate_into(*raw, reader.inflated_);
    if (!length) return length.take_error();
    // The payload then views reader.inflated_, which the next compressed command overwrites.
    command.payload = ByteView(reader.inflated_.data(), length.value());
  } else {
    command.payload = *raw;
  }
  return std::optional<DemoCommandView>(command);
}

Result<std::optional<DemoCommand>> read_demo_command(SeekableReader& reader) {
  auto view = read_demo_command_view(reader);
  if (!view) return view.take_error();
  if (!view.value()) return std::optional<DemoCommand>{};
  const DemoCommandView& v = *view.value();
  DemoCommand command;
  command.kind = v.kind;
  command.tick = v.tick;
  command.compressed = v.compressed;
  // Copies the payload out of the reader's buffers so the command stays valid after further reads.
  command.payload.assign(v.payload.begin(), v.payload.end());
  return std::optional<DemoCommand>(std::move(command));
}

}  // namespace tickreel
