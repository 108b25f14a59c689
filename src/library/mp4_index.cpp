/*
 * Reads an MP4 file's structure in this process. First it walks the top-level boxes by their
 * headers alone. Then it reads the first "moov" payload whole and splits it into child boxes. The
 * duration comes from "mvhd" and the frame size from the first video track's sample description.
 * The status is damaged when the top-level boxes don't tile the file, there is no moov, its
 * children don't fit, or it has no mvhd. It stays unknown on open or read failures, an index over
 * the limit, or an unreadable duration.
 */
#include "library/mp4_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace zentrova::library {

namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// pread may return fewer bytes, so it loops; a return of 0 (end of file) or any error other than
// EINTR fails the read.
bool read_all(int fd, unsigned char* out, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

// One box inside a buffer: its type and its payload (after the header).
struct Box {
  std::string_view type;
  // Points into the buffer given to children, so a Box is usable only while that buffer (the index
  // vector) lives.
  const unsigned char* data;
  std::size_t size;
};

// The child boxes of a payload; nothing when a child's size does not fit.
std::optional<std::vector<Box>> children(const unsigned char* p, std::size_t n) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (at < n) {
    if (n - at < 8) return std::nullopt;
    std::uint64_t size = be32(p + at);
    std::size_t header = 8;
    // A size of 1 means a 64-bit size follows the type (a 16-byte header); a size of 0 means the
    // box runs to the end of the payload.
    if (size == 1) {
      if (n - at < 16) return std::nullopt;
      size = be64(p + at + 8);
      header = 16;
    } else if (size == 0) {
      size = n - at;
    }
    // A size smaller than its header, or one running past the buffer, fails the whole list rather
    // than truncating it.
    if (size < header || size > n - at) return std::nullopt;
    out.push_back({std::string_view(reinterpret_cast<const char*>(p + at + 4), 4), p + at + header,
                   static_cast<std::size_t>(size - header)});
    at += static_cast<std::size_t>(size);
  }
  return out;
}

const Box* find(const std::vector<Box>& boxes, std::string_view type) {
  for (const auto& b : boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

// The version 1 payload keeps 8-byte creation and modification times, so the timescale sits at 20
// and the duration at 24. Version 0 uses 4-byte fields, putting them at 12 and 16. Example: a
// timescale of 1000 and a duration of 62500 give 62.5 seconds.
std::optional<double> movie_duration(const Box& mvhd) {
  if (mvhd.size < 4) return std::nullopt;
  const unsigned char* p = mvhd.data;
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
  if (p[0] == 1) {
    if (mvhd.size < 4 + 8 + 8 + 4 + 8) return std::nullopt;
    timescale = be32(p + 20);
    duration = be64(p + 24);
    // An all-ones duration means no duration is known.
    if (duration == ~std::uint64_t{0}) return std::nullopt;
  } else if (p[0] == 0) {
    if (mvhd.size < 4 + 4 + 4 + 4 + 4) return std::nullopt;
    timescale = be32(p + 12);
    duration = be32(p + 16);
    if (duration == 0xffffffffu) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (timescale == 0) return std::nullopt;
  double d = static_cast<double>(duration) / timescale;
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

// The frame size of the first video track: the first sample description of a track whose
// handler is "vide" (every visual sample entry keeps its width and height at the same place).
void video_size(const std::vector<Box>& moov, MediaInfo& info) {
  for (const auto& trak : moov) {
    if (trak.type != "trak") continue;
    auto tk = children(trak.data, trak.size);
    const Box* mdia = tk ? find(*tk, "mdia") : nullptr;
    auto md = mdia ? children(mdia->data, mdia->size) : std::nullopt;
    const Box* hdlr = md ? find(*md, "hdlr") : nullptr;
    // The handler type sits 8 bytes into hdlr's payload, after version, flags and a 4-byte
    // pre-defined field.
    if (!hdlr || hdlr->size < 12 || std::string_view(reinterpret_cast<const char*>(hdlr->data + 8), 4) != "vide") {
      continue;
    }
    const Box* minf = find(*md, "minf");
    auto mi = minf ? children(minf->data, minf->size) : std::nullopt;
    const Box* stbl = mi ? find(*mi, "stbl") : nullptr;
    auto st = stbl ? children(stbl->data, stbl->size) : std::nullopt;
    const Box* stsd = st ? find(*st, "stsd") : nullptr;
    // stsd: version and flags, entry count, then the first entry: size, format, 6 reserved
    // bytes, data reference index, 16 bytes of pre-defined and reserved fields, width, height.
    if (!stsd || stsd->size < 8 + 36 || be32(stsd->data + 4) == 0) return;
    // The first entry starts 8 bytes in, with its width 32 bytes into it and its height at 34,
    // hence the 8 + 36 minimum. Only the first video track is tried, even when it yields no size.
    std::uint16_t w = be16(stsd->data + 8 + 32);
    std::uint16_t h = be16(stsd->data + 8 + 34);
    if (w != 0 && h != 0) {
      info.width = w;
      info.height = h;
    }
    return;
  }
}

}  // namespace

Mp4Index read_mp4_index(const std::filesystem::path& file, std::uint64_t index_limit) {
  Mp4Index out;
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> moov;  // payload offset and size
  std::uint64_t at = 0;
  // Only headers are read, so large media payloads cost nothing. Example: a 1000-byte file with a
  // 32-byte ftyp, a 500-byte moov and an mdat of size 0 is walked at 0, 32 and 532, and the mdat
  // takes the last 468 bytes. Any step not landing exactly on the file size is damage.
  while (at < file_size) {
    if (file_size - at < 8) {
      out.status = Mp4Index::Status::damaged;
      return out;
    }
    unsigned char head[16];
    // A read failure leaves the status unknown, not damaged.
    if (!read_all(fd.get(), head, 8, at)) return out;
    std::uint64_t size = be32(head);
    std::uint64_t header = 8;
    if (size == 1) {
      if (file_size - at < 16 || !read_all(fd.get(), head + 8, 8, at + 8)) {
        out.status = Mp4Index::Status::damaged;
        return out;
      }
      size = be64(head + 8);
      header = 16;
    } else if (size == 0) {
      size = file_size - at;
    }
    if (size < header || size > file_size - at) {
      out.status = Mp4Index::Status::damaged;
      return out;
    }
    // Only the first moov counts; a later one is passed over like any other box.
    if (std::string_view(reinterpret_cast<const char*>(head + 4), 4) == "moov" && !moov) {
      moov = {at + header, size - header};
    }
    at += size;
  }
  if (!moov) {
    out.status = Mp4Index::Status::damaged;
    return out;
  }
  // An index over index_limit (256 MiB by default) stays unknown, keeping memory bounded.
  if (moov->second > index_limit) return out;
  std::vector<unsigned char> index(static_cast<std::size_t>(moov->second));
  if (!read_all(fd.get(), index.data(), index.size(), moov->first)) return out;
  auto boxes = children(index.data(), index.size());
  if (!boxes) {
    out.status = Mp4Index::Status::damaged;
    return out;
  }
  const Box* mvhd = find(*boxes, "mvhd");
  if (!mvhd) {
    out.status = Mp4Index::Status::damaged;
    return out;
  }
  out.info.duration_seconds = movie_duration(*mvhd);
  // Without a duration the status stays unknown and no frame size is sought.
  if (!out.info.duration_seconds) return out;
  video_size(*boxes, out.info);
  out.status = Mp4Index::Status::read;
  return out;
}

}  // namespace zentrova::library
