/*
 * Turns a listed FACEIT file into a path ready for registration. A plain demo is only checked for
 * the demo magic. An archive is decoded by `copy_demo_stream` into a ".part" file through
 * `PartWriter`, synced, checked for the magic and renamed onto "faceit-<key>.dem"; the part file
 * is then unlinked whatever the outcome. `open_faceit_demo` looks the key up in the last listing
 * and runs the unpack on the blocking pool under `movie.unpacking`, which lets only one unpack run
 * at a time.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/folders.h"
#include "core/fs.h"
#include "demos/archive_stream.h"
#include "demos/faceit.h"

namespace zentrova::demos {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::size_t kWriteBuffer = 8 * 1024;

// Only ENOSPC and EDQUOT become disk_full; any other write failure is reported as demo_unreadable.
DemoError write_error(int err) {
  return err == ENOSPC || err == EDQUOT ? DemoError::disk_full : DemoError::demo_unreadable;
}

// The part file, written through an 8 KiB buffer (larger writes go straight to the file).
class PartWriter {
 public:
  explicit PartWriter(int fd) : fd_(fd) {}
  ~PartWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  DemoStatus write(std::span<const std::uint8_t> data) {
    // Flushing first keeps the bytes in order: with 8,000 bytes buffered and 300 arriving, the
    // 8,000 are written and then the 300 are buffered.
    if (used_ + data.size() > buf_.size()) {
      if (auto st = flush(); !st) return st;
    }
    // The buffer is empty at this point, so a chunk at least as large as the buffer goes straight
    // to the file.
    if (data.size() >= buf_.size()) return write_all(data);
    std::copy(data.begin(), data.end(), buf_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ += data.size();
    return {};
  }

  DemoStatus flush() {
    auto st = write_all(std::span<const std::uint8_t>(buf_.data(), used_));
    used_ = 0;
    return st;
  }

  // Flushes, syncs and closes: a full disk that the file system reports late still counts.
  DemoStatus finish() {
    if (auto st = flush(); !st) return st;
    // fsync failing with EINVAL or EROFS is not treated as a failure.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return write_error(errno);
    const int fd = fd_;
    // The descriptor is cleared before close, so the destructor never closes it again, even when
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return write_error(errno);
    return {};
  }

 private:
  DemoStatus write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return write_error(errno);
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd_;
  std::array<std::uint8_t, kWriteBuffer> buf_{};
  std::size_t used_ = 0;
};

// Copies the decoded stream into the part file; more than `limit` decoded bytes in all is refused.
DemoStatus copy_demo_stream(DecodingReader& reader, PartWriter& writer, std::uint64_t& count, std::uint64_t limit) {
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return n.error();
    if (*n == 0) return {};
    count += *n;
    // The check is strict and comes before the write: exactly `limit` decoded bytes pass, and one
    // more fails.
    if (count > limit) return DemoError::demo_unreadable;
    if (auto st = writer.write(std::span<const std::uint8_t>(buffer.data(), *n)); !st) return st;
  }
}

DemoStatus move_demo_into_place(const fs::path& temporary, const fs::path& target) {
  // The magic is checked before the rename, so `target` is replaced only by a file that begins
  // with the demo magic.
  if (!is_demo_file(temporary)) return DemoError::demo_unreadable;
  // rename replaces an existing target in one step, so readers see either the old file or the new
  // one.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return DemoError::demo_unreadable;
  return {};
}

DemoResult<fs::path> unpack_archive(const fs::path& archive, FaceitArchiveKind kind, const fs::path& part,
                                    const fs::path& target, const std::function<void(double)>& progress,
                                    const UnpackLimits& limits) {
  auto input = FileInput::open(archive, progress);
  if (!input) return DemoError::demo_not_found;
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return write_error(errno);
  PartWriter writer(fd);
  // Unlike the listing's peek, this decodes every zstd frame.
  auto decoder = make_decoder(kind, *input, kUnpackWindowLimit, ZstdFrames::all);
  std::uint64_t count = 0;
  if (auto st = copy_demo_stream(*decoder, writer, count, limits.max_decoded_bytes); !st) return st.error();
  if (auto st = writer.finish(); !st) return st.error();
  if (auto st = move_demo_into_place(part, target); !st) return st.error();
  return target;
}

}  // namespace

bool is_demo_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<std::uint8_t, 8> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  static constexpr std::array<std::uint8_t, 8> kMagic{'P', 'B', 'D', 'E', 'M', 'S', '2', 0};
  return got == head.size() && head == kMagic;
}

DemoResult<fs::path> unpack_faceit_demo(const fs::path& archive, FaceitArchiveKind kind, const std::string& key,
                                        const fs::path& demos_dir, const std::function<void(double)>& progress,
                                        const UnpackLimits& limits) {
  // A path beginning with two backslashes is refused as not found before anything opens it.
  if (path_text(archive).rfind("\\\\", 0) == 0) return DemoError::demo_not_found;
  if (!names_regular_file(archive)) return DemoError::demo_not_found;
  if (kind == FaceitArchiveKind::plain) {
    if (!is_demo_file(archive)) return DemoError::demo_unreadable;
    return archive;
  }
  // The key passed the key grammar (hexadecimal digits, digits and '-'), so it names a file
  // inside the demos folder and nothing else.
  if (!is_faceit_key(key)) return DemoError::demo_not_found;
  if (!ensure_dir(demos_dir)) return DemoError::demo_unreadable;
  const fs::path target = demos_dir / ("faceit-" + key + ".dem");
  // A target that already begins with the magic is reused without reading the archive, and
  // progress jumps to 1.0.
  if (is_demo_file(target)) {
    if (progress) progress(1.0);
    return target;
  }
  fs::path part = target;
  part += ".part";
  auto result = unpack_archive(archive, kind, part, target, progress, limits);
  ::unlink(part.c_str());
  if (!result) return result;
  if (progress) progress(1.0);
  return result;
}

DemoResult<DemoEntry> open_faceit_demo(const host::App& app, DemoMovie& movie, const std::string& key) {
  auto listed = find_faceit_demo(movie, key);
  if (!listed) return DemoError::demo_not_found;
  auto demos_dir = app_data_subdir("demos");
  if (!demos_dir) return DemoError::demo_unreadable;
  auto path = app.tasks().blocking([&] {
    // The lock covers the reuse check as well, so a second open of the same key waits and then
    // finds the finished target.
    std::lock_guard serial(movie.unpacking);
    return unpack_faceit_demo(listed->path, listed->kind, key, *demos_dir,
                              [&app](double fraction) { app.emit(kDownloadEvent, fraction); });
  });
  if (!path) return path.error();
  return DemoEntry{register_demo(movie, *path), file_name_text(*path), file_size_or_zero(*path)};
}

}  // namespace zentrova::demos
