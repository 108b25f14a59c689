/*
 * Turns a raw byte source into decoded demo bytes. FileInput reads a file descriptor and can
 * report progress. Each decoder pulls from its input through an 8 KiB InputBuffer and fills the
 * caller's span. The gzip and zstd readers loop until they have produced at least one byte or the
 * input has ended. They track whether a member or frame is open, so an input that ends mid-stream
 * is demo_unreadable, while one that ends between members is a clean end.
 */
#include "demos/archive_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <bit>
#include <cerrno>

namespace zentrova::demos {

namespace {

constexpr std::size_t kInputBuffer = 8 * 1024;

// An 8 KiB buffer over an input.
class InputBuffer {
 public:
  explicit InputBuffer(ByteInput& in) : in_(in) {}
  // Refills when empty; false on a read error.
  bool fill() {
    if (pos_ < len_ || eof_) return true;
    for (;;) {
      const std::ptrdiff_t n = in_.read(buf_);
      if (n < 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      // A zero-byte read marks the end for good; exhausted() is true from then on once the buffer
      // drains.
      if (n == 0) eof_ = true;
      return true;
    }
  }
  bool exhausted() const { return pos_ >= len_ && eof_; }
  const std::uint8_t* data() const { return buf_.data() + pos_; }
  std::size_t available() const { return len_ - pos_; }
  void consume(std::size_t n) { pos_ += n; }

 private:
  ByteInput& in_;
  std::array<std::uint8_t, kInputBuffer> buf_{};
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

class PlainReader final : public DecodingReader {
 public:
  explicit PlainReader(ByteInput& in) : in_(in) {}
  DemoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!in_.fill()) return DemoError::demo_unreadable;
    const std::size_t n = std::min(out.size(), in_.available());
    std::copy_n(in_.data(), n, out.data());
    in_.consume(n);
    return n;
  }

 private:
  InputBuffer in_;
};

class GzipReader final : public DecodingReader {
 public:
  // MAX_WBITS + 16 makes zlib expect a gzip header and trailer instead of a zlib one. A failed
  // init leaves ok_ false, so every read fails.
  explicit GzipReader(ByteInput& in) : in_(in) { ok_ = inflateInit2(&z_, MAX_WBITS + 16) == Z_OK; }
  ~GzipReader() override {
    if (ok_) inflateEnd(&z_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  DemoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!ok_) return DemoError::demo_unreadable;
    if (done_ || out.empty()) return std::size_t{0};
    z_.next_out = out.data();
    // zlib counts output in uInt, so one call fills at most UINT32_MAX bytes of a larger span.
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT32_MAX));
    const uInt room = z_.avail_out;
    // Loops until inflate has produced at least one byte, so a read answers 0 only at the end of
    // the input or for an empty span.
    while (z_.avail_out == room) {
      if (!in_.fill()) return DemoError::demo_unreadable;
      // An end outside any member is a clean end. For example, an empty file stops here and its
      // first read answers 0 bytes.
      if (in_.exhausted() && !in_member_) {
        done_ = true;  // the input ended between members
        break;
      }
      z_.next_in = const_cast<Bytef*>(in_.data());
      z_.avail_in = static_cast<uInt>(in_.available());
      const uInt before = z_.avail_in;
      // Handing any byte to inflate opens a member, so an input that ends before its Z_STREAM_END
      // is reported as truncated.
      if (before > 0) in_member_ = true;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      in_.consume(before - z_.avail_in);
      if (rc == Z_STREAM_END) {
        // The member ended; the next one, if any, starts afresh.
        if (inflateReset(&z_) != Z_OK) return DemoError::demo_unreadable;
        in_member_ = false;
      } else if (rc == Z_BUF_ERROR) {
        // Z_BUF_ERROR by itself only means that no progress was possible. It becomes fatal once
        // the input is gone and nothing has been produced.
        if (in_.exhausted() && z_.avail_out == room) return DemoError::demo_unreadable;  // cut short
      } else if (rc != Z_OK) {
        return DemoError::demo_unreadable;
      }
    }
    return static_cast<std::size_t>(room - z_.avail_out);
  }

 private:
  InputBuffer in_;
  z_stream z_{};
  bool ok_ = false;
  bool in_member_ = false;
  bool done_ = false;
};

class ZstdReader final : public DecodingReader {
 public:
  ZstdReader(ByteInput& in, std::uint64_t window_limit, ZstdFrames frames)
      : in_(in), dctx_(ZSTD_createDCtx()), frames_(frames) {
    // bit_width(x) - 1 is the floor of log2. For the 128 MiB peek limit, which is 2^27, the window
    // log is 27, and frames that need a larger window fail to decode.
    const int window_log = std::bit_width(window_limit) - 1;
    ok_ = dctx_ && !ZSTD_isError(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, window_log));
  }
  ~ZstdReader() override { ZSTD_freeDCtx(dctx_); }
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  DemoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!ok_) return DemoError::demo_unreadable;
    if (done_ || out.empty()) return std::size_t{0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    while (o.pos == 0) {
      if (!in_.fill()) return DemoError::demo_unreadable;
      if (in_.exhausted() && !in_frame_) {
        done_ = true;  // the input ended between frames
        break;
      }
      ZSTD_inBuffer i{in_.data(), in_.available(), 0};
      const std::size_t rc = ZSTD_decompressStream(dctx_, &o, &i);
      in_.consume(i.pos);
      if (ZSTD_isError(rc)) return DemoError::demo_unreadable;  // header, window, data or checksum
      if (i.size > 0) in_frame_ = true;
      // A return of 0 means a whole frame has been decoded. With first_only the reader ends there
      // and leaves any later input unread.
      if (rc == 0) {
        in_frame_ = false;
        if (frames_ == ZstdFrames::first_only) {
          done_ = true;
          break;
        }
      } else if (in_.exhausted() && o.pos == 0) {
        return DemoError::demo_unreadable;  // the frame is cut short
      }
    }
    return o.pos;
  }

 private:
  InputBuffer in_;
  ZSTD_DCtx* dctx_;
  ZstdFrames frames_;
  bool ok_ = false;
  bool in_frame_ = false;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<FileInput> FileInput::open(const std::filesystem::path& path, Progress progress) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st{};
  // A failed fstat leaves the size at 0, which turns progress reports off.
  const std::uint64_t total = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return std::unique_ptr<FileInput>(new FileInput(fd, total, std::move(progress)));
}

FileInput::~FileInput() { ::close(fd_); }

std::ptrdiff_t FileInput::read(std::span<std::uint8_t> out) {
  ssize_t n;
  // Reads interrupted by a signal are retried; any other failure is kept in errno_ for
  // error_number().
  do {
    n = ::read(fd_, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    errno_ = errno;
    return -1;
  }
  read_ += static_cast<std::uint64_t>(n);
  // Reports after each step of at least a hundredth of the size. With a total of 1,000,000, a
  // report follows every 10,000 more bytes. Under 100 bytes the step is 0, so every read reports.
  if (progress_ && total_ != 0 && read_ - last_reported_ >= total_ / 100) {
    last_reported_ = read_;
    progress_(static_cast<double>(read_) / static_cast<double>(total_));
  }
  return n;
}

std::unique_ptr<DecodingReader> make_decoder(FaceitArchiveKind kind, ByteInput& input, std::uint64_t window_limit,
                                             ZstdFrames frames) {
  switch (kind) {
    case FaceitArchiveKind::gzip: return std::make_unique<GzipReader>(input);
    case FaceitArchiveKind::zstd: return std::make_unique<ZstdReader>(input, window_limit, frames);
    case FaceitArchiveKind::plain: break;
  }
  return std::make_unique<PlainReader>(input);
}

}  // namespace zentrova::demos
