// Reading demos out of downloaded archives: a file input (with optional progress), and decoding
// readers for plain files, gzip (zlib; every concatenated member in turn) and Zstandard
// (libzstd; frames with a window limit and their content checksums checked).
//
// Threads: each object belongs to the thread that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "demos/demo_movie.h"
#include "demos/errors.h"

namespace zentrova::demos {

// A source of raw bytes. read answers the count (0 at the end) or -1 with `error_number()` set.
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  virtual std::ptrdiff_t read(std::span<std::uint8_t> out) = 0;
  int error_number() const { return errno_; }

 protected:
  int errno_ = 0;
};

// A file opened for reading. Reports, when given a callback, the fraction read: after every read
// that takes the count at least one hundredth of the size past the last report.
class FileInput final : public ByteInput {
 public:
  using Progress = std::function<void(double)>;
  // Nothing when the file cannot be opened.
  static std::unique_ptr<FileInput> open(const std::filesystem::path& path, Progress progress = {});
  ~FileInput() override;
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;

  std::ptrdiff_t read(std::span<std::uint8_t> out) override;
  std::uint64_t total() const { return total_; }

 private:
  FileInput(int fd, std::uint64_t total, Progress progress) : fd_(fd), total_(total), progress_(std::move(progress)) {}
  int fd_;
  std::uint64_t total_;  // the size from the metadata; 0 when unknown
  std::uint64_t read_ = 0;
  std::uint64_t last_reported_ = 0;
  Progress progress_;
};

// Decoded bytes out of an input. read answers the count (0 at the end) or demo_unreadable on a
// read or decoding failure (a truncated stream included).
class DecodingReader {
 public:
  virtual ~DecodingReader() = default;
  virtual DemoResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Zstandard windows: what a listing's peek and an unpacking accept.
inline constexpr std::uint64_t kPeekWindowLimit = std::uint64_t{128} << 20;
inline constexpr std::uint64_t kUnpackWindowLimit = std::uint64_t{512} << 20;

enum class ZstdFrames : std::uint8_t { first_only, all };

// The decoder for a kind, reading `input` (borrowed) through an 8 KiB buffer. For zstd, a frame
// whose window exceeds `window_limit` (a power of two) is refused.
std::unique_ptr<DecodingReader> make_decoder(FaceitArchiveKind kind, ByteInput& input, std::uint64_t window_limit,
                                             ZstdFrames frames);

}  // namespace zentrova::demos
