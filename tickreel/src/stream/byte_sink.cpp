/*
 * Writes output either to a file that takes its final name only on commit, or into a shared
 * in-memory byte vector, with BufferedOutput batching small writes in front of either.
 * create_output_file opens a uniquely named temporary file beside the target. FileSink writes and
 * seeks in that file, and commit syncs it, closes it and renames it over the target; destroying an
 * uncommitted sink deletes the temporary. MemorySink overwrites or extends its vector at a movable
 * position. BufferedOutput holds up to its capacity in bytes and hands them to its sink before any
 * seek or flush, so the sink sees bytes in write order.
 */
#include "tickreel/stream/byte_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace tickreel {
namespace {

TickreelError system_error() { return TickreelError::io(std::strerror(errno)); }

class FileSink final : public ByteSink {
 public:
  // Takes ownership of fd, an open descriptor on temp; path is the name temp is renamed to on
  // commit.
  FileSink(int fd, std::string temp, std::string path) : fd_(fd), temp_(std::move(temp)), path_(std::move(path)) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  // Closes a descriptor that commit has not already closed, and removes the temporary file unless
  // commit renamed it, so an abandoned or failed output leaves no partial file behind.
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }

  Status write(ByteView bytes) override {
    if (fd_ < 0) return TickreelError::io("the output is already closed");
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    // A write may accept fewer bytes than asked, so the loop advances past each partial write and
    // retries interrupted calls until every byte is written.
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return system_error();
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return Status::success();
  }

  Status seek(std::uint64_t offset) override {
    if (fd_ < 0) return TickreelError::io("the output is already closed");
    // off_t is signed, so offsets above INT64_MAX would turn negative in the cast.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return TickreelError::io("seek position out of range");
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return system_error();
    return Status::success();
  }

  Status commit() override {
    if (fd_ < 0) return TickreelError::io("the output is already closed");
    if (::fsync(fd_) != 0) return system_error();
    // The descriptor is marked closed before close runs, so the destructor never closes it a
    // second time. A failed rename leaves committed_ false, and the destructor then deletes the
    // temporary.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return system_error();
    // The temporary lives in the target's directory, so this rename replaces the target in one
    // step on the same file system.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return system_error();
    committed_ = true;
    return Status::success();
  }

 private:
  int fd_;
  std::string temp_;
  std::string path_;
  bool committed_ = false;
};

class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::shared_ptr<Bytes> target) : target_(std::move(target)) { target_->clear(); }
  Status write(ByteView bytes) override {
    // Writes at the current position, overwriting bytes already there and growing the vector when
    // the write runs past its end. With 10 bytes held, seek(4) followed by an 8-byte write leaves
    // 12 bytes, with bytes 4 through 11 replaced.
    const std::size_t end = static_cast<std::size_t>(position_) + bytes.size();
    if (target_->size() < end) target_->resize(end);
    std::copy(bytes.begin(), bytes.end(), target_->begin() + static_cast<std::ptrdiff_t>(position_));
    position_ = end;
    return Status::success();
  }
  Status seek(std::uint64_t offset) override {
    // Seeking exactly to the end is allowed so writing can continue there; seeking beyond it would
    // leave a gap.
    if (offset > target_->size()) return TickreelError::io("seek past the end of the output");
    position_ = offset;
    return Status::success();
  }

 private:
  std::shared_ptr<Bytes> target_;
  std::uint64_t position_ = 0;
};

}  // namespace

Result<std::unique_ptr<ByteSink>> create_output_file(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "out/demo.dem", dir is "out/" and base is "demo.dem". A path ending in a slash, or naming
  // . or .., has no file name to put a temporary beside.
  if (base.empty() || base == "." || base == "..") return TickreelError::io("not a file name: " + path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // O_EXCL makes open fail with EEXIST when the name is taken, so a clash moves on to the next
    // counter value. The process id and the shared atomic counter keep names from this and other
    // processes apart.
    const std::string temp = dir + "." + base + ".partial-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1));
    // 0666 before the umask, like any file the user creates.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::unique_ptr<ByteSink>(std::make_unique<FileSink>(fd, temp, path));
    if (errno != EEXIST) return system_error();
  }
  return TickreelError::io("no free name for a temporary file beside " + path);
}

std::unique_ptr<ByteSink> make_memory_sink(std::shared_ptr<Bytes> target) {
  return std::make_unique<MemorySink>(std::move(target));
}

BufferedOutput::BufferedOutput(std::unique_ptr<ByteSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity == 0 ? 1 : capacity) {
  buffer_.reserve(capacity_);
}

Status BufferedOutput::write(ByteView bytes) {
  // When the new bytes would overflow the buffer, the buffered ones go out first to keep order,
  // and bytes at least a full capacity long then go straight to the sink. With capacity 8 and 5
  // bytes held, a 4-byte write flushes the 5 and buffers the 4, while a 10-byte write flushes the
  // 5 and writes the 10 directly.
  if (buffer_.size() + bytes.size() > capacity_) {
    if (!buffer_.empty()) {
      if (auto st = sink_->write(buffer_); !st) return st;
      buffer_.clear();
    }
    if (bytes.size() >= capacity_) return sink_->write(bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return Status::success();
}

// Hands buffered bytes to the sink before asking the sink to flush its own state.
Status BufferedOutput::flush() {
  if (!buffer_.empty()) {
    if (auto st = sink_->write(buffer_); !st) return st;
    buffer_.clear();
  }
  return sink_->flush();
}

Status BufferedOutput::seek(std::uint64_t offset) {
  // Buffered bytes belong at the old position, so they are written out before the sink moves.
  if (auto st = flush(); !st) return st;
  return sink_->seek(offset);
}

}  // namespace tickreel
