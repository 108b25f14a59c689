/*
 * Wraps POSIX calls for reading, writing, renaming and creating files, and turns errno into error
 * text. Atomic writes run create_temporary, write_all, fsync, close and rename in that order, each
 * step only while the previous one succeeded, and remove the temporary on any failure. path_text
 * turns raw path bytes into valid UTF-8 for display.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace zentrova {

std::string errno_text(int err) { return std::strerror(err); }

PathKind path_kind(const fs::path& path) {
  struct stat st{};
  // Any stat failure, a missing file and denied access alike, is none; stat follows links, so a
  // link to a folder is folder.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return PathKind::none;
  if (S_ISDIR(st.st_mode)) return PathKind::folder;
  if (S_ISREG(st.st_mode)) return PathKind::regular;
  return PathKind::other;
}

Result<std::string> read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    // EINTR retries the read; only a zero-byte read, the end of file, ends the loop without error.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error(errno_text(errno));
  auto out = read_fd(fd);
  ::close(fd);
  return out;
}

static Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(errno_text(errno));
    }
    // write may take fewer bytes than asked, so the rest goes out in another round.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only EINVAL or ENOSYS, an unsupported flag or call, lead to the link; EEXIST and other errors
  // return false with errno kept.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on an existing target just as well.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

Status write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return error(errno_text(errno));
  Status st = write_all(fd, bytes);
  // A close error counts only when the write succeeded, so the first error wins.
  if (::close(fd) != 0 && st.ok()) return error(errno_text(errno));
  return st;
}

namespace {

// Sixteen hexadecimal digits no other writer will pick: random, with a process-wide counter
// mixed in for a kernel that gives no randomness.
std::string unique_token() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    v = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(::time(nullptr));
  }
  // Each call mixes in a different counter value, so with the fallback two calls in one process
  // within one second still differ.
  v ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kHex[v & 0xF];
  return out;
}

// "<stem>.<token><ext>" of a temporary's name: "a.json.tmp" becomes "a.json.<token>.tmp".
fs::path with_token(const fs::path& tmp) {
  std::string name = tmp.filename().string();
  const auto dot = name.rfind('.');
  const std::string token = "." + unique_token();
  // A name without a dot, or with only a leading one, gets the token at the end: ".env" becomes
  // ".env.<token>".
  if (dot == std::string::npos || dot == 0) {
    name += token;
  } else {
    name.insert(dot, token);
  }
  return tmp.parent_path() / name;
}

}  // namespace

Result<std::pair<int, fs::path>> create_temporary(const fs::path& name) {
  for (int tries = 0;; ++tries) {
    fs::path tmp = with_token(name);
    // A new file only: whatever is already at the name (a file, a link planted there) is never
    // opened, truncated or followed.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return std::make_pair(fd, std::move(tmp));
    // An existing name is retried with a new token, nine opens in all; other errors, or EEXIST on
    // the last try, fail with the system's text.
    if (errno != EEXIST || tries >= 8) return error(errno_text(errno));
  }
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, const std::string& tmp_name) {
  fs::path name = path;
  // "a.json" gives "a.json.tmp"; a given tmp_name replaces only the file name, so the temporary
  // stays in the target's folder.
  if (tmp_name.empty()) {
    name += ".tmp";
  } else {
    name.replace_filename(tmp_name);
  }
  auto created = create_temporary(name);
  if (!created) return std::move(created).take_error();
  const auto& [fd, tmp] = *created;
  Status st = write_all(fd, bytes);
  // The bytes reach the disk before the rename makes them visible under the target name.
  if (st.ok() && ::fsync(fd) != 0) st = error(errno_text(errno));
  if (::close(fd) != 0 && st.ok()) st = error(errno_text(errno));
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = error(errno_text(errno));
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Make the rename itself durable.
  fs::path dir = path.parent_path();
  // Failing to open or sync the folder is not reported, since the file is already in place.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status ensure_dir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  // An error counts only when no folder stands at the path afterwards.
  if (ec && !fs::is_directory(path)) return error(ec.message());
  return {};
}

std::string path_text(const fs::path& path) {
  // Each maximal invalid subpart becomes one U+FFFD, as lossy UTF-8 decoders do.
  const std::string& s = path.native();
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    std::size_t len = 0;
    // lo and hi bound the second byte: after E0 it must be A0..BF and after F0 90..BF, rejecting
    // overlong forms; after ED at most 9F, excluding surrogates; after F4 at most 8F, staying
    // within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t valid = len > 0 ? 1 : 0;
    while (valid > 0 && valid < len && i + valid < s.size()) {
      unsigned char b = byte(i + valid);
      bool ok = valid == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    // Example: "a\xE2\x82x" keeps 'a', finds E2 82 a valid start of three bytes cut off by 'x',
    // writes one U+FFFD for both and resumes at 'x'; a lone C0 or FF gives U+FFFD and skips one
    // byte.
    if (len > 0 && valid == len) {
      out.append(s, i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += valid > 0 ? valid : 1;
    }
  }
  return out;
}

}  // namespace zentrova
