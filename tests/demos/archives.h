// Archives made by the tests: gzip members (zlib), Zstandard frames (libzstd), and frames
// written by hand with a chosen window descriptor and raw blocks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "tickreel/bytes.h"

namespace zentrova::testing {

using tickreel::Bytes;

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One gzip member.
inline Bytes gzip_member(const Bytes& data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One Zstandard frame with its content checksum.
inline Bytes zstd_frame(const Bytes& data) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

// A frame by hand: no content size, no checksum, the given window descriptor (exponent << 3 |
// mantissa: a window of 2^(10+exponent) plus mantissa eighths), raw blocks of at most 64 KiB.
inline Bytes raw_zstd_frame(const Bytes& data, std::uint8_t window_descriptor) {
  Bytes out{0x28, 0xB5, 0x2F, 0xFD, 0x00, window_descriptor};
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(data.size() - pos, 65536);
    const bool last = pos + n == data.size();
    const std::uint32_t header = static_cast<std::uint32_t>(n) << 3 | (last ? 1u : 0u);
    out.push_back(static_cast<std::uint8_t>(header));
    out.push_back(static_cast<std::uint8_t>(header >> 8));
    out.push_back(static_cast<std::uint8_t>(header >> 16));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
               data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < data.size());
  return out;
}

// Sets a file's last-write time (seconds from the epoch, and nanoseconds).
inline void set_mtime(const std::filesystem::path& p, std::int64_t seconds, long nanos = 0) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = nanos;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}

}  // namespace zentrova::testing
