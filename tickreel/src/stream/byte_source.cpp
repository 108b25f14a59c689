/*
 * Reads input bytes from an open file descriptor or from an owned in-memory copy behind the common
 * ByteSource interface. read returns the count read, 0 at the end and -1 on failure.
 * open_file_source and make_memory_source build the two kinds, and read_whole_file drains a file
 * through a FileSource into one vector.
 */
#include "tickreel/stream/byte_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tickreel {
namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::ptrdiff_t read(std::span<std::uint8_t> out, std::string* error) override {
    while (true) {
      // Retries reads interrupted by a signal; the error text is written only when the caller
      // passed somewhere to put it.
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (error) *error = std::strerror(errno);
      return -1;
    }
  }
  bool seek(std::uint64_t offset) override {
    // off_t is signed, so larger offsets are refused rather than cast to negative values.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
  }

 private:
  int fd_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::ptrdiff_t read(std::span<std::uint8_t> out, std::string*) override {
    // seek accepts any position, so a position past the end simply reads as the end: left is 0 and
    // nothing is copied.
    const std::size_t left = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
    const std::size_t n = std::min(left, out.size());
    if (n) std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  bool seek(std::uint64_t offset) override {
    pos_ = offset;
    return true;
  }

 private:
  Bytes bytes_;
  std::uint64_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<ByteSource>> open_file_source(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return TickreelError::io(std::strerror(errno));
  return std::unique_ptr<ByteSource>(std::make_unique<FileSource>(fd));
}

std::unique_ptr<ByteSource> make_memory_source(Bytes bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

Result<Bytes> read_whole_file(const std::string& path) {
  auto source = open_file_source(path);
  if (!source) return source.take_error();
  Bytes out;
  // Reads in 64 KiB chunks on the stack until read reports the end with 0; a failed read discards
  // everything gathered so far.
  std::uint8_t chunk[65536];
  std::string error;
  while (true) {
    const auto n = source.value()->read(chunk, &error);
    if (n < 0) return TickreelError::io(error);
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

}  // namespace tickreel
